// The load generator of the benchmarks: N threads, each keeping M loopback
// connections busy with one request per connection, reading every reply until
// the server closes. wrk cannot be used: it takes a reply without
// Content-Length for an error and opens spare connections.
//
//   merrowin_loadgen --port P [--threads N] [--conns M] [--seconds S] [--warmup W]
//                    [--body TEXT]         POST TEXT as a form (else a GET)
//                    [--expect TEXT]       a reply must start with TEXT (default "HTTP/1.1 200 ")
//   merrowin_loadgen --port P --idle K [--hold S]
//                    opens K connections that send nothing, says "connected K",
//                    holds them until standard input closes or S seconds pass
//
// Prints one JSON object on standard output. Loopback only: the address is
// 127.0.0.1 and cannot be changed. Every run stops by itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct TOptions {
  int Port = 0;
  int Threads = 1;
  int Conns = 1;
  double Seconds = 3.0;
  double Warmup = 0.5;
  std::string Body;
  bool Post = false;
  std::string Expect = "HTTP/1.1 200 ";
  int Idle = 0;
  double Hold = 30.0;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "merrowin_loadgen: %s\n", why);
  std::exit(2);
}

TOptions Parse(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage("an option lacks its value");
      return argv[++i];
    };
    if (a == "--port")
      o.Port = std::atoi(value());
    else if (a == "--threads")
      o.Threads = std::atoi(value());
    else if (a == "--conns")
      o.Conns = std::atoi(value());
    else if (a == "--seconds")
      o.Seconds = std::atof(value());
    else if (a == "--warmup")
      o.Warmup = std::atof(value());
    else if (a == "--body") {
      o.Body = value();
      o.Post = true;
    } else if (a == "--expect")
      o.Expect = value();
    else if (a == "--idle")
      o.Idle = std::atoi(value());
    else if (a == "--hold")
      o.Hold = std::atof(value());
    else
      Usage("unknown option");
  }
  if (o.Port <= 0 || o.Port > 65535) Usage("--port is required");
  // Bounded whatever is asked.
  o.Threads = std::clamp(o.Threads, 1, 64);
  o.Conns = std::clamp(o.Conns, 1, 1024);
  o.Seconds = std::clamp(o.Seconds, 0.1, 60.0);
  o.Warmup = std::clamp(o.Warmup, 0.0, 10.0);
  o.Idle = std::clamp(o.Idle, 0, 4000);
  o.Hold = std::clamp(o.Hold, 0.1, 120.0);
  return o;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string RequestBytes(const TOptions& o) {
  if (!o.Post) return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(o.Body.size()) + "\r\n\r\n" + o.Body;
}

struct TThreadResult {
  std::uint64_t Done = 0;                // complete replies inside the measured window
  std::uint64_t Errors = 0;              // failed connects, resets, wrong replies (inside the window)
  std::vector<std::uint32_t> LatencyUs;  // connect to close, measured window only
};

struct TConn {
  int Fd = -1;
  bool Connected = false;
  std::size_t Sent = 0;
  std::size_t Got = 0;  // reply bytes so far
  std::string Head;     // the first bytes, to check against Expect
  Clock::time_point Start;
};

class TWorker {
 public:
  TWorker(const TOptions& o, const std::string& request, Clock::time_point measureFrom, Clock::time_point measureTo)
      : o_(o), request_(request), from_(measureFrom), to_(measureTo) {}

