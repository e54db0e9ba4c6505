// Cache hints for memory that threads hand to each other.
#pragma once

namespace flowsieve {

#if defined(__x86_64__)
// Whether the CPU has PREFETCHW. Without the instruction a prefetch for
// writing compiles to a plain prefetch, which brings in a shared copy of the
// line: a store then has to take it over from the other core all the same,
// and measured slower than no hint at all.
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

}  // namespace flowsieve
