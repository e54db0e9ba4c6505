// Cache hints: for memory that threads hand to each other, and for input
// read from start to end.
#pragma once

#include <algorithm>
#include <cstdint>

#include "util/slice.h"

namespace flowsieve {

#if defined(__x86_64__)
// Whether the CPU has PREFETCHW. Without the instruction a prefetch for
// writing compiles to a plain prefetch, which brings in a shared copy of the
// line: a store then has to take it over from the other core all the same,
// which makes the hint cost more than it saves.
inline const bool kCpuPrefetchesForWrite = [] {
  __builtin_cpu_init();  // this may run before the runtime's own initialisation
  return __builtin_cpu_supports("prfchw") != 0;
}();
#endif

// Asks for the cache line holding p to be brought in, owned, ahead of a store
// to it: a hint only, never a fault. A line that another core wrote last
// makes a store wait for the line to come over, and once the CPU's stores
// all wait like this the thread stalls; the hint lets those transfers
// overlap with other work.
inline void prefetch_for_write(const void* p) {
#if defined(__x86_64__)
  if (kCpuPrefetchesForWrite) asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}

// Keeps the cache lines of the input a fixed distance ahead of a position
// that moves forward on their way in: where each record lies is known only
// from the one before it, so without this every record header is a wait on
// memory. The lines come into the calling core's cache: a thread that
// copies the same bytes on another core keeps a prefetcher of its own.
class CachePrefetcher {
 public:
  // Every line up to kDistance bytes past pos of input is requested; lines
  // that pos has passed without them being asked for are left alone.
  void advance(Slice input, uint64_t pos) {
    uint64_t end = std::min<uint64_t>(pos + kDistance, input.size());
    next_ = std::max(next_, pos & ~(kLine - 1));
    for (; next_ < end; next_ += kLine) __builtin_prefetch(input.data() + next_);
  }

 private:
  static constexpr uint64_t kDistance = 1024;
  static constexpr uint64_t kLine = 64;
  uint64_t next_ = 0;
};

}  // namespace flowsieve
