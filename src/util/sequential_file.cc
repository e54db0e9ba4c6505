#include "util/sequential_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <bit>

namespace flowsieve {

void reserve_regions(int fd, uint64_t size_before, uint64_t size_after, uint64_t expected_size) {
  // The first region start past size_before.
  uint64_t start = kUnreservedBytes;
  if (size_before >= kMaxReservation) {
    start = (size_before / kMaxReservation + 1) * kMaxReservation;
  } else if (size_before >= kUnreservedBytes) {
    start = std::bit_floor(size_before) * 2;
  }
  for (; start <= size_after && start < expected_size; start += std::min(start, kMaxReservation)) {
    uint64_t length = std::min({start, kMaxReservation, expected_size - start});
    struct statvfs fs;
    if (::fstatvfs(fd, &fs) != 0 ||
        uint64_t(fs.f_bavail) * fs.f_frsize / kFreeSpacePerReserved < length) {
      continue;
    }
    // A failure (no support here) costs one call a region.
    (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(start), off_t(length));
  }
}

void release_space_beyond_end(int fd, uint64_t size) {
  if (size <= kUnreservedBytes) return;  // nothing was reserved
  // Cutting the file at its own length frees the blocks beyond it. The
  // length is the file's, not `size`: after a failed write they differ, and
  // cutting longer would add zeros. A failure leaves only unused space
  // allocated.
  struct stat st;
  if (::fstat(fd, &st) == 0) (void)::ftruncate(fd, st.st_size);
}

SequentialFile::SequentialFile(int fd, const Options& options)
    : fd_(fd),
      expected_size_(options.expected_size),
      buffer_(options.buffer_bytes, WriteBuffer::kLargeFileBlock, options.start),
      writeback_(options.early_writeback ? std::make_unique<EarlyWriteback>(options.expected_size)
                                         : nullptr),
      position_(options.start) {}

SequentialFile::~SequentialFile() {
  if (fd_ < 0) return;
  buffer_.flush(fd_);  // whatever was gathered still reaches the file
  wind_down();
}

Status SequentialFile::finish() {
  Status flushed = flush();
  wind_down();
  return flushed;
}

void SequentialFile::wind_down() {
  if (writeback_) writeback_->stop();
  release_space_beyond_end(fd_, position_);
  fd_ = -1;
}

}  // namespace flowsieve
