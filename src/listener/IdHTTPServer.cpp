// The socket shell of the listener: listening sockets, accepting threads,
// connection threads, stop. Reading and writing the bytes of a request is done
// by TRequestReader and PlanReply.
#include "listener/IdHTTPServer.h"

#include <arpa/inet.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "listener/ReplyWriter.h"
#include "listener/RequestReader.h"

namespace merrowin::listener {

namespace {

using Clock = std::chrono::steady_clock;

// Sanitizers make stack frames much larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kStackFactor = 4;
#else
constexpr std::size_t kStackFactor = 1;
#endif
#else
constexpr std::size_t kStackFactor = 1;
#endif

constexpr int kAcceptWaitMs = 250;
constexpr std::size_t kReadBufferBytes = 16384;
// Connection threads waiting for a connection. Starting a thread costs the
// starter some 20-30 us, more than an accept; done on the accepting thread it
// caps the accept rate and lets the backlog overflow (each dropped SYN costs
// its sender a second). So the accepting thread only hands a connection to a
// waiting spare. Every connection still has a thread of its own for as long
// as it is open; once it is closed, its thread waits as a spare for the next
// one if fewer than this many wait, and ends otherwise. A thread that has
// served before has its caches, its allocator's and OpenSSL's per-thread
// state warm: a validation on a thread that has never done TLS takes a
// quarter longer.
constexpr std::size_t kSpareThreads = 16;
// A thread handed a connection starts replacements (at most this many) when
// fewer than kSpareLowWater spares are left, up to kSpareThreads.
constexpr std::size_t kTopUpPerThread = 2;
constexpr std::size_t kSpareLowWater = kSpareThreads / 2;

// strerror_r comes in a GNU (char*) and an XSI (int) flavour.
[[maybe_unused]] const char* StrerrorResult(int rc, const char* buffer) {
  return rc == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* StrerrorResult(const char* text, const char*) { return text; }

std::string ErrnoText(int errnum) {
  char buffer[256] = {};
  return StrerrorResult(strerror_r(errnum, buffer, sizeof buffer), buffer);
}

int PollOnce(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  const auto ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, 24LL * 3600 * 1000));
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;  // a signal: wait again (rare)
    return r;
  }
}

// Waits for fd to become ready for events, at most `most` and never past
// deadline. False: the wait ran out (or failed).
bool WaitReady(int fd, short events, Clock::time_point deadline, std::chrono::milliseconds most) {
  const auto now = Clock::now();
  if (now >= deadline) return false;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return PollOnce(fd, events, std::min(left, most)) > 0;
}

// Sends all of data; each wait for room lasts at most `most`.
bool SendAll(int fd, std::string_view data, int flags, std::chrono::milliseconds most) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | flags);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (PollOnce(fd, POLLOUT, most) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Stacks for the connection threads, mapped once and used again once their
// thread has been joined. A stack of glibc's own costs an mprotect when its
// thread starts and an madvise(MADV_DONTNEED) when it ends, and each of those
// interrupts every core the process runs on to flush its TLB.
class TStackPool {
 public:
  void Configure(std::size_t bytes) {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    bytes_ = (bytes + page_ - 1) / page_ * page_;
  }
  std::size_t Bytes() const { return bytes_; }

  // The lowest usable byte of a stack of Bytes() bytes, or nullptr.
  void* Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        void* s = free_.back();
        free_.pop_back();
        return s;
      }
    }
    void* map = ::mmap(nullptr, bytes_ + page_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    if (::mprotect(map, page_, PROT_NONE) != 0) {  // the guard page below
      ::munmap(map, bytes_ + page_);
      return nullptr;
    }
    return static_cast<char*>(map) + page_;
  }

  // A stack whose thread has been joined.
  void Give(void* stack) {
    if (stack == nullptr) return;
    std::lock_guard<std::mutex> lock(mu_);
    try {
      free_.push_back(stack);
      return;
    } catch (...) {
    }
    Unmap(stack);
  }

  // Unmaps free stacks beyond `keep`.
  void Trim(std::size_t keep) {
    std::vector<void*> extra;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.size() <= keep) return;
      extra.assign(free_.begin() + static_cast<std::ptrdiff_t>(keep), free_.end());
      free_.resize(keep);
    }
    for (void* stack : extra) Unmap(stack);
  }

  ~TStackPool() { Trim(0); }

 private:
  void Unmap(void* stack) { ::munmap(static_cast<char*>(stack) - page_, bytes_ + page_); }

  std::mutex mu_;
  std::vector<void*> free_;
  std::size_t page_ = 4096;
  std::size_t bytes_ = 0;
};

