/*
 * Passes packets between two threads through a ring guarded by one mutex, with a condition
 * variable for each direction and a closed flag for each side.
 */
#include "split/channel.h"

#include <algorithm>

namespace flowsieve {

bool PacketChannel::send(const RawPacket* packets, size_t count) {
  std::unique_lock lock(mutex_);
  while (count > 0) {
    not_full_.wait(lock, [&] { return receiver_closed_ || size_ < ring_.size(); });
    if (receiver_closed_) return false;
    size_t n = std::min(count, ring_.size() - size_);
    // With 8 slots, head_ 6 and size_ 1, three packets land in slots 7, 0 and 1.
    for (size_t i = 0; i < n; ++i) ring_[(head_ + size_ + i) % ring_.size()] = packets[i];
    size_ += n;
    packets += n;
    count -= n;
    not_empty_.notify_one();
  }
  return true;
}

void PacketChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_closed_ = true;
  not_empty_.notify_all();
}

size_t PacketChannel::receive(RawPacket* out, size_t max) {
  std::unique_lock lock(mutex_);
  not_empty_.wait(lock, [&] { return sender_closed_ || size_ > 0; });
  size_t n = std::min(max, size_);
  for (size_t i = 0; i < n; ++i) out[i] = ring_[(head_ + i) % ring_.size()];
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
  if (n > 0) not_full_.notify_one();
  return n;
}

void PacketChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  // Discards what is queued; a waiting send wakes, sees the flag and returns false.
  size_ = 0;
  not_full_.notify_all();
}

}  // namespace flowsieve
