// A write buffer in front of a raw file descriptor. Pieces are gathered while
// they fit; a piece that does not fit first writes out the buffer, and a piece
// at least as large as the whole capacity goes to the file directly. Memory is
// allocated as the buffer fills, up to the capacity.
#pragma once

#include <cstdint>
#include <memory>

#include "util/error.h"
#include "util/slice.h"

namespace flowsieve {

class WriteBuffer {
 public:
  explicit WriteBuffer(uint64_t capacity = 0) : capacity_(capacity) {}

  // Adds piece for fd. Failures carry the operating system's text.
  Status append(int fd, Slice piece);
  // Writes out everything buffered. The buffer is empty afterwards, also
  // after a failure.
  Status flush(int fd);
  // Frees the memory; anything still buffered is dropped.
  void release();

  size_t buffered() const { return used_; }

 private:
  uint64_t capacity_;
  std::unique_ptr<uint8_t[]> data_;
  size_t used_ = 0;
  size_t allocated_ = 0;
};

}  // namespace flowsieve