// Asks the scheduler for the shortest time slice for the calling thread, a
// latency hint that Linux 6.12 and later honour (earlier ones ignore it):
// woken by a new connection, the accepting thread then runs at once instead
// of queueing behind busy connection threads. With a backlog of 15 that wait
// is what overflows the queue under load, and every overflow costs a sender
// a SYN retransmission, a whole second. Policy and nice value stay as they
// are; the share of CPU time does not change.
void PreferShortSlices() {
  struct TSchedAttr {  // struct sched_attr of <linux/sched/types.h>
    std::uint32_t Size;
    std::uint32_t Policy;
    std::uint64_t Flags;
    std::int32_t Nice;
    std::uint32_t Priority;
    std::uint64_t Runtime;  // for SCHED_OTHER: the slice, in ns
    std::uint64_t Deadline;
    std::uint64_t Period;
  };
  if (::sched_getscheduler(0) != SCHED_OTHER) return;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);  // this thread's
  if (errno != 0) return;
  TSchedAttr attr{};
  attr.Size = sizeof attr;
  attr.Policy = SCHED_OTHER;
  attr.Nice = nice;
  attr.Runtime = 100'000;  // 0.1 ms, the shortest the kernel allows
  ::syscall(SYS_sched_setattr, 0, &attr, 0U);  // a failure changes nothing
}

// A spare's hand-over word. The spare sleeps on it in the kernel until it
// changes: no spinning and no yielding, since the thread that hands over may
// need the very core the spare would spin on.
void SleepWhile(int& word, int value) {
  const std::atomic_ref<int> w(word);
  while (w.load(std::memory_order_acquire) == value)
    ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}
void SetAndWake(int& word, int value) {
  std::atomic_ref<int>(word).store(value, std::memory_order_release);
  ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void FillPeer(TIdContext& context, const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  context.Family = peer.ss_family;
  if (peer.ss_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &peer, sizeof v4);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    context.PeerPort = ntohs(v4.sin_port);
  } else if (peer.ss_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &peer, sizeof v6);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    context.PeerPort = ntohs(v6.sin6_port);
  }
  context.PeerIP = text;
}

}  // namespace

std::string BindErrorText(int errnum) {
  if (errnum == EACCES) return "Could not bind socket. Permission denied.";
  return "Could not bind socket. Address and port are already in use.";
}

std::string SocketErrorText(int errnum) {
  return "Socket Error # " + std::to_string(errnum) + "\r\n" + ErrnoText(errnum);
}

struct TIdHTTPServer::Impl {
  struct TConnection {
    Impl* Owner = nullptr;
    int Fd = -1;
    Clock::time_point AcceptedAt;
    sockaddr_storage Peer{};
    std::atomic<bool> Stopped{false};  // the stop has closed it
    // A spare's hand-over: kWaiting until the accepting thread gives it a
    // connection (kHanded) or the stop dismisses it (kDismissed).
    alignas(std::atomic_ref<int>::required_alignment) int Handed = 0;
    pthread_t Thread{};                // set by the connection thread itself, under mu
    void* Stack = nullptr;             // from the stack pool (nullptr: glibc's)
    TConnection* Prev = nullptr;       // in the open list
    TConnection* Next = nullptr;       // in the open list, then in the finished list
  };

  static constexpr int kWaiting = 0;
  static constexpr int kHanded = 1;
  static constexpr int kDismissed = 2;

  struct TListening {
    Impl* Owner = nullptr;
    int Fd = -1;
    int Family = 0;
    pthread_t Thread{};
    bool ThreadRunning = false;
  };

