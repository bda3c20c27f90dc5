#include "listener/ConnectionThreads.h"

#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

namespace merrowin::listener {

namespace {

// AB-SWITCH (measurement only): MERROWIN_AB=nopool,nohint,spares=none|reuse
bool AbFlag(const char* name) {
  static const char* v = std::getenv("MERROWIN_AB");
  return v != nullptr && std::strstr(v, name) != nullptr;
}
bool NoPool() { static const bool b = AbFlag("nopool"); return b; }
bool NoStartedSpares() { static const bool b = AbFlag("spares="); return b; }
bool NoReuse() { static const bool b = AbFlag("spares=none"); return b; }

constexpr std::size_t kSpareThreads = 16;
constexpr std::size_t kTopUpPerThread = 2;
constexpr std::size_t kSpareLowWater = kSpareThreads / 2;

}  // namespace

class TStackPool {
 public:
  explicit TStackPool(std::size_t bytes) {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    bytes_ = (bytes + page_ - 1) / page_ * page_;
  }
  std::size_t Bytes() const { return bytes_; }
  void* Take() noexcept {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (count_ > 0) return free_[--count_];
    }
    void* map = ::mmap(nullptr, bytes_ + page_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    if (::mprotect(map, page_, PROT_NONE) != 0) {
      ::munmap(map, bytes_ + page_);
      return nullptr;
    }
    return static_cast<char*>(map) + page_;
  }
  void Give(void* stack) noexcept {
    if (stack == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (count_ < kKeep) {
        free_[count_++] = stack;
        return;
      }
    }
    ::munmap(static_cast<char*>(stack) - page_, bytes_ + page_);
  }
  ~TStackPool() {
    for (std::size_t i = 0; i < count_; ++i) ::munmap(static_cast<char*>(free_[i]) - page_, bytes_ + page_);
  }

 private:
  static constexpr std::size_t kKeep = 64;
  std::mutex mu_;
  void* free_[kKeep] = {};
  std::size_t count_ = 0;
  std::size_t page_ = 4096;
  std::size_t bytes_ = 0;
};

enum class TConnectionThreads::TWake { Waiting, Handed, Dismissed };

struct TConnectionThreads::TThread {
  TConnectionThreads* Owner = nullptr;
  TAcceptedConnection Connection;
  std::atomic<bool> Stopped{false};  // the stop has shut Connection down
  // A spare's hand-over.
  std::mutex WakeMu;
  std::condition_variable WakeCv;
  TWake Wake = TWake::Waiting;       // under WakeMu
  pthread_t Self{};                  // set by the thread itself, under mu_
  void* Stack = nullptr;
  TThread* Prev = nullptr;           // in the open list
  TThread* Next = nullptr;           // in the open list, the spares or the finished list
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
  if (!NoPool()) stacks_ = std::make_unique<TStackPool>(bytes);
  if (!NoStartedSpares()) StartSpares(kSpareThreads, kSpareThreads);
}

TConnectionThreads::~TConnectionThreads() {
  StopAndJoin();
  ::pthread_attr_destroy(&attr_);
}

void TConnectionThreads::NotifyIfIdle() noexcept {
  if (openCount_ == 0 && sparesLive_ == 0) idle_.notify_all();
}

void TConnectionThreads::Unlink(TThread& t) noexcept {
  if (t.Prev != nullptr) t.Prev->Next = t.Next; else open_ = t.Next;
  if (t.Next != nullptr) t.Next->Prev = t.Prev;
  t.Prev = nullptr;
  --openCount_;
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
        --sparesLive_;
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
    // Woken under its lock: once released, the spare may serve, end and be
    // joined and freed before this thread would touch it again.
    std::lock_guard<std::mutex> lock(t->WakeMu);
    t->Wake = TWake::Handed;
    t->WakeCv.notify_one();
    return;
  }
  // No spare waiting (a burst): start a thread here.
  if (!StartThread(*t, &ConnectionMain)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      Unlink(*t);
      NotifyIfIdle();
    }
    ::close(connection.Fd);
    Release(t);
  }
}

bool TConnectionThreads::StartThread(TThread& t, void* (*main)(void*)) noexcept {
  pthread_t thread;
  t.Stack = stacks_ ? stacks_->Take() : nullptr;
  if (t.Stack == nullptr) return ::pthread_create(&thread, &attr_, main, &t) == 0;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  int rc = ::pthread_attr_setstack(&attr, t.Stack, stacks_->Bytes());
  if (rc == 0) rc = ::pthread_create(&thread, &attr, main, &t);
  ::pthread_attr_destroy(&attr);
  return rc == 0;
}

