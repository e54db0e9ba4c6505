// What is known of every group, by group number: its key, and for consumers
// that ask, its first packet's addresses. The grouping thread appends a value
// as it numbers a new group; the consumer looks up the values of groups it
// meets first. Values never move once stored: storage grows by adding blocks,
// each twice as large as the one before. So the consumer may read the value
// of any group it has received a packet of (the channel's lock orders the
// write before the read) while the grouping thread goes on appending.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>

#include "flow/strategy.h"
#include "packet/packet.h"

namespace flowsieve {

template <class T>
class GroupTable {
 public:
  // Makes room for the values of groups below `groups`, so that storing them
  // cannot fail. Throws std::bad_alloc, leaving the stored values as they were.
  void reserve(uint64_t groups) {
    if (groups == 0) return;
    size_t last = locate(uint32_t(std::min<uint64_t>(groups - 1, UINT32_MAX))).first;
    for (size_t b = 0; b <= last; ++b) {
      if (!blocks_[b]) blocks_[b].reset(new T[kFirstBlockValues << b]);
    }
  }

  // Stores the value of the next group (0, 1, 2, ...); reserve() has made room.
  void append(const T& value) {
    auto [block, offset] = locate(size_);
    blocks_[block][offset] = value;
    ++size_;
  }

  const T& operator[](uint32_t group) const {
    auto [block, offset] = locate(group);
    return blocks_[block][offset];
  }

 private:
  static constexpr size_t kFirstBlockValues = 1024;
  // Blocks of 1024, 2048, 4096, ... values: 23 of them hold every uint32_t group.
  static constexpr size_t kBlocks = 23;

  // Block b starts at group kFirstBlockValues * (2^b - 1).
  static std::pair<size_t, size_t> locate(uint32_t group) {
    size_t block = size_t(std::bit_width(group / kFirstBlockValues + 1)) - 1;
    return {block, group - kFirstBlockValues * ((size_t(1) << block) - 1)};
  }

  std::array<std::unique_ptr<T[]>, kBlocks> blocks_;
  uint32_t size_ = 0;  // the grouping thread's own count
};

using GroupKeys = GroupTable<FlowKey>;
// The IP layer of each group's first packet, if it had one.
using GroupFirstIps = GroupTable<std::optional<IpLayer>>;

}  // namespace flowsieve
