// The connection threads: every open connection has a thread of its own for
// as long as it is open, so a handler that waits (for a validation, for a
// message box) holds up no other connection. A thread whose connection has
// closed waits as a spare for the next one, and spares are started with the
// listener, so the accepting thread mostly hands a connection over instead
// of starting a thread.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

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

  // At most `maxOpen` connections are served at once; each thread gets a
  // stack of `stackBytes`. Starts the spares. Throws std::system_error when
  // the thread attributes cannot be set up.
  TConnectionThreads(std::size_t maxOpen, std::size_t stackBytes, TServe serve);
  ~TConnectionThreads();  // StopAndJoin
  TConnectionThreads(const TConnectionThreads&) = delete;
  TConnectionThreads& operator=(const TConnectionThreads&) = delete;

  // Gives an accepted connection a thread: a waiting spare, else a new one.
  // Closes it at once when maxOpen are open or no thread can be had.
  void Hand(const TAcceptedConnection& connection) noexcept;
  // Joins the threads that have ended; for an accepting thread with nothing
  // to accept.
  void Tidy() noexcept;
  // Shuts every open connection down, dismisses the spares, waits for every
  // thread (a running handler without limit) and joins it. Hand must not be
  // called any more.
  void StopAndJoin() noexcept;

 private:
  struct TThread;

  static void* Main(void* arg) noexcept;
  bool JoinSpares(TThread& t) noexcept;  // a spare started ahead of need
  bool AwaitConnection(TThread& t) noexcept;
  bool Finish(TThread& t) noexcept;
  void Unlink(TThread& t) noexcept;       // from the open list, under mu_
  void AddFinished(TThread& t) noexcept;  // under mu_
  void NotifyIfIdle() noexcept;           // under mu_

  const std::size_t maxOpen_;
  const TServe serve_;
  pthread_attr_t attr_{};

  std::mutex mu_;
  std::condition_variable idle_;  // openCount_ and spareCount_ both 0
  TThread* open_ = nullptr;       // linked by Prev/Next
  std::size_t openCount_ = 0;
  TThread* spares_ = nullptr;    // waiting for a connection, linked by Next
  std::size_t spareCount_ = 0;   // starting, waiting, or dismissed and not yet ended
  TThread* finished_ = nullptr;  // ended or ending, not yet joined, linked by Next
  bool stopped_ = false;
};

}  // namespace merrowin::listener
