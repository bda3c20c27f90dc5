// The servers of the listener benchmark, on a port the system picks:
//
//   merrowin_bench_listener            TIdHTTPServer with OnCommandGet unbound:
//                                      every request gets the standard reply
//   merrowin_bench_listener --bare     a bare thread-per-connection server for
//                                      comparison: one accepting thread, one
//                                      thread per connection (64 KiB stack),
//                                      read to the empty line, one write, close
//
// Prints "port N" on standard output, serves until standard input closes (or
// SIGTERM, or 10 minutes), then stops and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "listener/IdHTTPServer.h"
#include "listener/ReplyWriter.h"

namespace {

std::atomic<bool> gStop{false};
extern "C" void OnTerm(int) { gStop.store(true); }

// Until standard input closes, SIGTERM, or the bound of 10 minutes.
void WaitForEnd() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  pollfd p{0, POLLIN, 0};
  while (!gStop.load() && std::chrono::steady_clock::now() < end) {
    if (::poll(&p, 1, 100) > 0) {
      char b[64];
      if (::read(0, b, sizeof b) <= 0) return;
    }
  }
}

class TBareServer {
 public:
  TBareServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 15) != 0) {  // the listener's backlog
      std::perror("bind");
      std::_Exit(1);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (pthread_attr_init(&attr_) != 0 || pthread_attr_setstacksize(&attr_, 64 * 1024) != 0) {
      std::fputs("pthread_attr: cannot set the stack size\n", stderr);
      std::_Exit(1);
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TBareServer() {
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    Reap(true);
    pthread_attr_destroy(&attr_);
  }
  int Port() const { return port_; }

 private:
  struct TArg {
    TBareServer* Self;
    int Fd;
  };

  void AcceptLoop() {
    while (!stop_.load()) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      live_.fetch_add(1);
      pthread_t t;
      if (pthread_create(&t, &attr_, &Main, new TArg{this, c}) != 0) {
        ::close(c);
        live_.fetch_sub(1);
      }
      Reap(false);
    }
  }

  static void* Main(void* p) {
    TArg a = *static_cast<TArg*>(p);
    delete static_cast<TArg*>(p);
    char buf[4096];
    std::size_t have = 0;
    bool whole = false;
    while (have < sizeof buf) {
      const ssize_t n = ::recv(a.Fd, buf + have, sizeof buf - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      if (std::string_view(buf, have).find("\r\n\r\n") != std::string_view::npos) {
        whole = true;
        break;
      }
    }
    if (whole) {
      const std::string_view r = merrowin::listener::kStandardReply;
      [[maybe_unused]] ssize_t n = ::send(a.Fd, r.data(), r.size(), MSG_NOSIGNAL);
    }
    ::shutdown(a.Fd, SHUT_WR);
    ::close(a.Fd);
    {
      std::lock_guard<std::mutex> lock(a.Self->mu_);
      a.Self->done_.push_back(pthread_self());
    }
    a.Self->live_.fetch_sub(1);
    return nullptr;
  }

  // Joins the threads that have ended (all of them, at the end).
  void Reap(bool all) {
    for (;;) {
      std::vector<pthread_t> done;
      {
        std::lock_guard<std::mutex> lock(mu_);
        done.swap(done_);
      }
      for (pthread_t t : done) pthread_join(t, nullptr);
      if (!all || live_.load() == 0) {
        if (all) {
          std::lock_guard<std::mutex> lock(mu_);
          if (!done_.empty()) continue;
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  pthread_attr_t attr_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> live_{0};
  std::mutex mu_;
  std::vector<pthread_t> done_;
  std::thread acceptor_;
};

}  // namespace

int main(int argc, char** argv) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction term {};
  term.sa_handler = OnTerm;
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0 || sigaction(SIGTERM, &term, nullptr) != 0) {
    std::perror("sigaction");
    return 1;
  }
  const bool bare = argc > 1 && std::string_view(argv[1]) == "--bare";
  if (bare) {
    TBareServer server;
    std::printf("port %d\n", server.Port());
    std::fflush(stdout);
    WaitForEnd();
    return 0;
  }
  merrowin::listener::TIdHTTPServer server;
  server.DefaultPort = 0;
  server.SetActive(true);  // OnCommandGet unbound: the standard reply
  std::printf("port %u\n", static_cast<unsigned>(server.BoundPort()));
  std::fflush(stdout);
  WaitForEnd();
  server.SetActive(false);
  return 0;
}
