#include "util/large_array.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace flowsieve {
namespace {

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kCacheLine = 64;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

size_t mapped_length(size_t bytes) { return round_up(bytes, size_t(::sysconf(_SC_PAGESIZE))); }

}  // namespace

void* allocate_large(size_t bytes) {
  if (bytes < kHugePage) return std::aligned_alloc(kCacheLine, round_up(bytes, kCacheLine));
  // Mapped exactly, not over-allocated for alignment: the kernel backs every
  // aligned 2 MiB extent inside with a huge page, which is all of the array
  // but its two ends. The advice is only advice: without huge pages the
  // memory works the same.
  void* p = ::mmap(nullptr, mapped_length(bytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  ::madvise(p, mapped_length(bytes), MADV_HUGEPAGE);
  return p;
}

void free_large(void* p, size_t bytes) {
  if (bytes < kHugePage) {
    std::free(p);
  } else {
    ::munmap(p, mapped_length(bytes));
  }
}

}  // namespace flowsieve