  // Fixed from the start to the stop.
  TListenerLimits limits;
  TIdHTTPCommandEvent handler;
  pthread_attr_t threadAttr{};
  TStackPool stacks;
  std::vector<TListening> listening;
  uint16_t boundPort = 0;
  bool ipv6 = false;

  std::atomic<bool> active{false};
  std::atomic<bool> stopping{false};

  // The open connections, the waiting spares and the finished threads not
  // yet joined.
  std::mutex mu;
  std::condition_variable noneOpen;  // openCount and sparesLive both 0
  TConnection* open = nullptr;
  std::size_t openCount = 0;
  TConnection* spares = nullptr;   // waiting for a connection (linked by Next)
  std::size_t spareCount = 0;      // in `spares`
  std::size_t spareStarting = 0;   // started, not yet in `spares`
  std::size_t sparesLive = 0;      // spare threads without a connection that have not ended
  TConnection* finished = nullptr;

  void Start(const TIdHTTPServer& settings);
  void Stop();
  void CloseListening();
  void StopAcceptingThreads();

  static void* AcceptMain(void* arg);
  void AcceptLoop(TListening& l);
  void Admit(int fd, const sockaddr_storage& peer, Clock::time_point acceptedAt);
  void ReapFinished();
  // Starts the connection (or spare) thread of c on a pooled stack.
  int StartThread(TConnection& c, void* (*main)(void*));
  void Release(TConnection* c);  // after its thread has been joined

  static void* ConnectionMain(void* arg);
  static void* SpareMain(void* arg);
  // Starts spares, at most `most`, up to kSpareThreads waiting or starting;
  // none when `below` or more already do.
  void StartSpares(std::size_t most, std::size_t below = kSpareThreads);
  // Sleeps until c is handed a connection (true) or dismissed (false: c has
  // ended as a spare).
  bool AwaitConnection(TConnection& c);
  void EndSpare(TConnection& c);  // under mu
  void Serve(TConnection& c);
  // Closes c's connection; true when c's thread is to serve the next one
  // (it has been handed one), false when it is to end.
  bool Finish(TConnection& c);
};

// ---- start and stop --------------------------------------------------------

void TIdHTTPServer::Impl::CloseListening() {
  for (TListening& l : listening) {
    if (l.Fd >= 0) ::close(l.Fd);
  }
  listening.clear();
}

void TIdHTTPServer::Impl::Start(const TIdHTTPServer& settings) {
  limits = settings.Limits;
  handler = settings.OnCommandGet;
  stopping.store(false);
  boundPort = 0;
  ipv6 = false;
  listening.clear();
  listening.reserve(2);

  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      const int e = errno;
      if (family == AF_INET6 && e == EAFNOSUPPORT) break;  // no IPv6 here: IPv4 only
      CloseListening();
      throw EIdSocketCreateError(SocketErrorText(e));
    }
    listening.push_back(TListening{this, fd, family, {}, false});
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        (family == AF_INET6 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)) {
      const int e = errno;
      CloseListening();
      throw EIdSocketCreateError(SocketErrorText(e));
    }
    // IPv4 takes DefaultPort (0: the system picks); IPv6 takes the same number.
    const uint16_t port = family == AF_INET ? settings.DefaultPort : boundPort;
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(port);
      rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(port);
      rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, settings.ListenQueue) != 0) {
      const int e = errno;
      CloseListening();
      throw EIdCouldNotBindSocket(BindErrorText(e));
    }
    if (family == AF_INET) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        const int e = errno;
        CloseListening();
        throw EIdSocketCreateError(SocketErrorText(e));
      }
      boundPort = ntohs(a.sin_port);
    } else {
      ipv6 = true;
    }
  }

  ::pthread_attr_init(&threadAttr);
  ::pthread_attr_setdetachstate(&threadAttr, PTHREAD_CREATE_JOINABLE);
  const std::size_t stack =
      std::max(limits.ThreadStackSize * kStackFactor, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  ::pthread_attr_setstacksize(&threadAttr, stack);
  stacks.Configure(stack);

  for (TListening& l : listening) {
    const int rc = ::pthread_create(&l.Thread, &threadAttr, &Impl::AcceptMain, &l);
    if (rc != 0) {
      StopAcceptingThreads();
      CloseListening();
      ::pthread_attr_destroy(&threadAttr);
      throw std::system_error(rc, std::generic_category(), "cannot start the accepting thread");
    }
    l.ThreadRunning = true;
  }
  active.store(true);
  StartSpares(kSpareThreads);
}

