// A validation endpoint on 127.0.0.1 (port chosen by the system) whose every
// connection follows a script of the test's: answer, stall, trickle, reset,
// flood. Unlike the test server of the validation tests it serves its
// connections at the same time, each on a thread of its own, so a hostile
// connection never holds up the next and many senders can be answered at
// once. Every thread is joined by the destructor, which first wakes every
// wait. Qt-free.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/TestPki.h"

namespace merrowin::robustness {

class THostileEndpoint {
 public:
  // One connection as its script sees it. Blocking calls return early (with
  // false or nothing) once the endpoint stops.
  class TPeer {
   public:
    virtual ~TPeer() = default;
    // The client's first TLS record (its ClientHello), read raw.
    virtual std::string ReadClientHello() = 0;
    virtual bool Handshake() = 0;
    // One request: head and Content-Length body. Nothing if the client went.
    virtual std::optional<std::string> ReadRequest() = 0;
    // False once the client has gone.
    virtual bool Send(std::string_view bytes) = 0;
    virtual bool Trickle(std::string_view bytes, std::chrono::milliseconds gap) = 0;
    // Ends the connection with a reset (RST) at once.
    virtual void Reset() = 0;
    // Reads and drops whatever comes until the client closes (or resets).
    virtual void WaitForClientClose() = 0;
    virtual bool Sleep(std::chrono::milliseconds d) = 0;
  };
  using TScript = std::function<void(TPeer&)>;

  // The n-th connection (from 0) follows scripts[n], the last script every
  // later one.
  explicit THostileEndpoint(std::vector<TScript> scripts, int backlog = 128,
                            testsupport::TCredential credential = testsupport::TTestPki::Shared().Good());
  ~THostileEndpoint();
  THostileEndpoint(const THostileEndpoint&) = delete;
  THostileEndpoint& operator=(const THostileEndpoint&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Url() const;  // https://localhost:<port>/cgi-bin/webscr
  std::size_t Accepted() const;
  // While held nothing is accepted, so once the backlog is full a connect
  // neither succeeds nor fails.
  void HoldAccepts(bool hold);
  // A new accept-queue length for the listening socket (listen() again).
  void SetBacklog(int backlog);

  // Scripts of common shapes.
  static TScript Answering(std::string reply, std::chrono::milliseconds delay = {});
  // Answers "VERIFIED " and the request body's first parameter, so each
  // answer names its notification.
  static TScript Echoing(std::chrono::milliseconds delay = {});

  struct TImpl;  // shared with the connection threads

 private:
  std::unique_ptr<TImpl> impl_;
  std::uint16_t port_ = 0;
};

// The body of a request read by ReadRequest (after the blank line).
std::string_view BodyOf(std::string_view request);

}  // namespace merrowin::robustness
