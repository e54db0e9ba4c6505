/*
 * Runs a given function on one pthread, again and again until stop() or the function itself ends
 * the loop. Requests are flags under mutex_, and the condition variable only cuts the wait between
 * calls short. A request made during a call is therefore still seen when that call returns.
 */
#include "util/worker.h"

namespace flowsieve {

int Worker::start(std::function<void()> work, std::chrono::milliseconds period) {
  work_ = std::move(work);
  period_ = period;
  {
    // A restart after stop() would otherwise find stop_asked_ still set and end after one call.
    std::lock_guard lock(mutex_);
    wake_asked_ = false;
    stop_asked_ = false;
    ended_ = false;
  }
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr)) return err;
  int err = pthread_attr_setstacksize(&attr, kStackBytes);
  if (err == 0) {
    err = pthread_create(
        &thread_, &attr,
        [](void* self) -> void* {
          static_cast<Worker*>(self)->run();
          return nullptr;
        },
        this);
  }
  pthread_attr_destroy(&attr);
  running_ = err == 0;
  return err;
}

void Worker::wake() {
  {
    std::lock_guard lock(mutex_);
    if (wake_asked_) return;
    wake_asked_ = true;
  }
  woken_.notify_one();
}

bool Worker::stopping() const {
  std::lock_guard lock(mutex_);
  return stop_asked_;
}

void Worker::stop() {
  if (!running_) return;
  {
    std::lock_guard lock(mutex_);
    stop_asked_ = true;
  }
  woken_.notify_one();
  pthread_join(thread_, nullptr);
  running_ = false;
}

void Worker::run() {
  // The first call comes even when stop() was asked before the thread ran:
  // work started is work done, or at least begun and told to stop.
  std::unique_lock lock(mutex_);
  for (;;) {
    // Cleared before the call, not after it, so that a wake() during the work leads to another
    // call.
    wake_asked_ = false;
    lock.unlock();
    work_();
    lock.lock();
    if (ended_) return;
    auto asked = [this] { return wake_asked_ || stop_asked_; };
    if (period_ == std::chrono::milliseconds::zero()) {
      woken_.wait(lock, asked);
    } else {
      // A timeout leads to the next call just as a wake does.
      woken_.wait_for(lock, period_, asked);
    }
    if (stop_asked_) return;
  }
}

void Worker::end_after_this_call() {
  std::lock_guard lock(mutex_);
  // running_ stays true, so stop() still joins the finished thread.
  ended_ = true;
}

}  // namespace flowsieve
