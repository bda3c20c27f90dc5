// A small blocking loopback client for the listener tests.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "Slack.h"

namespace merrowin::listener::test {

enum class TEnd { Eof, Reset, Timeout, Error };

struct TReceived {
  std::string Bytes;
  TEnd End = TEnd::Error;
  std::chrono::milliseconds Elapsed{0};
  bool Closed() const { return End == TEnd::Eof || End == TEnd::Reset; }
};

class TLoopbackClient {
 public:
  TLoopbackClient() = default;
  ~TLoopbackClient();
  TLoopbackClient(TLoopbackClient&& other) noexcept;
  TLoopbackClient& operator=(TLoopbackClient&&) = delete;
  TLoopbackClient(const TLoopbackClient&) = delete;
  TLoopbackClient& operator=(const TLoopbackClient&) = delete;

  // To 127.0.0.1 (AF_INET) or ::1 (AF_INET6). False: refused or failed.
  bool Connect(uint16_t port, int family = AF_INET);
  // False once the peer has gone.
  bool Send(std::string_view bytes);
  void ShutdownWrite();
  // Reads until the peer closes or resets, or until timeout has passed since
  // the call.
  TReceived ReadToEnd(std::chrono::milliseconds timeout = Margin(std::chrono::seconds(5)));
  void Close();
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Connects, sends, optionally shuts down the sending side, reads to the end.
TReceived Exchange(uint16_t port, std::string_view request, bool shutdownWrite = false, int family = AF_INET,
                   std::chrono::milliseconds timeout = Margin(std::chrono::seconds(5)));
// The usual case: over IPv4, the sending side left open, read for at most
// `timeout`. The port as a program's announcement gives it.
TReceived Exchange(int port, std::string_view request, std::chrono::milliseconds timeout);

// True when something accepts connections on the port.
bool CanConnect(uint16_t port, int family = AF_INET);

// True when this system can open an IPv6 socket and bind [::1].
bool HaveIPv6Loopback();

}  // namespace merrowin::listener::test
