// The one helper thread type: work done on a thread of its own, with a
// small stack.
//
// A Worker calls its work when started, and again after each wake() (wakes
// that come while it works are merged into one more call) or, with a period,
// once that much time has passed without a call, until it is stopped. Work
// that runs to its end once (a reading thread) just returns, and is never
// called again unless woken.
//
// The stack is small because the helpers mostly make system calls, and a
// limit on a process's private memory (RLIMIT_DATA) counts a thread's whole
// stack, used or not.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace flowsieve {

class Worker {
 public:
  static constexpr size_t kStackBytes = 256 << 10;

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { stop(); }

  // Starts the thread, which calls work() at once, even if stop() follows
  // before the thread has run. Returns 0, or the error
  // number when the thread cannot start (work is then never called).
  // REQUIRES: not running().
  int start(std::function<void()> work,
            std::chrono::milliseconds period = std::chrono::milliseconds::zero());
  bool running() const { return running_; }

  // Asks for one more call of work(). Any thread; cheap while a call is
  // already asked for.
  void wake();

  // Whether stop() has been asked: work that loops may return early.
  bool stopping() const;

  // Called from work(): the thread ends once this call returns, as it does
  // after stop(), which then only joins it. For work that knows it is done,
  // so that the owner's stop() does not wait for the thread to wake.
  void end_after_this_call();

  // Lets the current call of work() return, calls it no more and joins the
  // thread; does nothing when it does not run. REQUIRES: not called from
  // work().
  void stop();

 private:
  void run();

  std::function<void()> work_;
  std::chrono::milliseconds period_{};
  pthread_t thread_{};
  bool running_ = false;  // the starting thread's
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  bool wake_asked_ = false;  // guarded by mutex_
  bool stop_asked_ = false;  // guarded by mutex_
  bool ended_ = false;       // guarded by mutex_
};

}  // namespace flowsieve
