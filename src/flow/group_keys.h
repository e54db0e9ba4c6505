// The key of every group, by group number. The reading thread appends a key
// as it numbers a new group; the consumer looks up the keys of groups it
// meets first. Keys never move once stored: storage grows by adding blocks,
// each twice as large as the one before. So the consumer may read the key of
// any group it has received a packet of (the channel's lock orders the write
// before the read) while the reading thread goes on appending.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>

#include "flow/strategy.h"

namespace flowsieve {

class GroupKeys {
 public:
  // Makes room for the keys of groups below `groups`, so that storing them
  // cannot fail. Throws std::bad_alloc, leaving the stored keys as they were.
  void reserve(uint64_t groups) {
    if (groups == 0) return;
    size_t last = locate(uint32_t(std::min<uint64_t>(groups - 1, UINT32_MAX))).first;
    for (size_t b = 0; b <= last; ++b) {
      if (!blocks_[b]) blocks_[b].reset(new FlowKey[kFirstBlockKeys << b]);
    }
  }

  // Stores the key of the next group (0, 1, 2, ...); reserve() has made room.
  void append(const FlowKey& key) {
    auto [block, offset] = locate(size_);
    blocks_[block][offset] = key;
    ++size_;
  }

  const FlowKey& operator[](uint32_t group) const {
    auto [block, offset] = locate(group);
    return blocks_[block][offset];
  }

 private:
  static constexpr size_t kFirstBlockKeys = 1024;
  // Blocks of 1024, 2048, 4096, ... keys: 23 of them hold every uint32_t group.
  static constexpr size_t kBlocks = 23;

  // Block b starts at group kFirstBlockKeys * (2^b - 1).
  static std::pair<size_t, size_t> locate(uint32_t group) {
    size_t block = size_t(std::bit_width(group / kFirstBlockKeys + 1)) - 1;
    return {block, group - kFirstBlockKeys * ((size_t(1) << block) - 1)};
  }

  std::array<std::unique_ptr<FlowKey[]>, kBlocks> blocks_;
  uint32_t size_ = 0;  // the reading thread's own count
};

}  // namespace flowsieve