void TIdHTTPServer::Impl::StopAcceptingThreads() {
  stopping.store(true);
  for (TListening& l : listening) {
    if (!l.ThreadRunning) continue;
    ::shutdown(l.Fd, SHUT_RDWR);  // wakes its wait at once (else within 250 ms)
    ::pthread_join(l.Thread, nullptr);
    l.ThreadRunning = false;
  }
}

void TIdHTTPServer::Impl::Stop() {
  if (!active.exchange(false)) return;
  // 1-2: inactive; each accepting thread told to stop, woken, joined; its socket closed.
  StopAcceptingThreads();
  CloseListening();
  // 3-4: every open connection closed (blocked reads wake up); wait for every
  // connection thread, a running handler without limit.
  TConnection* done;
  {
    std::unique_lock<std::mutex> lock(mu);
    for (TConnection* c = open; c != nullptr; c = c->Next) {
      c->Stopped.store(true);
      ::shutdown(c->Fd, SHUT_RDWR);
    }
    // The spares end without a connection; one still starting sees
    // `stopping` and ends too.
    while (spares != nullptr) {
      TConnection* s = spares;
      spares = s->Next;
      s->Next = nullptr;
      SetAndWake(s->Handed, kDismissed);
    }
    spareCount = 0;
    noneOpen.wait(lock, [this] { return openCount == 0 && sparesLive == 0; });
    done = finished;
    finished = nullptr;
  }
  while (done != nullptr) {
    TConnection* next = done->Next;
    ::pthread_join(done->Thread, nullptr);
    Release(done);
    done = next;
  }
  stacks.Trim(0);
  ::pthread_attr_destroy(&threadAttr);
  boundPort = 0;
  ipv6 = false;
}

// ---- accepting -------------------------------------------------------------

void* TIdHTTPServer::Impl::AcceptMain(void* arg) {
  auto& l = *static_cast<TListening*>(arg);
  try {
    l.Owner->AcceptLoop(l);
  } catch (...) {
    // Nothing to report; the stop still joins this thread.
  }
  return nullptr;
}

void TIdHTTPServer::Impl::AcceptLoop(TListening& l) {
  PreferShortSlices();
  while (!stopping.load()) {
    // Connection threads join the finished ones as they start; here only
    // when no connection has come for a while.
    if (PollOnce(l.Fd, POLLIN, std::chrono::milliseconds(kAcceptWaitMs)) <= 0) {
      ReapFinished();
      stacks.Trim(kSpareThreads);  // what a burst left behind
      continue;
    }
    // Take every pending connection.
    while (!stopping.load()) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(l.Fd, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        Admit(fd, peer, Clock::now());
        continue;
      }
      const int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of resources: the pending connection stays queued; do not spin.
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
      }
      break;  // EAGAIN (none left) or a failure dropped without a trace
    }
  }
}

void TIdHTTPServer::Impl::Admit(int fd, const sockaddr_storage& peer,
                                Clock::time_point acceptedAt) {
  TConnection* c = nullptr;
  bool spare = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (openCount < limits.MaxConnections) {
      if (spares != nullptr) {
        c = spares;
        spares = c->Next;
        --spareCount;
        --sparesLive;
        spare = true;
      } else {
        c = new (std::nothrow) TConnection;
      }
      if (c != nullptr) {
        c->Owner = this;
        c->Fd = fd;
        c->Stopped.store(false);
        c->AcceptedAt = acceptedAt;
        c->Peer = peer;
        c->Prev = nullptr;
        c->Next = open;
        if (open != nullptr) open->Prev = c;
        open = c;
        ++openCount;
      }
    }
  }
  if (c == nullptr) {  // over the cap (or out of memory): closed at once
    ::close(fd);
    return;
  }
  if (spare) {
    SetAndWake(c->Handed, kHanded);
    return;
  }
  // No spare waiting (a burst): start the thread here.
  if (StartThread(*c, &Impl::ConnectionMain) != 0) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (c->Prev != nullptr) c->Prev->Next = c->Next; else open = c->Next;
      if (c->Next != nullptr) c->Next->Prev = c->Prev;
      --openCount;
      if (openCount == 0 && sparesLive == 0) noneOpen.notify_all();
    }
    ::close(fd);
    Release(c);
  }
}

