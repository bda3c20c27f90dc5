// How much of a connection thread's stack a full validation uses: the
// handler posts to a local TLS server (handshake, certificate and host-name
// checks, the trusted roots loaded on the first post) while the unused part
// of the stack is painted, and the bytes still painted afterwards are the
// headroom. The listener's stack must stay at least twice what is used.
#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Slack.h"
#include "listener/IdHTTPServer.h"
#include "support/LoopbackClient.h"
#include "support/TestPki.h"
#include "support/TlsTestServer.h"
#include "support/WireText.h"
#include "validation/IdHTTP.h"

namespace merrowin::listener {
namespace {

constexpr unsigned char kPaint = 0xA5;
// Left unpainted below the painter's own frame, for the calls it makes.
constexpr std::size_t kPainterRoom = 1024;

struct TStack {
  unsigned char* Low = nullptr;
  std::size_t Size = 0;
};

TStack ThisThreadsStack() {
  TStack s;
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return s;
  void* low = nullptr;
  if (::pthread_attr_getstack(&attr, &low, &s.Size) == 0) s.Low = static_cast<unsigned char*>(low);
  ::pthread_attr_destroy(&attr);
  return s;
}

// Paints the stack from its lowest byte to a little below this frame.
__attribute__((noinline)) void PaintBelowHere(const TStack& stack) {
  const auto top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - kPainterRoom;
  const auto low = reinterpret_cast<std::uintptr_t>(stack.Low);
  volatile unsigned char* p = stack.Low;
  for (std::size_t i = 0; low + i < top; ++i) p[i] = kPaint;
}

// Bytes from the lowest one that still hold the paint.
std::size_t Untouched(const TStack& stack) {
  std::size_t n = 0;
  const volatile unsigned char* p = stack.Low;
  while (n < stack.Size && p[n] == kPaint) ++n;
  return n;
}

TEST(ListenerStack, AFullValidationUsesLessThanHalfOfAConnectionThreadsStack) {
  if (kSanitizerSlack > 1) GTEST_SKIP() << "sanitizer frames are larger; the listener gives them a larger stack";
  const testsupport::TTempDir dir;
  const std::string caFile = dir.File("ca.pem");
  testsupport::TTestPki::Shared().WriteCaPem(caFile);
  testsupport::TTlsTestServer tls(testsupport::TTestPki::Shared().Good(),
                                  testsupport::TServerScript::Replying(testsupport::kVerifiedReply));

  std::vector<std::size_t> used;
  std::vector<std::string> answers;
  std::size_t stackSize = 0;
  TIdHTTPServer server;
  server.DefaultPort = 0;
  server.OnCommandGet = [&](TIdContext&, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo&) {
    const TStack stack = ThisThreadsStack();
    ASSERT_NE(stack.Low, nullptr);
    PaintBelowHere(stack);
    validation::TIdSSLIOHandlerSocketOpenSSL handler;
    handler.SSLOptions.CAFile = caFile;
    validation::TIdHTTP client;
    client.Request.ContentType = "application/x-www-form-urlencoded";
    client.SetIOHandler(&handler);
    answers.push_back(client.Post(tls.Url(), {request.NotificationText + "&cmd=_notify-validate"}));
    used.push_back(stack.Size - Untouched(stack));
    stackSize = stack.Size;
  };
  server.SetActive(true);
  // The first post loads the trusted roots on the connection thread.
  for (int i = 0; i < 3; ++i) {
    const test::TReceived got =
        test::Exchange(server.BoundPort(),
                       "POST /ipn HTTP/1.1\r\nContent-Length: 8\r\n\r\ntxn_id=" + std::to_string(i));
    EXPECT_TRUE(got.Closed());
  }
  server.SetActive(false);

  ASSERT_EQ(answers.size(), 3u);
  for (const std::string& a : answers) EXPECT_EQ(a, "VERIFIED");
  ASSERT_EQ(used.size(), 3u);
  const std::size_t most = *std::max_element(used.begin(), used.end());
  std::printf("connection thread stack %zu KiB: a validation uses %zu KiB, %zu KiB untouched\n", stackSize / 1024,
              most / 1024, (stackSize - most) / 1024);
  RecordProperty("StackBytes", std::to_string(stackSize));
  RecordProperty("MostUsedBytes", std::to_string(most));
  EXPECT_EQ(stackSize, TListenerLimits{}.ThreadStackSize);
  EXPECT_LE(2 * most, stackSize);
}

}  // namespace
}  // namespace merrowin::listener
