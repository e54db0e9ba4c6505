#include "util/sequential_file.h"

#include "util/os.h"

namespace flowsieve {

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
