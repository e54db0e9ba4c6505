// A bounded first-in-first-out queue of packets between the reading thread and
// the writing thread. Packets move in batches to keep locking off the
// per-packet path; at most `capacity` packets wait in the queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "parser/capture.h"

namespace flowsieve {

class PacketChannel {
 public:
  explicit PacketChannel(size_t capacity) : ring_(capacity) {}

  // Queues the packets, waiting while the queue is full. Returns false as soon
  // as the receiver is gone (the rest are dropped).
  bool send(const RawPacket* packets, size_t count);
  // No more packets will be sent; the receiver drains what is queued.
  void close_sender();

  // Moves up to max queued packets into out, waiting while the queue is empty.
  // Returns 0 once the sender is closed and everything has been taken.
  size_t receive(RawPacket* out, size_t max);
  // The receiver is gone: pending and later sends fail.
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::vector<RawPacket> ring_;
  size_t head_ = 0;  // next packet to receive
  size_t size_ = 0;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace flowsieve
