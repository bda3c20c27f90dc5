// A plain HTTP test server on 127.0.0.1 or ::1 (port chosen by the system) standing
// for a merchant's own handler: one thread, one connection at a time, every
// request's bytes recorded (the head, then as many body bytes as its
// Content-Length says), answered as its script says. The destructor stops
// it and joins the thread. Qt-free.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace merrowin::testsupport {

struct THandlerScript {
  enum class TMode {
    Reply,         // send Reply, close the sending side, read to the client's end
    Stall,         // send nothing and keep the connection until the client goes
    Reset,         // close with a reset (RST) once the request is in
    ReplyAndHold,  // send Reply and keep the connection open until the client goes
  };
  TMode Mode = TMode::Reply;
  std::string Reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  bool OnIPv6 = false;  // listen on ::1 instead of 127.0.0.1
  // Called with each request's bytes once they are in, before the reply (a
  // handler that posts back before it answers).
  std::function<void(const std::string& request)> BeforeReply{};
};

class THttpTestServer {
 public:
  explicit THttpTestServer(THandlerScript script = {});
  ~THttpTestServer();
  THttpTestServer(const THttpTestServer&) = delete;
  THttpTestServer& operator=(const THttpTestServer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Url(std::string_view target = "/ipn") const;

  // The bytes of each request so far, in arrival order.
  std::vector<std::string> Requests() const;
  // Waits until `n` requests are in; false on time-out.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the server is done with `n` connections; false on time-out.
  bool WaitForFinished(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections the client ended with a reset rather than an orderly close.
  std::size_t Resets() const;

 private:
  void Serve();
  void ServeOne(int fd);

  THandlerScript script_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::size_t finished_ = 0;
  std::size_t resets_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace merrowin::testsupport
