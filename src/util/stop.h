// How a caller stops a running operation (Ctrl-C in Python, SIGINT or
// SIGTERM in the command): the core asks the caller's stop check on the
// calling thread, at least every kStopCheckInterval while it works or waits,
// and once it says yes the operation ends as a failure does, with stopped().
#pragma once

#include <chrono>
#include <functional>

namespace flowsieve {

using StopCheck = std::function<bool()>;

constexpr std::chrono::milliseconds kStopCheckInterval{50};

// Asks a stop check no more often than kStopCheckInterval; cheap enough for
// every batch.
class StopPoll {
 public:
  // check may be empty: nothing ever stops the operation.
  explicit StopPoll(const StopCheck& check) : check_(check) {}

  // Whether the caller asks to stop, asking the check once its interval has
  // passed (or when now is true).
  bool stop_asked(bool now = false) {
    if (!check_ || asked_) return asked_;
    auto t = std::chrono::steady_clock::now();
    if (!now && t < next_) return false;
    next_ = t + kStopCheckInterval;
    asked_ = check_();
    return asked_;
  }

 private:
  const StopCheck& check_;
  std::chrono::steady_clock::time_point next_{};
  bool asked_ = false;
};

}  // namespace flowsieve
