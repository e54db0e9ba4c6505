#include "util/write_buffer.h"

#include <algorithm>
#include <cstring>

#include "util/os.h"

namespace flowsieve {
namespace {

// The first allocation; it doubles from there as the buffer fills.
constexpr size_t kInitialAllocation = 16 << 10;

}  // namespace

Status WriteBuffer::flush(int fd) {
  if (used_ == 0) return {};
  int err = write_all(fd, Slice(data_.get(), used_));
  used_ = 0;
  if (err) return os_error(ErrorKind::kRuntime, err);
  return {};
}

void WriteBuffer::release() {
  data_.reset();
  used_ = allocated_ = 0;
}

Status WriteBuffer::append(int fd, Slice piece) {
  if (piece.empty()) return {};
  if (piece.size() > capacity_ - used_) {
    if (Status s = flush(fd); !s) return s;
    if (piece.size() >= capacity_) {
      if (int err = write_all(fd, piece)) return os_error(ErrorKind::kRuntime, err);
      return {};
    }
  }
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
  return {};
}

}  // namespace flowsieve
