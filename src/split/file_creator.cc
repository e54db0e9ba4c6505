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
  for (uint64_t i = taken_; i < posted_.load(std::memory_order_relaxed); ++i) {
    Slot& slot = slots_[i % kMaxPending];
    int fd = slot.state.load(std::memory_order_acquire);
    if (fd < 0) continue;
    close_fd(fd);
    dir_.remove(slot.name.c_str());
  }
}

bool FileCreator::request(std::string_view name, std::string_view final_name) {
  uint64_t posted = posted_.load(std::memory_order_relaxed);
  if (!worker_.running() || posted - taken_ == kMaxPending) return false;
  Slot& slot = slots_[posted % kMaxPending];
  // Assigned, not moved in: each slot's strings keep their capacity.
  slot.name.assign(name);
  slot.final_name.assign(final_name);
  slot.state.store(kPending, std::memory_order_relaxed);
  posted_.store(posted + 1, std::memory_order_release);
  worker_.wake();
  return true;
}

OutputDir::NewFile FileCreator::take() {
  assert(taken_ < posted_.load(std::memory_order_relaxed));  // a take for each request granted
  Slot& slot = slots_[taken_++ % kMaxPending];
  int state = slot.state.load(std::memory_order_acquire);
  if (state == kPending) {
    std::unique_lock lock(mutex_);
    taker_waiting_ = true;
    file_made_.wait(lock, [&] { return (state = slot.state.load(std::memory_order_acquire)) != kPending; });
    taker_waiting_ = false;
  }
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
