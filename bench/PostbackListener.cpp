// The merchant's listener of the postback benchmark, on a port the system
// picks: reads one forwarded notification per connection and, with
// --postback-port, posts it back at once (plain HTTP, "cmd=_notify-validate&"
// before the body, exact) to 127.0.0.1:PORT/cgi-bin/webscr and reads the
// answer to its end, then answers 200 with no body and closes. Without
// --postback-port it answers at once. Sixteen threads, each accepting and
// serving one connection at a time. No project code in it.
//
// Prints "port N" on standard output, serves until SIGTERM (or 10 minutes);
// on SIGTERM it prints "postbacks N verified V" on standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 16;
std::atomic<bool> gStop{false};
std::atomic<long> gPostbacks{0};
std::atomic<long> gVerified{0};
extern "C" void OnTerm(int) { gStop.store(true); }

// The length of a whole request (head and Content-Length body), 0 while incomplete.
std::size_t RequestLength(const std::string& data) {
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t length = 0;
  for (std::size_t at = 0; (at = data.find("\r\n", at)) != std::string::npos && at < end; at += 2) {
    const std::string_view line = std::string_view(data).substr(at + 2);
    if (line.size() >= 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
      length = std::strtoul(line.data() + 15, nullptr, 10);
  }
  return data.size() >= end + 4 + length ? end + 4 + length : 0;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ReadToEnd(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

void PostBack(int port, std::string_view body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string content = "cmd=_notify-validate&";
    content.append(body);
    std::string request =
        "POST /cgi-bin/webscr HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\nContent-Length: " +
        std::to_string(content.size()) + "\r\n\r\n" + content;
    if (SendAll(fd, request)) {
      const std::string reply = ReadToEnd(fd);
      gPostbacks.fetch_add(1);
      if (reply.size() >= 8 && reply.compare(reply.size() - 8, 8, "VERIFIED") == 0) gVerified.fetch_add(1);
    }
  }
  ::close(fd);
}

void Serve(int listenFd, int postbackPort) {
  while (!gStop.load()) {
    // A blocking accept: the kernel wakes one waiting thread per connection
    // (a poll would wake all sixteen, and their storm would be timed too).
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string data;
    char buf[16384];
    std::size_t whole = 0;
    while ((whole = RequestLength(data)) == 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    if (whole != 0 && postbackPort != 0)
      PostBack(postbackPort, std::string_view(data).substr(data.find("\r\n\r\n") + 4));
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    ReadToEnd(fd);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int postbackPort = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--postback-port") == 0) postbackPort = std::atoi(argv[i + 1]);
  ::signal(SIGTERM, OnTerm);
  ::signal(SIGPIPE, SIG_IGN);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("postback listener");
    return 1;
  }
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(Serve, fd, postbackPort);
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!gStop.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gStop.store(true);
  // Wakes every thread blocked in accept (it fails from then on).
  ::shutdown(fd, SHUT_RDWR);
  for (std::thread& t : threads) t.join();
  std::fprintf(stderr, "postbacks %ld verified %ld\n", gPostbacks.load(), gVerified.load());
  return 0;
}
