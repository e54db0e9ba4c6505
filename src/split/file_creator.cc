#include "split/file_creator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/os.h"

namespace flowsieve {

FileCreator::FileCreator() : slots_(new Slot[kMaxPending]) {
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
    ::unlink(slot.path.c_str());
  }
}

bool FileCreator::request(std::string_view path, std::string_view later_name) {
  if (!thread_.running() || posted_ - taken_ == kMaxPending) return false;
  Slot& slot = slots_[posted_ % kMaxPending];
  // Assigned, not moved in: each slot's strings keep their capacity.
  slot.path.assign(path);
  slot.later_name.assign(later_name);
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

int FileCreator::take() {
  Slot& slot = slots_[taken_++ % kMaxPending];
  int state;
  while ((state = slot.state.load(std::memory_order_acquire)) == kPending) {
    slot.state.wait(kPending, std::memory_order_acquire);
  }
  return state;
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
      int fd = ::open(slot.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        struct stat ignored;
        ::lstat(slot.later_name.c_str(), &ignored);
      }
      // From here on the caller may take the slot and fill it again.
      slot.state.store(fd >= 0 ? fd : kFailed, std::memory_order_release);
      slot.state.notify_one();
    }
  }
}

}  // namespace flowsieve
