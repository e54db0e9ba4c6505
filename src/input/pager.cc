#include "input/pager.h"

#include <algorithm>

namespace flowsieve {

InputPager::InputPager(std::shared_ptr<const InputBuffer> input)
    : input_holder_(std::move(input)), input_(*input_holder_) {}

void InputPager::start() {
  if (input_.mapped()) worker_.start([this] { page(); });
}

void InputPager::read_to(uint64_t offset) {
  read_to_.store(offset, std::memory_order_release);
  if (offset < next_wake_) return;
  next_wake_ = offset + kStep;
  if (worker_.running()) {
    worker_.wake();
  } else {
    unmap_consumed();
  }
}

void InputPager::consumed_before(uint64_t offset) {
  consumed_before_.store(offset, std::memory_order_release);
  if (offset >= input_.bytes().size() && worker_.running()) worker_.wake();
}

void InputPager::unmap_consumed() {
  uint64_t consumed = consumed_before_.load(std::memory_order_acquire);
  const uint64_t size = input_.bytes().size();
  if (consumed >= size && unmapped_before_ < size) {
    unmapped_before_ = size;
    input_.unmap_before(size);
    return;
  }
  if (consumed < unmapped_before_ + kKeptBehind + kStep) return;
  unmapped_before_ = consumed - kKeptBehind;
  input_.unmap_before(unmapped_before_);
}

// A fetch goes first, since it does not wait. A step that cannot be mapped
// ends the mapping ahead: the reading thread's faults do it, and see
// whatever went wrong.
void InputPager::page() {
  const uint64_t size = input_.bytes().size();
  for (bool busy = true; busy && !worker_.stopping();) {
    uint64_t read_to = read_to_.load(std::memory_order_acquire);
    uint64_t fetch_to = std::min(read_to + kDiskReadAhead, size);
    uint64_t map_to = std::min(read_to + kMappedAhead, size);
    busy = false;
    if (fetched_before_ < fetch_to) {
      uint64_t end = std::min(fetch_to, fetched_before_ + kStep);
      input_.fetch(fetched_before_, end);
      fetched_before_ = end;
      busy = true;
    }
    if (mapping_ && mapped_before_ < map_to) {
      uint64_t end = std::min(map_to, mapped_before_ + kStep);
      mapping_ = input_.map_pages(mapped_before_, end);
      mapped_before_ = end;
      busy = true;
    }
  }
  unmap_consumed();
  // Nothing is left to read ahead or to let go of.
  if (unmapped_before_ >= size) worker_.end_after_this_call();
}

}  // namespace flowsieve