int TIdHTTPServer::Impl::StartThread(TConnection& c, void* (*main)(void*)) {
  c.Stack = stacks.Take();
  if (c.Stack == nullptr) {  // no room for a stack of our own: glibc's
    pthread_t thread;
    return ::pthread_create(&thread, &threadAttr, main, &c);
  }
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  ::pthread_attr_setstack(&attr, c.Stack, stacks.Bytes());
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, main, &c);
  ::pthread_attr_destroy(&attr);
  return rc;
}

void TIdHTTPServer::Impl::Release(TConnection* c) {
  if (c == nullptr) return;
  stacks.Give(c->Stack);
  delete c;
}

void TIdHTTPServer::Impl::ReapFinished() {
  TConnection* done;
  {
    std::lock_guard<std::mutex> lock(mu);
    done = finished;
    finished = nullptr;
  }
  // Only the threads that have ended: one still on its way out stays on the
  // list for the next time, instead of making this thread wait for it.
  TConnection* later = nullptr;
  TConnection* laterTail = nullptr;
  while (done != nullptr) {
    TConnection* next = done->Next;
    if (::pthread_tryjoin_np(done->Thread, nullptr) == 0) {
      Release(done);
    } else {
      done->Next = later;
      later = done;
      if (laterTail == nullptr) laterTail = done;
    }
    done = next;
  }
  if (later != nullptr) {
    std::lock_guard<std::mutex> lock(mu);
    laterTail->Next = finished;
    finished = later;
  }
}

// ---- one connection ----------------------------------------------------------

void* TIdHTTPServer::Impl::SpareMain(void* arg) {
  auto& c = *static_cast<TConnection*>(arg);
  Impl& impl = *c.Owner;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    --impl.spareStarting;
    if (impl.stopping.load()) {
      impl.EndSpare(c);
      return nullptr;
    }
    c.Next = impl.spares;
    impl.spares = &c;
    ++impl.spareCount;
  }
  if (!impl.AwaitConnection(c)) return nullptr;
  return ConnectionMain(arg);  // Admit has put it in the open list
}

bool TIdHTTPServer::Impl::AwaitConnection(TConnection& c) {
  SleepWhile(c.Handed, kWaiting);
  if (std::atomic_ref<int>(c.Handed).load(std::memory_order_acquire) != kDismissed) return true;
  std::lock_guard<std::mutex> lock(mu);
  EndSpare(c);
  return false;
}

void TIdHTTPServer::Impl::EndSpare(TConnection& c) {
  --sparesLive;
  c.Thread = ::pthread_self();
  c.Prev = nullptr;
  c.Next = finished;
  finished = &c;
  if (openCount == 0 && sparesLive == 0) noneOpen.notify_all();
}

void TIdHTTPServer::Impl::StartSpares(std::size_t most, std::size_t below) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (spareCount + spareStarting >= below) return;
  }
  for (std::size_t i = 0; i < most; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping.load() || spareCount + spareStarting >= kSpareThreads) return;
      ++spareStarting;
      ++sparesLive;
    }
    auto* c = new (std::nothrow) TConnection;
    if (c != nullptr) c->Owner = this;
    if (c == nullptr || StartThread(*c, &Impl::SpareMain) != 0) {
      {
        std::lock_guard<std::mutex> lock(mu);
        --spareStarting;
        --sparesLive;
        if (openCount == 0 && sparesLive == 0) noneOpen.notify_all();
      }
      Release(c);
      return;
    }
  }
}

