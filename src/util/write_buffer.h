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
//
// A buffer for one large file can also be told where in the file its bytes
// go: its writes then end on block boundaries of the file (see
// kLargeFileBlock), a piece that reaches a boundary being cut there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "util/error.h"
#include "util/slice.h"

namespace flowsieve {

class WriteBuffer {
 public:
  // The size of a large write, which the page cache takes fastest: it keeps
  // a file in folios of up to several hundred KiB where a write lets it, and
  // longer writes gain nothing more (bench/RESULTS.md has the figures). It
  // is the block of a large file's writes, the longest run of stable pieces,
  // and the archive builder's buffer.
  static constexpr size_t kLargeWrite = 256 << 10;
  static constexpr size_t kMaxRunBytes = kLargeWrite;
  // A write that starts and ends on boundaries of this size fills whole
  // large folios.
  static constexpr uint64_t kLargeFileBlock = kLargeWrite;

  // Larger capacities count as this much: a buffer that large cannot make
  // writing faster, and the counts stay 32 bits wide, which keeps a buffer
  // (one per open split file) small.
  static constexpr uint64_t kMaxCapacity = 1u << 30;

  explicit WriteBuffer(uint64_t capacity = 0)
      : capacity_(uint32_t(std::min(capacity, kMaxCapacity))) {}
  // A buffer whose writes, but for the one of the last bytes, end on
  // multiples of block bytes (a power of two, at most 2^31) of the file; its
  // first byte goes to the file at file_position. Only for a file that
  // nothing else writes to.
  WriteBuffer(uint64_t capacity, uint64_t block, uint64_t file_position)
      : capacity_(uint32_t(std::min(capacity, kMaxCapacity))),
        block_(uint32_t(block)),
        block_offset_(block != 0 ? uint32_t(file_position & (block - 1)) : 0) {}

  // Adds piece for fd. Failures carry the operating system's text.
  Status append(int fd, Slice piece) {
    // Most pieces (records' headers and bytes) fit in the memory the buffer
    // already has: copied here, without a call.
    if (run_.empty() && !piece.empty() && piece.size() <= copy_end_ - used_) {
      std::memcpy(data_.get() + used_, piece.data(), piece.size());
      used_ += uint32_t(piece.size());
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
  // Whether a piece of this size, copied or stable, would be added without
  // anything written out (outside block mode).
  bool holds_without_writing(size_t piece_size) const {
    return buffered() <= capacity_ && piece_size <= capacity_ - buffered() && piece_size < capacity_;
  }

 private:
  // append() for a piece that needs room made, memory grown or the run
  // copied in first.
  Status append_elsewhere(int fd, Slice piece);
  // Adds a piece as the buffer does without blocks.
  Status add(int fd, Slice piece, bool stable);
  // Adds a piece in block mode: cut at each block boundary it reaches, the
  // buffer being written out there.
  Status add_in_blocks(int fd, Slice piece, bool stable);
  // Writes bytes straight to the file, counting them.
  Status write_through(int fd, Slice bytes);
  // Sets copy_end_ after the memory or the file position changed.
  void update_copy_end();
  // Counts bytes that went to the file (block mode).
  void advance(uint64_t written);
  // Writes out what is buffered when piece does not fit, and piece itself
  // when it is as large as the capacity. Returns whether piece still needs
  // its place in the buffer.
  Result<bool> make_room(int fd, Slice piece);
  // Adds piece to the copied bytes; make_room() has made room for it.
  void copy_in(Slice piece);

  uint32_t capacity_;
  uint32_t used_ = 0;
  uint32_t allocated_ = 0;
  // append() copies without further checks up to here: the memory there
  // is, and in block mode no further than the next boundary.
  uint32_t copy_end_ = 0;
  uint32_t block_ = 0;         // 0: writes end wherever the buffer fills
  uint32_t block_offset_ = 0;  // where in its block the first buffered byte goes
  std::unique_ptr<uint8_t[]> data_;
  Slice run_;  // stable bytes that follow the copied ones
};

}  // namespace flowsieve
