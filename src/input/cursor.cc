#include "input/cursor.h"

#include <algorithm>
#include <cstring>

namespace flowsieve {

InputCursor::InputCursor(std::shared_ptr<const InputBuffer> input)
    : input_(std::move(input)), stream_(input_->stream()) {
  if (!stream_) {
    Slice bytes = input_->bytes();
    region_ = pos_ = bytes.data();
    end_ = bytes.data() + bytes.size();
  }
}

const Error* InputCursor::failure() const {
  static const Error kOutOfMemory = out_of_memory();
  if (out_of_memory_) return &kOutOfMemory;
  return stream_ ? stream_->failure() : nullptr;
}

void InputCursor::switch_to(ChunkStream::Chunk* chunk, const uint8_t* begin, const uint8_t* end) {
  region_offset_ = position();
  if (chunk_) stream_->leave(chunk_);
  chunk_ = chunk;
  region_ = pos_ = begin;
  end_ = end;
  prefetcher_ = CachePrefetcher();
}

Slice InputCursor::refill(size_t n) {
  while (stream_ && !out_of_memory_ && size_t(end_ - pos_) < n) {
    ChunkStream::Chunk* next = stream_->next_chunk();
    if (!next) break;
    const size_t left = size_t(end_ - pos_);
    if (large_ && size_t(chunk_->data() + chunk_->capacity - end_) >= next->size) {
      // The record being put together goes on in the room it has.
      std::memcpy(const_cast<uint8_t*>(end_), next->data(), next->size);
      end_ += next->size;
      stream_->leave(next);
    } else if (left <= next->headroom) {
      // What is left of this chunk goes in front of the next one's bytes.
      uint8_t* begin = next->data() - left;
      if (left > 0) std::memcpy(begin, pos_, left);
      large_ = false;
      switch_to(next, begin, next->data() + next->size);
    } else {
      // A record longer than the headroom: it is gathered in a chunk of its
      // own, with room for as much again as has arrived of it (never more:
      // its length field may lie).
      ChunkStream::Chunk* large = stream_->large_chunk(2 * (left + next->size));
      if (!large) {
        out_of_memory_ = true;
        stream_->leave(next);
        break;
      }
      const size_t gathered = left + next->size;
      std::memcpy(large->data(), pos_, left);
      std::memcpy(large->data() + left, next->data(), next->size);
      stream_->leave(next);  // its bytes are copied: it goes back to the pool
      large_ = true;
      switch_to(large, large->data(), large->data() + gathered);
    }
  }
  return Slice(pos_, size_t(end_ - pos_));
}

}  // namespace flowsieve
