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
  used_ = 0;
  run_ = {};
  if (err) return os_error(ErrorKind::kRuntime, err);
  return {};
}

void WriteBuffer::release() {
  data_.reset();
  used_ = allocated_ = 0;
  run_ = {};
}

Result<bool> WriteBuffer::make_room(int fd, Slice piece) {
  if (buffered() <= capacity_ && piece.size() <= capacity_ - buffered()) return true;
  if (Status s = flush(fd); !s) return std::unexpected(s.error());
  if (piece.size() < capacity_) return true;
  if (int err = write_all(fd, piece)) return os_error(ErrorKind::kRuntime, err);
  return false;
}

Status WriteBuffer::append_elsewhere(int fd, Slice piece) {
  if (piece.empty()) return {};
  Result<bool> room = make_room(fd, piece);
  if (!room) return std::unexpected(room.error());
  if (*room) {
    copy_in(std::exchange(run_, Slice()));  // the run goes first
    copy_in(piece);
  }
  return {};
}

Status WriteBuffer::append_stable(int fd, Slice piece) {
  if (piece.empty()) return {};
  // A piece that extends the run joins it without copying. A run behind
  // copied bytes shares the capacity with them; a run alone takes no buffer
  // memory and may grow to kMaxRunBytes.
  uint64_t run_limit = used_ == 0 ? std::max<uint64_t>(capacity_, kMaxRunBytes) : capacity_ - used_;
  if (capacity_ > 0 && !run_.empty() && run_.end() == piece.begin() &&
      run_.size() + piece.size() <= run_limit) {
    run_ = Slice(run_.data(), run_.size() + piece.size());
    return {};
  }
  Result<bool> room = make_room(fd, piece);
  if (!room) return std::unexpected(room.error());
  if (!*room) return {};
  if (buffered() == 0) {
    run_ = piece;
  } else {
    // Pieces that do not follow each other start a run only in an empty
    // buffer, so that few are copied late, when their bytes have left the
    // cache.
    copy_in(std::exchange(run_, Slice()));
    copy_in(piece);
  }
  return {};
}

void WriteBuffer::copy_in(Slice piece) {
  if (piece.empty()) return;
  size_t needed = used_ + piece.size();
  if (needed > allocated_) {
    size_t grown = std::max(allocated_ * 2, kInitialAllocation);
    while (grown < needed) grown *= 2;
    grown = size_t(std::min<uint64_t>(grown, capacity_));
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
    if (used_) std::memcpy(bigger.get(), data_.get(), used_);
    data_ = std::move(bigger);
    allocated_ = grown;
  }
  std::memcpy(data_.get() + used_, piece.data(), piece.size());
  used_ += piece.size();
}

}  // namespace flowsieve
