// Early writeback of one large file, on a thread of its own.
//
// The kernel leaves written pages dirty in the page cache until they pass a
// share of the memory it can use for them (vm.dirty_background_ratio), and
// only then starts writing them to disk; past a second level (halfway from
// there to vm.dirty_ratio's) it holds every writer back to the disk's speed.
// A file larger than that second level therefore ends at the disk's speed
// after a start in which the disk sat idle. Asking for the writeback of each
// finished region at once keeps the disk busy from the start. For a file that
// stays below that level it only slows the writer, since writeback competes
// with the writes inside the file system, so it is used only for files
// expected to pass that level, and its requests are made on a thread of
// their own (bench/RESULTS.md has the measurements).
//
// Best effort throughout: no thread, a failed request or no level known all
// leave the file to the kernel's own writeback. The bytes of the file never
// depend on it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "util/worker.h"

namespace flowsieve {

// The number of dirty bytes past which the kernel holds writers back, from
// the text of /proc/vmstat: halfway between nr_dirty_background_threshold
// and nr_dirty_threshold (in pages of page_bytes), as the kernel computes it.
// Nothing when either count is missing.
std::optional<uint64_t> dirty_throttle_bytes(std::string_view vmstat, uint64_t page_bytes);
// This machine's, now; nothing where /proc cannot tell.
std::optional<uint64_t> current_dirty_throttle_bytes();

class EarlyWriteback {
 public:
  // Finished regions are handed over this many bytes at a time.
  static constexpr uint64_t kRegionBytes = 64 << 20;

  // For a file expected to grow to expected_size bytes: active when that is
  // more than this machine's dirty_throttle_bytes() at the time of the call.
  explicit EarlyWriteback(uint64_t expected_size);
  // Active or not as told, whatever the file's size (for tests).
  EarlyWriteback(uint64_t expected_size, uint64_t throttle_bytes);
  ~EarlyWriteback() { stop(); }
  EarlyWriteback(const EarlyWriteback&) = delete;
  EarlyWriteback& operator=(const EarlyWriteback&) = delete;

  bool active() const { return active_; }

  // Call as the file fd grows from size_before to size_after bytes (counting
  // what is still buffered in front of it). Each time a region boundary is
  // passed, the writeback of everything before the boundary behind it is
  // requested: those bytes have surely left a write buffer of less than a
  // region; bytes still buffered are simply not dirty yet.
  void advance(int fd, uint64_t size_before, uint64_t size_after) {
    if (active_ && size_before / kRegionBytes != size_after / kRegionBytes &&
        size_after >= 2 * kRegionBytes) {
      request(fd, (size_after / kRegionBytes - 1) * kRegionBytes);
    }
  }

  // Ends the thread's work on the file; call before closing it. A later
  // advance() may begin with another file.
  void stop();

 private:
  void request(int fd, uint64_t end);
  // The thread's work: starts the writeback of what was requested.
  void write_back();

  bool active_;
  std::mutex mutex_;
  int fd_ = -1;             // the file being written back, -1 when none; guarded by mutex_
  uint64_t requested_ = 0;  // writeback requested up to here; guarded by mutex_
  uint64_t started_ = 0;    // and started up to here; guarded by mutex_
  Worker worker_;
};

}  // namespace flowsieve
