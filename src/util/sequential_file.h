// One large file written from start to end, the one way flowsieve writes
// such a file (an archive, a split into one file): through a write buffer
// whose writes end on whole blocks (WriteBuffer's block mode), with disk
// space reserved ahead of what is written up to the size the file is
// expected to reach (reserve_space_ahead), and, when asked, its writeback
// started early (EarlyWriteback). It counts what was appended, and writes to
// a file it neither opens nor closes.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>

#include "util/error.h"
#include "util/slice.h"
#include "util/write_buffer.h"
#include "util/writeback.h"

namespace flowsieve {

// Disk space is reserved ahead of a file that is written from start to end,
// in regions that start at 1, 2, 4, ... 64 MiB and then every 64 MiB. Writing
// into reserved space skips the file system's per-block allocation on each
// write (a large share of writing a large file on ext4). Only blocks are
// reserved, never size: the file shows what was
// written, and a run that ends early leaves no padding. The first MiB is
// written without: two more calls would cost a small file more than they
// save. The regions follow from the file's size alone, so a writer keeps
// nothing per file. Best effort throughout: where the file system cannot
// reserve, the disk is full, or free space is short (below
// kFreeSpacePerReserved times the region), writing goes on as without; what
// is held ahead stays small beside what is left for other writes.
//
// No space is reserved past the size the file is expected to grow to (for a
// copy of an input, the input's size; the region there ends at it). Space
// reserved and not filled is freed when the file is closed; where the file
// system discards freed blocks at once (ext4 mounted with discard and
// without a journal), freeing them waits behind the writeback of the whole
// file.
//
// Meant for one large file at a time: space held ahead of many files that
// stop growing could add up.
constexpr uint64_t kUnreservedBytes = 1 << 20;
constexpr uint64_t kMaxReservation = 64 << 20;
constexpr uint64_t kFreeSpacePerReserved = 16;

// reserve_space_ahead()'s work when a MiB boundary is crossed.
void reserve_regions(int fd, uint64_t size_before, uint64_t size_after, uint64_t expected_size);

// Call before the file fd grows from size_before to size_after bytes
// (counting what is still buffered): reserves each region that starts in
// (size_before, size_after], up to expected_size at most.
inline void reserve_space_ahead(int fd, uint64_t size_before, uint64_t size_after,
                                uint64_t expected_size) {
  // Regions start on MiB boundaries: none crossed, none to reserve.
  if (size_before >> 20 != size_after >> 20) {
    reserve_regions(fd, size_before, size_after, expected_size);
  }
}

// Gives back the space reserved beyond the end of what fd holds; call before
// closing a file written as `size` bytes (reserve_space_ahead()'s count).
void release_space_beyond_end(int fd, uint64_t size);

class SequentialFile {
 public:
  struct Options {
    uint64_t buffer_bytes = 0;
    uint64_t expected_size = 0;    // reservation stops there
    bool early_writeback = false;  // then EarlyWriteback decides by expected_size
    uint64_t start = 0;            // the file position of the first byte appended
  };

  // REQUIRES: fd open for writing at options.start, and kept open until
  // finish() or the destructor; nothing else writes to it meanwhile.
  SequentialFile(int fd, const Options& options);
  SequentialFile(const SequentialFile&) = delete;
  SequentialFile& operator=(const SequentialFile&) = delete;
  // Without finish(): writes out what is buffered (ignoring a failure),
  // stops the writeback and gives back the space reserved past the end.
  ~SequentialFile();

  // The file position of the next byte: bytes appended, buffered or not.
  uint64_t position() const { return position_; }

  Status append(Slice bytes) {
    assert(fd_ >= 0);  // not after finish()
    grow(bytes.size());
    return buffer_.append(fd_, bytes);
  }
  // For bytes that stay valid and unchanged until the next flush() or
  // finish() (WriteBuffer::append_stable).
  Status append_stable(Slice bytes) {
    assert(fd_ >= 0);
    grow(bytes.size());
    return buffer_.append_stable(fd_, bytes);
  }
  Status flush() { return buffer_.flush(fd_); }
  // Writes out the rest, stops the writeback and gives back unused reserved
  // space; the file is its owner's to close. REQUIRES: once, last.
  Status finish();

 private:
  void grow(uint64_t bytes) {
    reserve_space_ahead(fd_, position_, position_ + bytes, expected_size_);
    if (writeback_) writeback_->advance(fd_, position_, position_ + bytes);
    position_ += bytes;
  }
  void wind_down();

  int fd_;
  const uint64_t expected_size_;
  WriteBuffer buffer_;
  std::unique_ptr<EarlyWriteback> writeback_;  // when asked for
  uint64_t position_;
};

}  // namespace flowsieve