void TConnectionThreads::Release(TThread* t) noexcept {
  if (t == nullptr) return;
  if (t->Stack != nullptr) t->Owner->stacks_->Give(t->Stack);
  delete t;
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
      Release(done);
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

void* TConnectionThreads::SpareMain(void* arg) noexcept {
  auto& t = *static_cast<TThread*>(arg);
  TConnectionThreads& owner = *t.Owner;
  {
    std::lock_guard<std::mutex> lock(owner.mu_);
    --owner.spareStarting_;
    if (owner.stopped_) {
      owner.EndSpare(t);
      return nullptr;
    }
    t.Next = owner.spares_;
    owner.spares_ = &t;
    ++owner.spareCount_;
  }
  if (!owner.AwaitConnection(t)) return nullptr;
  return ConnectionMain(arg);  // Hand has put it in the open list
}

bool TConnectionThreads::AwaitConnection(TThread& t) noexcept {
  TWake wake;
  {
    std::unique_lock<std::mutex> lock(t.WakeMu);
    t.WakeCv.wait(lock, [&t] { return t.Wake != TWake::Waiting; });
    wake = t.Wake;
    t.Wake = TWake::Waiting;
  }
  if (wake == TWake::Handed) return true;
  std::lock_guard<std::mutex> lock(mu_);
  EndSpare(t);
  return false;
}

void TConnectionThreads::EndSpare(TThread& t) noexcept {
  --sparesLive_;
  t.Self = ::pthread_self();
  t.Prev = nullptr;
  t.Next = finished_;
  finished_ = &t;
  NotifyIfIdle();
}

void TConnectionThreads::StartSpares(std::size_t most, std::size_t below) noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (spareCount_ + spareStarting_ >= below) return;
  }
  for (std::size_t i = 0; i < most; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_ || spareCount_ + spareStarting_ >= kSpareThreads) return;
      ++spareStarting_;
      ++sparesLive_;
    }
    auto* t = new (std::nothrow) TThread;
    if (t != nullptr) t->Owner = this;
    if (t == nullptr || !StartThread(*t, &SpareMain)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        --spareStarting_;
        --sparesLive_;
        NotifyIfIdle();
      }
      Release(t);
      return;
    }
  }
}

void* TConnectionThreads::ConnectionMain(void* arg) noexcept {
  auto& t = *static_cast<TThread*>(arg);
  TConnectionThreads& owner = *t.Owner;
  do {
    // Off the accepting thread: replace the spare this thread may have been,
    // and join the threads that have ended.
    if (!NoStartedSpares()) owner.StartSpares(kTopUpPerThread, kSpareLowWater);
    owner.Tidy();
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
    spare = !stopped_ && !NoReuse() && spareCount_ + spareStarting_ < kSpareThreads;
    if (spare) {
      t.Next = spares_;
      spares_ = &t;
      ++spareCount_;
      ++sparesLive_;
    } else {
      t.Self = ::pthread_self();
      t.Next = finished_;
      finished_ = &t;
    }
    NotifyIfIdle();
  }
  // Out of the open list, so the stop no longer touches this descriptor; a
  // connection handed over meanwhile has another one, since this one is
  // still open.
  ::close(fd);
  return spare && AwaitConnection(t);
}

void TConnectionThreads::StopAndJoin() noexcept {
  TThread* done;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopped_ && openCount_ == 0 && sparesLive_ == 0 && finished_ == nullptr) return;
    stopped_ = true;
    // Blocked reads and writes wake up at once.
    for (TThread* t = open_; t != nullptr; t = t->Next) {
      t->Stopped.store(true);
      ::shutdown(t->Connection.Fd, SHUT_RDWR);
    }
    // The spares end without a connection; one still starting sees stopped_
    // and ends too.
    while (spares_ != nullptr) {
      TThread* s = spares_;
      spares_ = s->Next;
      s->Next = nullptr;
      std::lock_guard<std::mutex> wakeLock(s->WakeMu);
      s->Wake = TWake::Dismissed;
      s->WakeCv.notify_one();
    }
    spareCount_ = 0;
    idle_.wait(lock, [this] { return openCount_ == 0 && sparesLive_ == 0; });
    done = finished_;
    finished_ = nullptr;
  }
  while (done != nullptr) {
    TThread* next = done->Next;
    ::pthread_join(done->Self, nullptr);
    Release(done);
    done = next;
  }
}

}  // namespace merrowin::listener
