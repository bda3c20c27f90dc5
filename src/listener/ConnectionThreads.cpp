#include "listener/ConnectionThreads.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <new>
#include <stdexcept>
#include <system_error>

namespace merrowin::listener {

namespace {

// Spares kept waiting at most (the leader besides), all started with the
// listener, so the thread count stays put under any load; a thread whose
// connection closes beyond them ends. Kept: without the reuse the listener serves far fewer replies a
// second (bench/README.md, "Which listener mechanisms earn their place").
constexpr std::size_t kSpareThreads = 16;

// Listening sockets at most: IPv4 and IPv6.
constexpr std::size_t kMaxListening = 2;

// How long the leader waits on the listening sockets before it joins the
// threads that have ended and waits again.
constexpr int kAcceptWaitMs = 250;

enum class TWake { Waiting, Handed, Lead, Dismissed };
enum class TStart { Spare, Lead, Serve };

}  // namespace

struct TConnectionThreads::TThread {
  TConnectionThreads* Owner = nullptr;
  TAcceptedConnection Connection;
  std::atomic<bool> Stopped{false};  // the stop has shut Connection down
  // A spare sleeps on its own condition variable until it is handed a
  // connection, passed the lead or dismissed.
  std::mutex WakeMu;
  std::condition_variable WakeCv;
  TWake Wake = TWake::Waiting;       // under WakeMu
  TStart Start = TStart::Serve;
  pthread_t Self{};                  // set by the thread itself, under mu_
  TThread* Prev = nullptr;           // in the open list
  TThread* Next = nullptr;           // in the open list, the spares or the finished list
};

TConnectionThreads::TConnectionThreads(std::vector<int> listening, std::size_t maxOpen, std::size_t stackBytes,
                                       TServe serve)
    : listening_(std::move(listening)), maxOpen_(maxOpen), serve_(std::move(serve)) {
  if (listening_.empty() || listening_.size() > kMaxListening) throw std::invalid_argument("listening sockets");
  const std::size_t bytes = std::max(stackBytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  int rc = ::pthread_attr_init(&attr_);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
  if ((rc = ::pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_JOINABLE)) != 0 ||
      (rc = ::pthread_attr_setstacksize(&attr_, bytes)) != 0) {
    ::pthread_attr_destroy(&attr_);
    throw std::system_error(rc, std::generic_category(), "connection thread attributes");
  }
  // The spares and the one that will lead.
  std::size_t started = 0;
  for (; started < kSpareThreads + 1; ++started) {
    auto* t = new (std::nothrow) TThread;
    if (t == nullptr) break;
    t->Owner = this;
    t->Start = TStart::Spare;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++spareCount_;
    }
    if (!Start(t)) {
      std::lock_guard<std::mutex> lock(mu_);
      --spareCount_;
      delete t;
      break;  // the first connections start their own
    }
  }
  if (started == 0) {  // nothing would accept
    ::pthread_attr_destroy(&attr_);
    throw std::system_error(EAGAIN, std::generic_category(), "connection threads");
  }
}

TConnectionThreads::~TConnectionThreads() {
  StopAndJoin();
  ::pthread_attr_destroy(&attr_);
}

bool TConnectionThreads::Start(TThread* t) noexcept {
  pthread_t thread;
  return ::pthread_create(&thread, &attr_, &Main, t) == 0;
}

void TConnectionThreads::NotifyIfIdle() noexcept {
  if (openCount_ == 0 && spareCount_ == 0) idle_.notify_all();
}

void TConnectionThreads::Link(TThread& t, const TAcceptedConnection& connection) noexcept {
  t.Owner = this;
  t.Connection = connection;
  t.Stopped.store(false);
  t.Prev = nullptr;
  t.Next = open_;
  if (open_ != nullptr) open_->Prev = &t;
  open_ = &t;
  ++openCount_;
}

void TConnectionThreads::Unlink(TThread& t) noexcept {
  if (t.Prev != nullptr) t.Prev->Next = t.Next; else open_ = t.Next;
  if (t.Next != nullptr) t.Next->Prev = t.Prev;
  t.Prev = nullptr;
  --openCount_;
}

void TConnectionThreads::AddFinished(TThread& t) noexcept {
  t.Self = ::pthread_self();
  t.Next = finished_;
  finished_ = &t;
}

