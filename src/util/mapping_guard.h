// Keeps a file that shrinks while it is mapped from crashing the process.
//
// Touching a page of a mapping past the new end of its file raises SIGBUS.
// For the mappings registered here, a process-wide handler puts a page of
// zeros in place of the missing one and marks the mapping damaged; the code
// reading it checks damaged() and fails with a clear error instead. A SIGBUS
// at any other address goes to the handler that was installed before.
//
// Any number of mappings can be guarded at once: the table the handler reads
// grows as needed and is never shrunk, so the handler never meets memory
// that is being freed.
#pragma once

#include <cstddef>
#include <memory>

namespace flowsieve {

class MappingGuard {
 public:
  // Guards [start, start + size), size > 0. Returns nullptr when the table
  // cannot grow (out of memory): the mapping is then unguarded, and the
  // caller must give it up rather than read it.
  static std::unique_ptr<MappingGuard> guard(const void* start, size_t size);

  MappingGuard(const MappingGuard&) = delete;
  MappingGuard& operator=(const MappingGuard&) = delete;
  // Stops guarding; call it before unmapping.
  ~MappingGuard();

  // Whether a page of the mapping went missing (and now reads as zeros).
  bool damaged() const;

  struct Slot;  // the handler's record of one mapping

 private:
  explicit MappingGuard(Slot* slot) : slot_(slot) {}

  Slot* slot_;
};

}  // namespace flowsieve
