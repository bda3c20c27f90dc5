// The listener check end to end, in process: the whole default check (the
// shipped samples and the probes) against a local listener that answers and
// posts back at once, against a bare send-and-wait loop of the same
// requests to the same listener (whose postbacks then go to a bare sink).
// Prints one JSON object: the medians of `runs` rounds, taken in turns.
//
//   merrowin_bench_check [runs]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "check/Check.h"
#include "check/CheckPlan.h"
#include "listener/RequestReader.h"
#include "records/RecordFile.h"
#include "relay/Exchange.h"
#include "relay/ReplayRecords.h"
#include "relay/Samples.h"

namespace {

using namespace std::chrono;
namespace chk = merrowin::check;
namespace relay = merrowin::relay;

// Where the listener posts back; set once the check's ready line is out.
class TPostbackTarget {
 public:
  void Set(std::string url) {
    const std::lock_guard lock(m_);
    url_ = std::move(url);
    cv_.notify_all();
  }
  void Clear() {
    const std::lock_guard lock(m_);
    url_.clear();
  }
  std::string Get() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 10s, [this] { return !url_.empty(); });
    return url_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string url_;
};

// A local server, one connection at a time: reads the request with the
// listener's reader, posts back first when it is the merchant's listener
// (the body with "cmd=_notify-validate&" before it), then answers.
class TServer {
 public:
  TServer(TPostbackTarget* postbackTo, std::string reply) : postbackTo_(postbackTo), reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||  // NOLINT
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {                    // NOLINT
      std::perror("bench listener");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ipn"; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      merrowin::listener::TRequestReader reader;
      char buf[65536];
      bool complete = false;
      while (!complete) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        complete = reader.Feed(std::string_view(buf, static_cast<std::size_t>(n))).Status ==
                   merrowin::listener::TReadStatus::Complete;
      }
      if (complete && postbackTo_ != nullptr) {
        const auto to = relay::ParseRelayUrl(postbackTo_->Get());
        const std::string body = "cmd=_notify-validate&" + reader.Request().NotificationText;
        const std::string request =
            "POST " + to->Target + " HTTP/1.1\r\nHost: " + to->HostHeader +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        relay::Exchange(*to, request, {});
      }
      const ssize_t w = ::write(c, reply_.data(), reply_.size());
      (void)w;
      ::close(c);
    }
  }

  TPostbackTarget* postbackTo_;
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Standard output of the check: hands the ready line's URL to the listener.
class TReadyBuf : public std::stringbuf {
 public:
  explicit TReadyBuf(TPostbackTarget* target) : target_(target) {}
  int sync() override {
    if (!told_) {
      const std::string text = str();
      const auto end = text.find('\n');
      if (end != std::string::npos) {
        const std::string prefix = "Post back to ";
        target_->Set(text.substr(prefix.size(), end - prefix.size()));
        told_ = true;
      }
    }
    return 0;
  }

 private:
  TPostbackTarget* target_;
  bool told_ = false;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  TPostbackTarget target;
  TServer listener(&target, ok);
  TServer sink(nullptr, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nVERIFIED");

  chk::TCheckJob job;
  job.To = *relay::ParseRelayUrl(listener.Url());
  std::vector<chk::TCheckNotification> set;
  {
    std::ostringstream ignored;
    set = *chk::LoadNotifications(job, ignored, "bench");
  }
  const chk::TPlan plan = chk::PlanChecks(set);

  std::vector<double> checkMs;
  std::vector<double> bareMs;
  int exitStatus = 0;
  for (int r = 0; r < runs; ++r) {
    target.Clear();
    TReadyBuf buf(&target);
    std::ostream out(&buf);
    std::ostringstream err;
    const auto t0 = steady_clock::now();
    exitStatus |= chk::RunCheck(job, out, err, "bench");
    checkMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());

    target.Set(sink.Url());
    const auto t1 = steady_clock::now();
    for (const chk::TPlannedSend& s : plan.Sends) relay::Exchange(job.To, chk::NotificationRequest(s.N, job.To), {});
    bareMs.push_back(duration<double, std::milli>(steady_clock::now() - t1).count());
  }
  const double sends = static_cast<double>(plan.Sends.size());
  std::printf(
      "{\"sends\": %zu, \"check_ms\": %.2f, \"bare_ms\": %.2f, \"check_per_send_ms\": %.3f, "
      "\"bare_per_send_ms\": %.3f, \"overhead_per_send_ms\": %.3f, \"all_passed\": %s}\n",
      plan.Sends.size(), Median(checkMs), Median(bareMs), Median(checkMs) / sends, Median(bareMs) / sends,
      (Median(checkMs) - Median(bareMs)) / sends, exitStatus == 0 ? "true" : "false");
  return exitStatus;
}
