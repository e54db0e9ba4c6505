#include "split/file_creator.h"

#include <cassert>

#include "util/os.h"

namespace flowsieve {

FileCreator::FileCreator(const OutputDir& dir) : dir_(dir), slots_(new Slot[kMaxPending]) {
  // Without the thread every request is refused and files are created where
  // they are needed.
  worker_.start([this] { create_posted(); });
}

FileCreator::~FileCreator() {
  if (!worker_.running()) return;
  worker_.stop();
  // Files made for requests nobody took belong to no group's output.
  for (size_t i = 0; i < kMaxPending; ++i) {
    Slot& slot = slots_[i];
    if (slot.taken) continue;
    int fd = slot.state.load(std::memory_order_acquire);
    if (fd < 0) continue;
    close_fd(fd);
    dir_.remove(slot.name.c_str());
  }
}

uint64_t FileCreator::request(std::string_view name, std::string_view final_name, uint32_t owner) {
  uint64_t posted = posted_.load(std::memory_order_relaxed);
  Slot& slot = slots_[posted % kMaxPending];
  if (!worker_.running() || !slot.taken) return kRefused;
  // Assigned, not moved in: each slot's strings keep their capacity.
  slot.name.assign(name);
  slot.final_name.assign(final_name);
  slot.ticket = posted;
  slot.owner = owner;
  slot.taken = false;
  slot.state.store(kPending, std::memory_order_relaxed);
  posted_.store(posted + 1, std::memory_order_release);
  worker_.wake();
  return posted;
}

std::optional<uint32_t> FileCreator::oldest_owner() const {
  const Slot& slot = slots_[posted_.load(std::memory_order_relaxed) % kMaxPending];
  if (!worker_.running() || slot.taken) return std::nullopt;
  return slot.owner;
}

OutputDir::NewFile FileCreator::take(uint64_t ticket) {
  Slot& slot = slots_[ticket % kMaxPending];
  assert(!slot.taken && slot.ticket == ticket);  // granted, and taken once
  int state = slot.state.load(std::memory_order_acquire);
  if (state == kPending) {
    std::unique_lock lock(mutex_);
    taker_waiting_ = true;
    file_made_.wait(lock, [&] { return (state = slot.state.load(std::memory_order_acquire)) != kPending; });
    taker_waiting_ = false;
  }
  slot.taken = true;
  return {state, slot.stamp, slot.final_free};
}

void FileCreator::create_posted() {
  for (; created_ < posted_.load(std::memory_order_acquire) && !worker_.stopping(); ++created_) {
    Slot& slot = slots_[created_ % kMaxPending];
    OutputDir::NewFile file = dir_.create(slot.name.c_str(), slot.final_name.c_str());
    slot.stamp = file.stamp;
    slot.final_free = file.final_free;
    // From here on the caller may take the slot and fill it again.
    slot.state.store(file.fd >= 0 ? file.fd : kFailed, std::memory_order_release);
    // Under the lock: a caller that found the slot pending either sees it
    // done once it holds the lock, or is already waiting to be woken.
    bool wake;
    {
      std::lock_guard lock(mutex_);
      wake = taker_waiting_;
    }
    if (wake) file_made_.notify_one();
  }
}

}  // namespace flowsieve
