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
#include "util/os.h"
#include "util/slice.h"
#include "util/write_buffer.h"
#include "util/writeback.h"

namespace flowsieve {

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
