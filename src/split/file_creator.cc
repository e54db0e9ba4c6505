#include "split/file_creator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/os.h"

namespace flowsieve {

FileCreator::FileCreator(const OutputDir& dir) : dir_(dir), slots_(new Slot[kMaxPending]) {
  // Without the thread every request is refused and files are created where
  // they are needed.
  thread_.start([this] { run(); });
}

FileCreator::~FileCreator() {
  if (!thread_.running()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  requested_.notify_one();
  thread_.join();
  // Files made for requests nobody took belong to no group's output.
  for (uint64_t i = taken_; i < posted_; ++i) {
    Slot& slot = slots_[i % kMaxPending];
    int fd = slot.state.load(std::memory_order_relaxed);
    if (fd < 0) continue;
    close_fd(fd);
    dir_.remove(slot.name.c_str());
  }
}

bool FileCreator::request(std::string_view name, std::string_view final_name) {
  if (!thread_.running() || posted_ - taken_ == kMaxPending) return false;
  Slot& slot = slots_[posted_ % kMaxPending];
  // Assigned, not moved in: each slot's strings keep their capacity.
  slot.name.assign(name);
  slot.final_name.assign(final_name);
  slot.state.store(kPending, std::memory_order_relaxed);
  bool wake;
  {
    std::lock_guard lock(mutex_);
    ++posted_;
    // One wake-up per idle spell: the requests that follow it are seen by
    // the thread before it waits again.
    wake = creator_waiting_;
    creator_waiting_ = false;
  }
  if (wake) requested_.notify_one();
  return true;
}

OutputDir::NewFile FileCreator::take() {
  Slot& slot = slots_[taken_++ % kMaxPending];
  int state = slot.state.load(std::memory_order_acquire);
  if (state == kPending) {
    std::unique_lock lock(mutex_);
    taker_waiting_ = true;
    created_.wait(lock, [&] { return (state = slot.state.load(std::memory_order_acquire)) != kPending; });
    taker_waiting_ = false;
  }
  return {state, slot.stamp, slot.final_free};
}

void FileCreator::run() {
  uint64_t done = 0;
  while (true) {
    uint64_t posted;
    {
      std::unique_lock lock(mutex_);
      while (!stopping_ && posted_ == done) {
        creator_waiting_ = true;
        requested_.wait(lock);
      }
      creator_waiting_ = false;
      if (stopping_) return;
      posted = posted_;
    }
    for (; done < posted; ++done) {
      Slot& slot = slots_[done % kMaxPending];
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
      if (wake) created_.notify_one();
    }
  }
}

}  // namespace flowsieve
