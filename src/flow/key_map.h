// An open-addressing hash map from flow keys to dense group numbers: the
// per-packet lookup that numbers the groups of a split or an archive. Keys
// live in the slots, so a lookup usually costs one cache line.
#pragma once

#include <cstdint>

#include "flow/strategy.h"
#include "util/large_array.h"

namespace flowsieve {

class FlowKeyMap {
 public:
  static constexpr uint32_t kNoValue = UINT32_MAX;

  FlowKeyMap() { rehash(kInitialCapacity); }

  // The value stored for key; when key is new, stores value_if_new for it
  // first and sets *inserted. Throws std::bad_alloc when the map has to grow
  // and cannot; the key is then not stored, so a later call may store it.
  uint32_t find_or_insert(const HashedKey& hashed, uint32_t value_if_new, bool* inserted) {
    const FlowKey& key = hashed.key;
    const uint64_t hash = hashed.hash;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.value == kNoValue) {
        // Grown before the key goes in, never after: a failure must not
        // leave a key stored that the caller was never told about.
        if ((size_ + 1) * 10 > (mask_ + 1) * 7) {
          rehash((mask_ + 1) * 2);
          return find_or_insert(hashed, value_if_new, inserted);
        }
        // The new key takes the slot where its lookup begins, and the keys
        // from there to this free slot move one along. The flows a capture
        // is in the middle of are the ones that began last, and most packets
        // look them up: this way their keys sit where a lookup finds them
        // first, and the keys that have waited longest drift further. (Keys
        // stored in order of arrival put the busiest ones furthest out.)
        // Moving a key one along keeps it reachable: no slot between its
        // start and its new place is free.
        const size_t start = hash & mask_;
        for (size_t j = i; j != start; j = (j - 1) & mask_) slots_[j] = slots_[(j - 1) & mask_];
        Slot& fresh = slots_[start];
        *inserted = true;
        fresh.key = key;
        fresh.hash = uint32_t(hash);
        fresh.value = value_if_new;
        ++size_;
        return value_if_new;
      }
      if (s.hash == uint32_t(hash) && s.key == key) {
        *inserted = false;
        return s.value;
      }
    }
  }

  size_t size() const { return size_; }

  // Starts loading the slot where a lookup of this key begins, so that a
  // batch of lookups overlaps its cache misses. Slots are not line-aligned:
  // the slot's last byte (its value, checked first) may lie on the next line.
  void prefetch(const HashedKey& hashed) const {
    const Slot* slot = &slots_[hashed.hash & mask_];
    __builtin_prefetch(slot);
    __builtin_prefetch(reinterpret_cast<const uint8_t*>(slot + 1) - 1);
  }

 private:
  static constexpr size_t kInitialCapacity = 1024;

  struct Slot {
    FlowKey key;
    uint32_t hash;
    uint32_t value = kNoValue;
  };

  // A failed allocation leaves the map as it was.
  void rehash(size_t capacity) {
    LargeArray<Slot> fresh(capacity);
    LargeArray<Slot> old = std::move(slots_);
    size_t old_capacity = old.empty() ? 0 : mask_ + 1;
    slots_ = std::move(fresh);
    mask_ = capacity - 1;
    for (size_t j = 0; j < old_capacity; ++j) {
      if (old[j].value == kNoValue) continue;
      size_t i = hash_key(old[j].key) & mask_;
      while (slots_[i].value != kNoValue) i = (i + 1) & mask_;
      slots_[i] = old[j];
    }
  }

  LargeArray<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace flowsieve
