// Progress on standard error while a split or archive build runs, and the
// one-line account at its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/counters.h"
#include "util/worker.h"

namespace flowsieve::cli {

// Redraws a progress line a few times a second from the counters, on a
// thread of its own, while `active`; the first time once that interval has
// passed. Reading the counters is all it asks of the running operation.
class ProgressLine {
 public:
  ProgressLine(const RunCounters& counters, bool active);
  ~ProgressLine();
  // Stops redrawing and clears the line.
  void stop();

 private:
  void redraw();

  const RunCounters& counters_;
  std::chrono::steady_clock::time_point start_;
  Worker worker_;
};

// The progress line after seconds, at most columns wide: how far the
// input is read (a bar when its size is known, the bytes read of a stream),
// then, once the packets are read, the last phase of the run.
std::string progress_text(const RunCounters& counters, double seconds, size_t columns);

// "1,234,567".
std::string with_commas(uint64_t n);

// The account of a finished run: what was read, kept and written.
std::string account_line(const RunCounters& counters, double seconds);

}  // namespace flowsieve::cli