void* TConnectionThreads::Main(void* arg) noexcept {
  auto& t = *static_cast<TThread*>(arg);
  TConnectionThreads& owner = *t.Owner;
  TRole role = TRole::Serve;
  if (t.Start == TStart::Spare) role = owner.JoinSpares(t);
  if (t.Start == TStart::Lead) role = TRole::Lead;
  while (role != TRole::End) {
    if (role == TRole::Lead) {
      role = owner.Lead(t);
      continue;
    }
    try {
      owner.serve_(t.Connection, t.Stopped);
    } catch (...) {
      // Out of memory or the like: the request is abandoned.
    }
    role = owner.Finish(t);
  }
  return nullptr;
}

TConnectionThreads::TRole TConnectionThreads::JoinSpares(TThread& t) noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) {  // counted, but too late for the stop to dismiss it
      --spareCount_;
      AddFinished(t);
      NotifyIfIdle();
      return TRole::End;
    }
    if (!leading_ && !acceptStopped_.load()) {  // the first spare to run leads
      leading_ = true;
      --spareCount_;
      return TRole::Lead;
    }
    t.Next = spares_;
    spares_ = &t;
  }
  return AwaitWake(t);
}

TConnectionThreads::TRole TConnectionThreads::Lead(TThread& t) noexcept {
  std::array<pollfd, kMaxListening> fds{};
  const std::size_t count = listening_.size();
  while (!acceptStopped_.load()) {
    for (std::size_t i = 0; i < count; ++i) fds[i] = {listening_[i], POLLIN, 0};
    const int ready = ::poll(fds.data(), count, kAcceptWaitMs);
    if (ready <= 0) {
      if (ready == 0) Tidy();  // nothing came for a while
      continue;
    }
    // Takes every pending connection: all but the last are handed on, as
    // they would wait for this thread otherwise; the last is this thread's.
    TAcceptedConnection kept;
    bool have = false;
    for (std::size_t i = 0; i < count; ++i) {
      const pollfd& p = fds[i];
      if (p.revents == 0) continue;
      while (!acceptStopped_.load()) {
        TAcceptedConnection connection;
        socklen_t len = sizeof connection.Peer;
        connection.Fd = ::accept4(p.fd, reinterpret_cast<sockaddr*>(&connection.Peer), &len,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection.Fd >= 0) {
          connection.AcceptedAt = std::chrono::steady_clock::now();
          if (have) Hand(kept);
          kept = connection;
          have = true;
          continue;
        }
        const int e = errno;
        if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of resources: the pending connection stays queued; do not spin.
          const timespec pause{0, 10'000'000};
          ::nanosleep(&pause, nullptr);
        }
        break;  // EAGAIN (none left), the stop, or a failure dropped without a trace
      }
    }
    if (have && TakeConnection(t, kept)) return TRole::Serve;
  }
  // Accepting has stopped: this thread leads no more.
  bool spare;
  {
    std::lock_guard<std::mutex> lock(mu_);
    leading_ = false;
    spare = !stopped_ && spareCount_ < kSpareThreads;
    if (spare) {
      t.Next = spares_;
      spares_ = &t;
      ++spareCount_;
    } else {
      AddFinished(t);
    }
    idle_.notify_all();  // StopAccepting waits for the lead to end
  }
  return spare ? AwaitWake(t) : TRole::End;
}

bool TConnectionThreads::TakeConnection(TThread& t, const TAcceptedConnection& connection) noexcept {
  TThread* next = nullptr;
  bool admitted = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopped_ && openCount_ < maxOpen_) {
      admitted = true;
      Link(t, connection);
      if (spares_ != nullptr) {
        next = spares_;
        spares_ = next->Next;
        --spareCount_;
      }
    }
  }
  if (!admitted) {  // over the cap: closed at once
    ::close(connection.Fd);
    return false;
  }
  if (next != nullptr) {
    // The lead passes to a waiting spare while this thread serves. Woken
    // under its lock: once that is released, the spare may lead, serve, end,
    // be joined and freed before this thread would touch it again.
    std::lock_guard<std::mutex> lock(next->WakeMu);
    next->Wake = TWake::Lead;
    next->WakeCv.notify_one();
    return true;
  }
  // No spare waiting (a burst, or the first connections): a new thread leads.
  auto* n = new (std::nothrow) TThread;
  if (n != nullptr) {
    n->Owner = this;
    n->Start = TStart::Lead;
    if (Start(n)) return true;
    delete n;
  }
  // No thread can be had: this one leads on, and the connection is closed.
  {
    std::lock_guard<std::mutex> lock(mu_);
    Unlink(t);
    NotifyIfIdle();
  }
  ::close(connection.Fd);
  return false;
}

