// The connection threads: every open connection has a thread of its own for
// as long as it is open, so a handler that waits (for a validation, for a
// message box) holds up no other connection. A thread whose connection has
// closed waits as a spare for the next one; spares are also started ahead of
// need, so the accepting thread only hands a connection over.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace merrowin::listener {

class TStackPool;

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
  // stack of `stackBytes`. Starts the first spares. Throws std::system_error
  // when the thread attributes cannot be set up.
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
  enum class TWake;

  static void* ConnectionMain(void* arg) noexcept;
  static void* SpareMain(void* arg) noexcept;
  bool StartThread(TThread& t, void* (*main)(void*)) noexcept;
  void StartSpares(std::size_t most, std::size_t below) noexcept;
  bool AwaitConnection(TThread& t) noexcept;
  void EndSpare(TThread& t) noexcept;  // under mu_
  bool Finish(TThread& t) noexcept;
  void Unlink(TThread& t) noexcept;    // from the open list, under mu_
  void NotifyIfIdle() noexcept;        // under mu_
  static void Release(TThread* t) noexcept;

  const std::size_t maxOpen_;
  const TServe serve_;
  pthread_attr_t attr_{};
  std::unique_ptr<TStackPool> stacks_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::condition_variable idle_;  // openCount_ and sparesLive_ both 0
  TThread* open_ = nullptr;       // linked by Prev/Next
  std::size_t openCount_ = 0;
  TThread* spares_ = nullptr;     // waiting for a connection, linked by Next
  std::size_t spareCount_ = 0;    // in spares_
  std::size_t spareStarting_ = 0; // started, not yet in spares_
  std::size_t sparesLive_ = 0;    // spare threads without a connection that have not ended
  TThread* finished_ = nullptr;   // ended or ending, not yet joined, linked by Next
  bool stopped_ = false;
};

}  // namespace merrowin::listener
