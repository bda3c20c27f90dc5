// The connection threads: they accept the connections as well as serve them.
// Every open connection has a thread of its own for as long as it is open, so
// a handler that waits (for a validation, for a message box) holds up no other
// connection. One thread at a time, the leader, waits on the listening
// sockets; the one that accept() returns in serves that connection itself and
// wakes a waiting thread to lead in its place, so a connection reaches its
// handler after one wake-up, not two (bench/README.md, "End to end on a
// slower, busier machine"). A thread whose connection has closed waits as a
// spare for the next one, and spares are started with the listener.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace merrowin::listener {

struct TAcceptedConnection {
  int Fd = -1;  // non-blocking; closed by TConnectionThreads after serving
  sockaddr_storage Peer{};
  std::chrono::steady_clock::time_point AcceptedAt;
};

class TConnectionThreads {
 public:
  // Serves one connection on its thread. `stopped` turns true when the stop
  // has shut the connection down.
  using TServe = std::function<void(const TAcceptedConnection&, const std::atomic<bool>& stopped)>;

  // Accepts on the non-blocking `listening` sockets, one or two (which must
  // stay open until StopAccepting has returned). At most `maxOpen` connections are
  // served at once; each thread gets a stack of `stackBytes`. Starts the
  // spares and the thread that leads. Throws std::system_error when the
  // thread attributes cannot be set up or no thread can be started.
  TConnectionThreads(std::vector<int> listening, std::size_t maxOpen, std::size_t stackBytes, TServe serve);
  ~TConnectionThreads();  // StopAndJoin
  TConnectionThreads(const TConnectionThreads&) = delete;
  TConnectionThreads& operator=(const TConnectionThreads&) = delete;

  // No connection is accepted any more: shuts the listening sockets down
  // (which wakes the leader's wait) and returns once no thread leads or will,
  // so the sockets may be closed. Open connections are served on.
  void StopAccepting() noexcept;
  // StopAccepting, then shuts every open connection down, dismisses the
  // spares, waits for every thread (a running handler without limit) and
  // joins it.
  void StopAndJoin() noexcept;

 private:
  struct TThread;
  enum class TRole { Lead, Serve, End };

  static void* Main(void* arg) noexcept;
  TRole JoinSpares(TThread& t) noexcept;  // a spare started ahead of need
  TRole Lead(TThread& t) noexcept;        // accepts until t has a connection of its own, or accepting stops
  bool TakeConnection(TThread& t, const TAcceptedConnection& connection) noexcept;
  void Hand(const TAcceptedConnection& connection) noexcept;  // to a spare, else to a new thread
  TRole Finish(TThread& t) noexcept;
  TRole AwaitWake(TThread& t) noexcept;
  void Tidy() noexcept;                     // joins the threads that have ended
  bool Start(TThread* t) noexcept;
  void Unlink(TThread& t) noexcept;          // from the open list, under mu_
  void Link(TThread& t, const TAcceptedConnection& connection) noexcept;  // into the open list, under mu_
  void AddFinished(TThread& t) noexcept;     // under mu_
  void NotifyIfIdle() noexcept;              // under mu_

  const std::vector<int> listening_;
  const std::size_t maxOpen_;
  const TServe serve_;
  pthread_attr_t attr_{};

  std::mutex mu_;
  std::condition_variable idle_;  // openCount_ and spareCount_ both 0, or leading_ turned false
  TThread* open_ = nullptr;       // linked by Prev/Next
  std::size_t openCount_ = 0;
  TThread* spares_ = nullptr;     // waiting for a connection or the lead, linked by Next
  std::size_t spareCount_ = 0;    // starting, waiting, or dismissed and not yet ended
  TThread* finished_ = nullptr;   // ended or ending, not yet joined, linked by Next
  bool leading_ = false;          // a thread leads, or has been woken or started to
  bool stopped_ = false;
  std::atomic<bool> acceptStopped_{false};  // written under mu_
};

}  // namespace merrowin::listener
