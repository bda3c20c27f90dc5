// Shared pieces of the validation client's loopback tests: the run's trust
// (the test CA written to a temp file once), and a form post made the way
// the notification handler makes it (a fresh client per call, configured
// like a model client by CopySettingsFrom).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/TlsTrust.h"
#include "support/TestPki.h"
#include "support/TlsTestServer.h"
#include "support/WireText.h"
#include "validation/Cookies.h"
#include "validation/HttpRequest.h"
#include "validation/IdHTTP.h"

namespace merrowin::validation::loopback {

using testsupport::TServerScript;
using testsupport::TTestPki;
using testsupport::TTlsTestServer;

inline const testsupport::TTempDir& TestDir() {
  static const testsupport::TTempDir dir;
  return dir;
}

// The test CA as a PEM file, written once.
inline const std::string& CaFile() {
  static const std::string path = [] {
    const std::string p = TestDir().File("ca.pem");
    TTestPki::Shared().WriteCaPem(p);
    return p;
  }();
  return path;
}

// Trust in the test CA (plus the system roots), loaded once for the test run.
inline std::shared_ptr<TTlsTrust> TestTrust() {
  static const std::shared_ptr<TTlsTrust> trust = std::make_shared<TTlsTrust>(CaFile());
  return trust;
}

struct TPostResult {
  bool Ok = false;
  std::string Text;  // the answer text, or the failure's message text
};

inline std::ostream& operator<<(std::ostream& os, const TPostResult& r) {
  return os << (r.Ok ? "answer " : "failure ") << ::testing::PrintToString(r.Text);
}

inline bool operator==(const TPostResult& a, const TPostResult& b) { return a.Ok == b.Ok && a.Text == b.Text; }

inline TPostResult Answer(std::string text) { return {true, std::move(text)}; }
inline TPostResult Failure(std::string text) { return {false, std::move(text)}; }

// A post on a given client, catching the failure.
inline TPostResult PostWith(TIdHTTP& client, const std::string& url,
                            const std::vector<std::string>& params = {"a=1&cmd=_notify-validate"}) {
  try {
    return Answer(client.Post(url, params));
  } catch (const EIdException& e) {
    return Failure(e.what());
  }
}

// One post as the notification handler makes it: a model client and handler
// set up as the form sets up http1 and OpenSSL, and a fresh client per call
// that copies their settings and sets the content type.
inline TPostResult PostOnce(const std::string& url, TClientLimits limits = {},
                            std::shared_ptr<TCookieStore> cookies = nullptr,
                            std::shared_ptr<TTlsTrust> trust = TestTrust(),
                            const std::vector<std::string>& params = {"a=1&cmd=_notify-validate"}) {
  TIdSSLIOHandlerSocketOpenSSL modelHandler(std::move(trust));
  TIdHTTP model(std::move(cookies), limits);
  model.SetIOHandler(&modelHandler);
  TIdHTTP client;
  client.CopySettingsFrom(model);
  client.Request.ContentType = kFormContentType;
  return PostWith(client, url, params);
}

// Bounds short enough for the time-out tests: connecting (TCP + handshake)
// alone, or the waits for reply bytes alone (connecting keeps a generous bound,
// as a handshake under a sanitizer can take a few hundred ms).
inline TClientLimits ShortConnect() {
  TClientLimits l;
  l.ConnectTimeout = std::chrono::milliseconds(300);
  return l;
}
inline TClientLimits ShortRead() {
  TClientLimits l;
  l.ConnectTimeout = std::chrono::milliseconds(10000);
  l.ReadWait = std::chrono::milliseconds(300);
  l.ExchangeDeadline = std::chrono::milliseconds(20000);
  return l;
}

// The request head a post to localhost:port sends, and the endpoint's usual
// answer: the tests' one copy of each.
using testsupport::ExpectedValidationHead;
using testsupport::kVerifiedReply;

}  // namespace merrowin::validation::loopback
