// The readers' view of an input: the bytes from the reading position on, as
// many as are at hand in one piece. Over a whole input (a mapping, or bytes
// in memory) that is everything left; over a streamed one, the rest of the
// current chunk, and a record that a chunk cuts off is put together in the
// next one, so that every record a reader asks for lies whole in memory.
#pragma once

#include <cstdint>
#include <memory>

#include "input/chunk_stream.h"
#include "input/input.h"
#include "util/error.h"
#include "util/prefetch.h"
#include "util/slice.h"

namespace flowsieve {

class InputCursor {
 public:
  // At the start of input, which it keeps alive.
  explicit InputCursor(std::shared_ptr<const InputBuffer> input);
  InputCursor(InputCursor&&) = default;
  InputCursor& operator=(InputCursor&&) = default;

  // At least n bytes from position() on, in one piece; fewer only when the
  // input ends first (then all that is left, and failure() says whether it
  // ended or could not be read further). The bytes stay valid while the
  // input lives, for a streamed input while their chunk is held (see
  // ChunkStream): up to the next call of window() unless a packet in them
  // was kept.
  Slice window(size_t n) {
    if (size_t(end_ - pos_) >= n) return Slice(pos_, size_t(end_ - pos_));
    return refill(n);
  }

  // Moves the position n bytes on. REQUIRES: n <= window(n).size().
  void advance(size_t n) {
    pos_ += n;
    prefetcher_.advance(Slice(region_, size_t(end_ - region_)), uint64_t(pos_ - region_));
  }

  // Bytes of the input before the position.
  uint64_t position() const { return region_offset_ + uint64_t(pos_ - region_); }

  // Why the bytes ended before a window() was filled: the input could not
  // be read further. Null when the input simply ended there.
  const Error* failure() const;

  // Where the reading thread marks that a packet it read last (one that
  // lies before the position, in the current piece) is kept: its chunk then
  // stays until the consumer is done with it. Valid until the next window().
  bool* kept_mark() { return chunk_ ? &chunk_->kept : &unused_mark_; }

  const std::shared_ptr<const InputBuffer>& input() const { return input_; }

 private:
  Slice refill(size_t n);
  // Continues in chunk's bytes [begin, end), leaving the current chunk.
  void switch_to(ChunkStream::Chunk* chunk, const uint8_t* begin, const uint8_t* end);

  std::shared_ptr<const InputBuffer> input_;
  ChunkStream* stream_ = nullptr;  // for a streamed input
  ChunkStream::Chunk* chunk_ = nullptr;  // the piece read now, when streamed
  const uint8_t* region_ = nullptr;  // the start of the piece at hand
  const uint8_t* pos_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint64_t region_offset_ = 0;  // the input position of region_
  bool large_ = false;  // chunk_ is a large chunk with room after end_
  bool out_of_memory_ = false;
  bool unused_mark_ = false;
  CachePrefetcher prefetcher_;
};

}  // namespace flowsieve
