// Keeps a file that shrinks while it is mapped from crashing the process.
//
// Touching a page of a mapping past the new end of its file raises SIGBUS.
// For the mappings registered here, a process-wide handler puts a page of
// zeros in place of the missing one and marks the mapping damaged; the code
// reading it checks damaged() and fails with a clear error instead. A SIGBUS
// at any other address goes to the handler that was installed before.
#pragma once

#include <cstddef>

namespace flowsieve {

class MappingGuard {
 public:
  MappingGuard() = default;
  // Guards [start, start + size); without a free slot the mapping stays
  // unguarded (and behaves as any mapping does).
  MappingGuard(const void* start, size_t size);
  MappingGuard(const MappingGuard&) = delete;
  MappingGuard& operator=(const MappingGuard&) = delete;
  // Stops guarding; call it before unmapping.
  ~MappingGuard();

  // Whether a page of the mapping went missing (and now reads as zeros).
  bool damaged() const;

 private:
  int slot_ = -1;
};

}  // namespace flowsieve