void* TIdHTTPServer::Impl::ConnectionMain(void* arg) {
  auto& c = *static_cast<TConnection*>(arg);
  Impl& impl = *c.Owner;
  do {
    try {
      // Off the accepting thread: replace the spare this thread may have
      // been, and join the threads that have ended.
      impl.StartSpares(kTopUpPerThread, kSpareLowWater);
      impl.ReapFinished();
      impl.Serve(c);
    } catch (...) {
      // Out of memory or the like: the request is abandoned.
    }
  } while (impl.Finish(c));
  return nullptr;
}

void TIdHTTPServer::Impl::Serve(TConnection& c) {
  const int fd = c.Fd;
  TRequestReader reader(TReaderLimits{limits.MaxBody, limits.MaxHeaderBytes});
  const Clock::time_point deadline = c.AcceptedAt + limits.RequestDeadline;
  char buffer[kReadBufferBytes];

  TReadStatus status = TReadStatus::NeedMore;
  while (status == TReadStatus::NeedMore) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      status = reader.Feed(std::string_view(buffer, static_cast<std::size_t>(n))).Status;
    } else if (n == 0) {
      status = reader.FeedEof().Status;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(fd, POLLIN, deadline, limits.IdleWait)) return;  // too slow: abandoned
    } else {
      return;  // reset: abandoned
    }
    if (c.Stopped.load() || stopping.load()) return;
  }
  if (status != TReadStatus::Complete) return;

  TIdHTTPRequestInfo& request = reader.Request();
  TIdHTTPResponseInfo reply;
  if (RaisesRequestEvent(request.CommandType) && handler) {
    TIdContext context;
    FillPeer(context, c.Peer);
    try {
      handler(context, request, reply);
    } catch (const EIdSocketError&) {
      return;  // abandoned
    } catch (const std::exception& e) {
      SetHandlerFailure(reply, e.what());
    } catch (...) {
      SetHandlerFailure(reply, {});
    }
  }

  const TReplyWrites writes = PlanReply(reply);
  bool sent = true;
  if (!writes.Head.empty()) {
    sent = SendAll(fd, writes.Head, writes.Body.empty() ? 0 : MSG_MORE, limits.WriteWait);
  }
  if (sent && !writes.Body.empty()) sent = SendAll(fd, writes.Body, 0, limits.WriteWait);
  // Orderly close: the sending side first; Finish closes the socket.
  ::shutdown(fd, SHUT_WR);
}

bool TIdHTTPServer::Impl::Finish(TConnection& c) {
  const int fd = c.Fd;
  bool spare;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (c.Prev != nullptr) c.Prev->Next = c.Next; else open = c.Next;
    if (c.Next != nullptr) c.Next->Prev = c.Prev;
    --openCount;
    c.Prev = nullptr;
    // A stop dismisses every spare it finds; past its start none is added.
    spare = !stopping.load() && spareCount + spareStarting < kSpareThreads;
    if (spare) {
      c.Handed = kWaiting;
      c.Next = spares;
      spares = &c;
      ++spareCount;
      ++sparesLive;
    } else {
      c.Thread = ::pthread_self();
      c.Next = finished;
      finished = &c;
    }
    if (openCount == 0 && sparesLive == 0) noneOpen.notify_all();
  }
  // Out of the open list, so the stop no longer touches this descriptor; a
  // connection handed over meanwhile has another one, since this one is
  // still open.
  ::close(fd);
  return spare && AwaitConnection(c);
}

// ---- the component -----------------------------------------------------------

TIdHTTPServer::TIdHTTPServer() : impl_(std::make_unique<Impl>()) {}

TIdHTTPServer::~TIdHTTPServer() { SetActive(false); }

void TIdHTTPServer::SetActive(bool active) {
  if (active) {
    if (!impl_->active.load()) impl_->Start(*this);
  } else {
    impl_->Stop();
  }
}

bool TIdHTTPServer::Active() const { return impl_->active.load(); }

uint16_t TIdHTTPServer::BoundPort() const { return impl_->active.load() ? impl_->boundPort : 0; }

bool TIdHTTPServer::ListeningIPv6() const { return impl_->active.load() && impl_->ipv6; }

}  // namespace merrowin::listener
