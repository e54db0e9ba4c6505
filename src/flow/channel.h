// A bounded first-in-first-out queue between one sending thread and one
// receiving thread. Items move in batches to keep locking off the per-packet
// path, and are copied outside the lock; at most `capacity` items wait in the
// queue. A full queue wakes its sender only once half of it is free again,
// and an empty one its receiver only once a quarter is filled (or the sender
// is done), so that the threads do not wake each other for every batch.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace flowsieve {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity)
      : ring_(capacity), wake_receiver_at_(std::max<size_t>(1, capacity / 4)) {}

  // Queues the items, waiting while they do not fit (they go in chunks of at
  // most half the capacity). Returns false when the receiver is gone.
  bool send(const T* items, size_t count) {
    const size_t chunk_limit = std::max<size_t>(1, ring_.size() / 2);
    std::unique_lock lock(mutex_);
    while (count > 0) {
      size_t chunk = std::min(count, chunk_limit);
      if (size_ + chunk > ring_.size()) {
        sender_waiting_ = true;
        not_full_.wait(lock, [&] { return receiver_closed_ || size_ + chunk <= ring_.size(); });
        sender_waiting_ = false;
      }
      if (receiver_closed_) return false;
      // The free slots from the tail on are this thread's alone: receiving
      // moves the head and the size together, which leaves the tail in place.
      size_t tail = (head_ + size_) % ring_.size();
      size_t first = std::min(chunk, ring_.size() - tail);  // up to the ring's end
      lock.unlock();
      std::copy(items, items + first, ring_.begin() + tail);
      std::copy(items + first, items + chunk, ring_.begin());
      lock.lock();
      if (receiver_closed_) return false;
      size_ += chunk;
      items += chunk;
      count -= chunk;
      // A waiting receiver is woken once a good share of the queue is filled.
      if (receiver_waiting_ && size_ >= wake_receiver_at_) not_empty_.notify_one();
    }
    return !receiver_closed_;
  }

  // No more items will be sent; the receiver drains what is queued.
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    not_empty_.notify_all();
  }

  // Moves up to max queued items into out, waiting while the queue is empty.
  // Returns 0 once the sender is closed and everything has been taken.
  size_t receive(T* out, size_t max) {
    bool unused;
    return receive_within(out, max, std::chrono::milliseconds::max(), &unused);
  }

  // receive(), waiting at most patience: *timed_out then says whether it
  // returned 0 for that reason rather than at the end.
  size_t receive_within(T* out, size_t max, std::chrono::milliseconds patience, bool* timed_out) {
    std::unique_lock lock(mutex_);
    *timed_out = !wait_for_items(lock, patience);
    if (*timed_out) return 0;
    size_t n = std::min(max, size_);
    size_t head = head_;
    size_t first = std::min(n, ring_.size() - head);  // up to the ring's end
    // The sender fills only free slots, so these stay put while unlocked.
    lock.unlock();
    std::copy(ring_.begin() + head, ring_.begin() + head + first, out);
    std::copy(ring_.begin(), ring_.begin() + (n - first), out + first);
    lock.lock();
    take(n);
    return n;
  }

  // The receiver is gone: pending and later sends fail.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    size_ = 0;
    not_full_.notify_all();
  }

 private:
  // Whether items came, or the sender closed, within patience.
  bool wait_for_items(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds patience) {
    if (size_ > 0 || sender_closed_) return true;
    receiver_waiting_ = true;
    auto ready = [&] { return sender_closed_ || size_ > 0; };
    bool came = patience == std::chrono::milliseconds::max() ? (not_empty_.wait(lock, ready), true)
                                                             : not_empty_.wait_for(lock, patience, ready);
    receiver_waiting_ = false;
    return came;
  }

  // Frees the first n items' slots; the mutex is held.
  void take(size_t n) {
    n = std::min(n, size_);  // the receiver may have been closed meanwhile
    head_ = (head_ + n) % ring_.size();
    size_ -= n;
    if (sender_waiting_ && size_ <= ring_.size() - std::max<size_t>(1, ring_.size() / 2)) {
      not_full_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::vector<T> ring_;
  const size_t wake_receiver_at_;
  size_t head_ = 0;  // next item to receive
  size_t size_ = 0;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  bool sender_waiting_ = false;
  bool receiver_waiting_ = false;
};

}  // namespace flowsieve