  TThreadResult Run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(static_cast<std::size_t>(o_.Conns));
    // The first connections are spread over the ramp, not opened in one
    // burst, so a short listen backlog is not flooded at the start.
    const auto begin = Clock::now();
    const auto ramp = std::chrono::milliseconds(100);
    std::size_t started = 0;
    auto startAt = [&](std::size_t i) {
      return begin + ramp * static_cast<long>(i) / static_cast<long>(conns_.size());
    };
    epoll_event events[256];
    // In-flight connections get at most 2 s past the end to finish.
    const Clock::time_point hardEnd = to_ + std::chrono::seconds(2);
    while (open_ > 0 || started < conns_.size()) {
      const auto now = Clock::now();
      if (now >= hardEnd) break;
      while (started < conns_.size() && startAt(started) <= now) Open(started++);
      int wait = 100;
      if (started < conns_.size()) {
        const auto next = std::chrono::ceil<std::chrono::milliseconds>(startAt(started) - now).count();
        wait = static_cast<int>(std::clamp<long long>(next, 0, 100));
      }
      const int n = ::epoll_wait(ep_, events, 256, wait);
      if (n < 0 && errno != EINTR) break;
      for (int k = 0; k < n; ++k) Handle(events[k].data.u64, events[k].events);
    }
    for (auto& c : conns_)
      if (c.Fd >= 0) ::close(c.Fd);
    ::close(ep_);
    return std::move(result_);
  }

 private:
  // Starts connection slot i again, unless the time is up. A failure to
  // start counts as an error and is retried after a short pause.
  void Open(std::size_t i) {
    for (;;) {
      TConn& c = conns_[i];
      c = TConn{};
      c.Start = Clock::now();
      if (c.Start >= to_) return;  // the time is up: no new connection
      c.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.Fd >= 0) {
        const sockaddr_in a = Loopback(o_.Port);
        const int rc = ::connect(c.Fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        if (rc == 0 || errno == EINPROGRESS) {
          epoll_event ev{};
          ev.events = EPOLLOUT;
          ev.data.u64 = i;
          ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.Fd, &ev);
          ++open_;
          return;
        }
        ::close(c.Fd);
        c.Fd = -1;
      }
      Count(false, c.Start);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  void Count(bool ok, Clock::time_point start) {
    const auto end = Clock::now();
    if (start < from_ || end > to_) return;  // outside the window
    if (!ok) {
      ++result_.Errors;
      return;
    }
    ++result_.Done;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
    result_.LatencyUs.push_back(static_cast<std::uint32_t>(std::min<long long>(us, UINT32_MAX)));
  }

  void Close(std::size_t i, bool ok) {
    TConn& c = conns_[i];
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.Fd, nullptr);
    ::close(c.Fd);
    c.Fd = -1;
    --open_;
    Count(ok, c.Start);
    Open(i);
  }

  void Handle(std::uint64_t index, std::uint32_t events) {
    const auto i = static_cast<std::size_t>(index);
    TConn& c = conns_[i];
    if (c.Fd < 0) return;
    if (!c.Connected) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.Fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) return Close(i, false);
      c.Connected = true;
    }
    if (c.Sent < request_.size()) {
      const ssize_t n = ::send(c.Fd, request_.data() + c.Sent, request_.size() - c.Sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return Close(i, false);
      if (n > 0) c.Sent += static_cast<std::size_t>(n);
      if (c.Sent < request_.size()) return;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = index;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.Fd, &ev);
      return;
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.Fd, buf, sizeof buf, 0);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        if (c.Head.size() < o_.Expect.size()) c.Head.append(buf, std::min(got, o_.Expect.size() - c.Head.size()));
        c.Got += got;
        continue;
      }
      if (n == 0) return Close(i, c.Head == o_.Expect);
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      return Close(i, false);  // reset
    }
  }

  const TOptions& o_;
  const std::string& request_;
  Clock::time_point from_, to_;
  int ep_ = -1;
  int open_ = 0;
  std::vector<TConn> conns_;
  TThreadResult result_;
};

std::uint32_t Percentile(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

int RunLoad(const TOptions& o) {
  const std::string request = RequestBytes(o);
  const auto start = Clock::now();
  const auto from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.Warmup));
  const auto to = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.Seconds));
  std::vector<TThreadResult> results(static_cast<std::size_t>(o.Threads));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] { results[t] = TWorker(o, request, from, to).Run(); });
  for (auto& th : threads) th.join();

  std::uint64_t done = 0, errors = 0;
  std::vector<std::uint32_t> lat;
  for (auto& r : results) {
    done += r.Done;
    errors += r.Errors;
    lat.insert(lat.end(), r.LatencyUs.begin(), r.LatencyUs.end());
  }
  const std::uint32_t p50 = Percentile(lat, 0.50);
  const std::uint32_t p99 = Percentile(lat, 0.99);
  std::printf(
      "{\"threads\": %d, \"conns\": %d, \"seconds\": %.3f, \"requests\": %llu, \"errors\": %llu, "
      "\"rps\": %.1f, \"p50_us\": %u, \"p99_us\": %u}\n",
      o.Threads, o.Conns, o.Seconds, static_cast<unsigned long long>(done), static_cast<unsigned long long>(errors),
      static_cast<double>(done) / o.Seconds, p50, p99);
  return 0;
}

int RunIdle(const TOptions& o) {
  std::vector<int> fds;
  const sockaddr_in a = Loopback(o.Port);
  for (int k = 0; k < o.Idle; ++k) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  std::printf("connected %zu\n", fds.size());
  std::fflush(stdout);
  // Hold until standard input closes (the driver is done) or the time is up.
  pollfd p{0, POLLIN, 0};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.Hold));
  while (Clock::now() < end) {
    if (::poll(&p, 1, 100) > 0) {
      char b[64];
      if (::read(0, b, sizeof b) <= 0) break;
    }
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions o = Parse(argc, argv);
  return o.Idle > 0 ? RunIdle(o) : RunLoad(o);
}
