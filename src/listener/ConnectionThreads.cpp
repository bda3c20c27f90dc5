#include "listener/ConnectionThreads.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "common/Posix.h"

namespace merrowin::listener {

namespace {

// Spares kept waiting at most, all started with the listener, so the thread
// count stays put under any load; a thread whose connection closes beyond
// them ends. Kept: without the reuse the listener serves far fewer replies a
// second (bench/README.md, "Which listener mechanisms earn their place").
constexpr std::size_t kSpareThreads = 16;

enum class TWake { Waiting, Handed, Dismissed };

}  // namespace

struct TConnectionThreads::TThread {
  TConnectionThreads* Owner = nullptr;
  TAcceptedConnection Connection;
  std::atomic<bool> Stopped{false};  // the stop has shut Connection down
  // A spare sleeps on its own condition variable until it is handed a
  // connection or dismissed.
  std::mutex WakeMu;
  std::condition_variable WakeCv;
  TWake Wake = TWake::Waiting;  // under WakeMu
  bool StartsAsSpare = false;
  pthread_t Self{};         // set by the thread itself, under mu_
  TThread* Prev = nullptr;  // in the open list
  TThread* Next = nullptr;  // in the open list, the spares or the finished list
};

TConnectionThreads::TConnectionThreads(std::size_t maxOpen, std::size_t stackBytes, TServe serve)
    : maxOpen_(maxOpen), serve_(std::move(serve)) {
  const std::size_t bytes = std::max(stackBytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  int rc = ::pthread_attr_init(&attr_);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
  if ((rc = ::pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_JOINABLE)) != 0 ||
      (rc = ::pthread_attr_setstacksize(&attr_, bytes)) != 0) {
    ::pthread_attr_destroy(&attr_);
    throw std::system_error(rc, std::generic_category(), "connection thread attributes");
  }
  for (std::size_t i = 0; i < kSpareThreads; ++i) {
    auto* t = new (std::nothrow) TThread;
    if (t == nullptr) break;
    t->Owner = this;
    t->StartsAsSpare = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++spareCount_;
    }
    pthread_t thread;
    if (::pthread_create(&thread, &attr_, &Main, t) != 0) {
      std::lock_guard<std::mutex> lock(mu_);
      --spareCount_;
      delete t;
      break;  // the first connections start their own
    }
  }
}

TConnectionThreads::~TConnectionThreads() {
  StopAndJoin();
  ::pthread_attr_destroy(&attr_);
}

void TConnectionThreads::NotifyIfIdle() noexcept {
  if (openCount_ == 0 && spareCount_ == 0) idle_.notify_all();
}

void TConnectionThreads::Unlink(TThread& t) noexcept {
  if (t.Prev != nullptr)
    t.Prev->Next = t.Next;
  else
    open_ = t.Next;
  if (t.Next != nullptr) t.Next->Prev = t.Prev;
  t.Prev = nullptr;
  --openCount_;
}

void TConnectionThreads::AddFinished(TThread& t) noexcept {
  t.Self = ::pthread_self();
  t.Next = finished_;
  finished_ = &t;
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
      if (t != nullptr) {
        t->Owner = this;
        t->Connection = connection;
        t->Stopped.store(false);
        t->Prev = nullptr;
        t->Next = open_;
        if (open_ != nullptr) open_->Prev = t;
        open_ = t;
        ++openCount_;
      }
    }
  }
  if (t == nullptr) {  // over the cap (or out of memory): closed at once
    ::close(connection.Fd);
    return;
  }
  if (spare) {
    // Woken under its lock: once that is released, the spare may serve, end,
    // be joined and freed before this thread would touch it again.
    std::lock_guard<std::mutex> lock(t->WakeMu);
    t->Wake = TWake::Handed;
    t->WakeCv.notify_one();
    return;
  }
  // No spare waiting (a burst, or the first connections): start a thread here.
  pthread_t thread;
  if (::pthread_create(&thread, &attr_, &Main, t) != 0) {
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

void* TConnectionThreads::Main(void* arg) noexcept {
  auto& t = *static_cast<TThread*>(arg);
  TConnectionThreads& owner = *t.Owner;
  common::NameThisThread("connection");
  if (t.StartsAsSpare && !owner.JoinSpares(t)) return nullptr;
  do {
    owner.Tidy();  // off the accepting thread
    try {
      owner.serve_(t.Connection, t.Stopped);
    } catch (...) {
      // Out of memory or the like: the request is abandoned.
    }
  } while (owner.Finish(t));
  return nullptr;
}

bool TConnectionThreads::Finish(TThread& t) noexcept {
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
  return spare && AwaitConnection(t);
}

bool TConnectionThreads::JoinSpares(TThread& t) noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) {  // counted, but too late for the stop to dismiss it
      --spareCount_;
      AddFinished(t);
      NotifyIfIdle();
      return false;
    }
    t.Next = spares_;
    spares_ = &t;
  }
  return AwaitConnection(t);
}

bool TConnectionThreads::AwaitConnection(TThread& t) noexcept {
  TWake wake;
  {
    std::unique_lock<std::mutex> lock(t.WakeMu);
    t.WakeCv.wait(lock, [&t] { return t.Wake != TWake::Waiting; });
    wake = t.Wake;
    t.Wake = TWake::Waiting;
  }
  if (wake == TWake::Handed) return true;  // Hand has put it in the open list
  std::lock_guard<std::mutex> lock(mu_);
  --spareCount_;
  AddFinished(t);
  NotifyIfIdle();
  return false;
}

void TConnectionThreads::StopAndJoin() noexcept {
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
