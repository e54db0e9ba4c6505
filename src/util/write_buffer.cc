#include "util/write_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/os.h"

namespace flowsieve {
namespace {

// The first allocation; it doubles from there as the buffer fills.
constexpr size_t kInitialAllocation = 16 << 10;

}  // namespace

Status WriteBuffer::flush(int fd) {
  int err = write_all(fd, Slice(data_.get(), used_), run_);
  // After a failure the file's end is unknown; nothing relies on the
  // position then.
  advance(buffered());
  used_ = 0;
  run_ = {};
  update_copy_end();
  if (err) return os_error(ErrorKind::kRuntime, err);
  return {};
}

void WriteBuffer::release() {
  data_.reset();
  used_ = allocated_ = 0;
  run_ = {};
  update_copy_end();
}

void WriteBuffer::update_copy_end() {
  copy_end_ = block_ != 0 ? std::min(allocated_, block_ - block_offset_) : allocated_;
}

void WriteBuffer::advance(uint64_t written) {
  if (block_ != 0) block_offset_ = uint32_t((block_offset_ + written) & (block_ - 1));
}

Status WriteBuffer::write_through(int fd, Slice bytes) {
  int err = write_all(fd, bytes);
  advance(bytes.size());
  update_copy_end();
  if (err) return os_error(ErrorKind::kRuntime, err);
  return {};
}

Result<bool> WriteBuffer::make_room(int fd, Slice piece) {
  if (buffered() <= capacity_ && piece.size() <= capacity_ - buffered()) return true;
  if (Status s = flush(fd); !s) return std::unexpected(s.error());
  if (piece.size() < capacity_) return true;
  if (Status s = write_through(fd, piece); !s) return std::unexpected(s.error());
  return false;
}

Status WriteBuffer::append_elsewhere(int fd, Slice piece) {
  if (piece.empty()) return {};
  return block_ != 0 ? add_in_blocks(fd, piece, /*stable=*/false) : add(fd, piece, false);
}

Status WriteBuffer::append_stable(int fd, Slice piece) {
  if (piece.empty()) return {};
  return block_ != 0 ? add_in_blocks(fd, piece, /*stable=*/true) : add(fd, piece, true);
}

Status WriteBuffer::add_in_blocks(int fd, Slice piece, bool stable) {
  while (!piece.empty()) {
    // The block is a power of two: the offset into it is a mask away.
    uint64_t into_block = (block_offset_ + buffered()) & (block_ - 1);
    // append() may have filled the buffer up to a boundary: out it goes.
    if (buffered() > 0 && into_block == 0) {
      if (Status s = flush(fd); !s) return s;
    }
    uint64_t to_boundary = block_ - into_block;
    if (piece.size() < to_boundary) return add(fd, piece, stable);
    if (Status s = add(fd, piece.sub(0, to_boundary), stable); !s) return s;
    if (Status s = flush(fd); !s) return s;
    piece = piece.from(to_boundary);
  }
  return {};
}

Status WriteBuffer::add(int fd, Slice piece, bool stable) {
  if (stable) {
    // A piece that extends the run joins it without copying. A run behind
    // copied bytes shares the capacity with them; a run alone takes no
    // buffer memory and may grow to kMaxRunBytes.
    uint64_t run_limit =
        used_ == 0 ? std::max<uint64_t>(capacity_, kMaxRunBytes) : uint64_t(capacity_ - used_);
    if (capacity_ > 0 && !run_.empty() && run_.end() == piece.begin() &&
        run_.size() + piece.size() <= run_limit) {
      run_ = Slice(run_.data(), run_.size() + piece.size());
      return {};
    }
  }
  Result<bool> room = make_room(fd, piece);
  if (!room) return std::unexpected(room.error());
  if (!*room) return {};
  if (stable && buffered() == 0) {
    run_ = piece;
  } else {
    // The run goes first. Stable pieces that do not follow each other start
    // a run only in an empty buffer, so that few are copied late, when their
    // bytes have left the cache.
    copy_in(std::exchange(run_, Slice()));
    copy_in(piece);
  }
  return {};
}

void WriteBuffer::copy_in(Slice piece) {
  if (piece.empty()) return;
  size_t needed = used_ + piece.size();
  if (needed > allocated_) {
    size_t grown = std::max<size_t>(size_t(allocated_) * 2, kInitialAllocation);
    while (grown < needed) grown *= 2;
    grown = std::min<size_t>(grown, capacity_);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
    if (used_) std::memcpy(bigger.get(), data_.get(), used_);
    data_ = std::move(bigger);
    allocated_ = uint32_t(grown);
    update_copy_end();
  }
  std::memcpy(data_.get() + used_, piece.data(), piece.size());
  used_ += uint32_t(piece.size());
}

}  // namespace flowsieve
