// A write buffer in front of a raw file descriptor. Pieces are gathered while
// they fit; a piece that does not fit first writes out the buffer, and a piece
// at least as large as the whole capacity goes to the file directly. Memory is
// allocated as the buffer fills, up to the capacity.
//
// Pieces whose bytes stay put (packet records in the input mapping) can be
// added without copying: pieces that follow each other in memory, starting in
// an empty buffer, are gathered as one run and written straight from where
// they lie. A run takes no buffer memory, so it may grow past the capacity, up
// to kMaxRunBytes: a capture that goes to one file whole is then written in
// large pieces, not in capacity-sized ones.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "util/error.h"
#include "util/slice.h"

namespace flowsieve {

class WriteBuffer {
 public:
  // Longer runs measured slower: with 1 MiB runs, building a 4 GB archive
  // took about 30 % longer, the time going to the kernel's copy into the
  // page cache.
  static constexpr size_t kMaxRunBytes = 256 << 10;

  explicit WriteBuffer(uint64_t capacity = 0) : capacity_(capacity) {}

  // Adds piece for fd. Failures carry the operating system's text.
  Status append(int fd, Slice piece) {
    // Most pieces (records' headers and bytes) fit in the memory the buffer
    // already has: copied here, without a call.
    if (run_.empty() && !piece.empty() && piece.size() <= allocated_ - used_) {
      std::memcpy(data_.get() + used_, piece.data(), piece.size());
      used_ += piece.size();
      return {};
    }
    return append_elsewhere(fd, piece);
  }
  // Adds piece for fd like append(), for bytes that stay valid and unchanged
  // until the next flush() or release().
  Status append_stable(int fd, Slice piece);
  // Writes out everything buffered. The buffer is empty afterwards, also
  // after a failure.
  Status flush(int fd);
  // Frees the memory; anything still buffered is dropped.
  void release();

  size_t buffered() const { return used_ + run_.size(); }

 private:
  // append() for a piece that needs room made, memory grown or the run
  // copied in first.
  Status append_elsewhere(int fd, Slice piece);
  // Writes out what is buffered when piece does not fit, and piece itself
  // when it is as large as the capacity. Returns whether piece still needs
  // its place in the buffer.
  Result<bool> make_room(int fd, Slice piece);
  // Adds piece to the copied bytes; make_room() has made room for it.
  void copy_in(Slice piece);

  uint64_t capacity_;
  std::unique_ptr<uint8_t[]> data_;
  size_t used_ = 0;
  size_t allocated_ = 0;
  Slice run_;  // stable bytes that follow the copied ones
};

}  // namespace flowsieve
