// The pages of a mapped input, on a thread of its own: the kernel is asked
// to read the file ahead of the reading thread (disk read-ahead), its pages
// are mapped a window ahead of it, and let go of well behind what the
// consumer is done with. The reading thread then seldom waits for a page
// fault or the disk, and the mapping never holds the whole file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "input/input.h"
#include "util/worker.h"

namespace flowsieve {

class InputPager {
 public:
  // How far ahead of the reading position the file is read from disk and
  // its pages mapped, and the steps both are done and let go of in.
  static constexpr uint64_t kDiskReadAhead = 128 << 20;
  static constexpr uint64_t kMappedAhead = 32 << 20;
  static constexpr uint64_t kStep = 8 << 20;
  // Input kept mapped behind what the consumer is done with: a group's
  // buffer may still hold its last records there as they lie in the input
  // (WriteBuffer::append_stable). Touching a page let go of costs a fault,
  // never a wrong byte, so this only has to cover the usual case.
  static constexpr uint64_t kKeptBehind = 64 << 20;

  // Keeps input alive while the pager's thread may use it.
  explicit InputPager(std::shared_ptr<const InputBuffer> input);
  InputPager(const InputPager&) = delete;
  InputPager& operator=(const InputPager&) = delete;
  ~InputPager() { worker_.stop(); }

  // Starts the thread. Without a mapping, or when the thread cannot start,
  // pages are let go of inline by read_to() and the reading thread's faults
  // map them. Call once, before read_to.
  void start();

  // The reading thread has read the input up to offset. Cheap enough for
  // every batch: it wakes the pager once per step. Reading thread only.
  void read_to(uint64_t offset);

  // The consumer is done with the input before offset. Any thread. Once it
  // is done with all of it, every page is let go of at once, on the pager's
  // thread, which then ends.
  void consumed_before(uint64_t offset);

 private:
  // The pager's work: reads and maps the windows ahead, step by step, then
  // lets go of what is behind.
  void page();
  // Lets go of the pages behind what was consumed, in steps.
  void unmap_consumed();

  const std::shared_ptr<const InputBuffer> input_holder_;
  const InputBuffer& input_;
  uint64_t next_wake_ = 0;  // the reading thread's: the read_to offset that wakes the pager
  std::atomic<uint64_t> read_to_{0};
  std::atomic<uint64_t> consumed_before_{0};
  uint64_t unmapped_before_ = 0;  // owned by whichever thread lets go of pages
  // The pager's own.
  uint64_t fetched_before_ = 0;
  uint64_t mapped_before_ = 0;
  bool mapping_ = true;  // false once a step could not be mapped
  Worker worker_;
};

}  // namespace flowsieve