void TConnectionThreads::Hand(const TAcceptedConnection& connection) noexcept {
  TThread* t = nullptr;
  bool spare = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopped_ && openCount_ < maxOpen_) {
      if (spares_ != nullptr) {
        t = spares_;
        spares_ = t->Next;
        --spareCount_;
        spare = true;
      } else {
        t = new (std::nothrow) TThread;
      }
      if (t != nullptr) Link(*t, connection);
    }
  }
  if (t == nullptr) {  // over the cap (or out of memory): closed at once
    ::close(connection.Fd);
    return;
  }
  if (spare) {
    // Woken under its lock, as in TakeConnection.
    std::lock_guard<std::mutex> lock(t->WakeMu);
    t->Wake = TWake::Handed;
    t->WakeCv.notify_one();
    return;
  }
  t->Start = TStart::Serve;
  if (!Start(t)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      Unlink(*t);
      NotifyIfIdle();
    }
    ::close(connection.Fd);
    delete t;
  }
}

void TConnectionThreads::Tidy() noexcept {
  TThread* done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done = finished_;
    finished_ = nullptr;
  }
  // Only the threads that have ended: one still on its way out stays on the
  // list for the next time, instead of making this thread wait for it.
  TThread* later = nullptr;
  TThread* laterTail = nullptr;
  while (done != nullptr) {
    TThread* next = done->Next;
    if (::pthread_tryjoin_np(done->Self, nullptr) == 0) {
      delete done;
    } else {
      done->Next = later;
      later = done;
      if (laterTail == nullptr) laterTail = done;
    }
    done = next;
  }
  if (later != nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    laterTail->Next = finished_;
    finished_ = later;
  }
}

TConnectionThreads::TRole TConnectionThreads::Finish(TThread& t) noexcept {
  // While this thread is still counted as open: once it is not, the stop
  // may find every count at 0 while the ended threads it took from the list
  // are joined by nobody.
  Tidy();
  const int fd = t.Connection.Fd;
  bool spare;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Unlink(t);
    // A stop dismisses every spare it finds; past its start none is added.
    spare = !stopped_ && spareCount_ < kSpareThreads;
    if (spare) {
      t.Next = spares_;
      spares_ = &t;
      ++spareCount_;
    } else {
      AddFinished(t);
    }
    NotifyIfIdle();
  }
  // Out of the open list, so the stop no longer touches this descriptor; a
  // connection handed over meanwhile has another one, since this one is
  // still open.
  ::close(fd);
  return spare ? AwaitWake(t) : TRole::End;
}

TConnectionThreads::TRole TConnectionThreads::AwaitWake(TThread& t) noexcept {
  TWake wake;
  {
    std::unique_lock<std::mutex> lock(t.WakeMu);
    t.WakeCv.wait(lock, [&t] { return t.Wake != TWake::Waiting; });
    wake = t.Wake;
    t.Wake = TWake::Waiting;
  }
  if (wake == TWake::Handed) return TRole::Serve;  // Hand has put it in the open list
  if (wake == TWake::Lead) return TRole::Lead;     // leading_ stays set for it
  std::lock_guard<std::mutex> lock(mu_);
  --spareCount_;
  AddFinished(t);
  NotifyIfIdle();
  return TRole::End;
}

void TConnectionThreads::StopAccepting() noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  if (!acceptStopped_.load()) {
    acceptStopped_.store(true);
    // Wakes the leader's wait at once (else within kAcceptWaitMs).
    for (const int fd : listening_) ::shutdown(fd, SHUT_RDWR);
  }
  // A spare woken or started to lead sees the stop and leads no more.
  idle_.wait(lock, [this] { return !leading_; });
}

void TConnectionThreads::StopAndJoin() noexcept {
  StopAccepting();
  TThread* done;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopped_ = true;
    // Blocked reads and writes wake up at once.
    for (TThread* t = open_; t != nullptr; t = t->Next) {
      t->Stopped.store(true);
      ::shutdown(t->Connection.Fd, SHUT_RDWR);
    }
    // The spares end without a connection (each takes itself off the count).
    while (spares_ != nullptr) {
      TThread* s = spares_;
      spares_ = s->Next;
      s->Next = nullptr;
      std::lock_guard<std::mutex> wakeLock(s->WakeMu);
      s->Wake = TWake::Dismissed;
      s->WakeCv.notify_one();
    }
    idle_.wait(lock, [this] { return openCount_ == 0 && spareCount_ == 0; });
    done = finished_;
    finished_ = nullptr;
  }
  while (done != nullptr) {
    TThread* next = done->Next;
    ::pthread_join(done->Self, nullptr);
    delete done;
    done = next;
  }
}

}  // namespace merrowin::listener
