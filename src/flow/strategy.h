// Split strategies and the group keys they give a packet.
//
// A key is kept in a fixed-size binary form for hashing and comparison; its
// text (the visible group name, used for file names) is built only when a
// group is first seen. Two binary keys are equal exactly when their texts are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "packet/packet.h"
#include "util/coding.h"
#include "util/error.h"

namespace flowsieve {

enum class SplitStrategy : uint8_t {
  kSession = 0,
  kFlow = 1,
  kHost = 2,
  kHostPair = 3,
  kMac = 4,
  kBssid = 5,
  kNoSplit = 6,
};

// Recognises a strategy name in any letter case; fails with ValueError
// "Unknown strategy: {name as passed}".
Result<SplitStrategy> parse_strategy(std::string_view name);

// "session, flow, host, hostpair, mac, bssid, nosplit".
std::string strategy_names();

enum class KeyKind : uint8_t {
  kPlaceholder,  // the packet lacks what the strategy needs ("no_session", ...)
  kEndpoints,    // protocol, two addresses, two ports (session, flow)
  kAddress,      // one address (host)
  kAddressPair,  // two addresses (hostpair)
  kMac,          // one MAC address (mac, bssid)
  kAll,          // nosplit
};

// The binary form of a group key. All bytes are defined (no padding), so keys
// compare and hash as plain bytes.
struct FlowKey {
  KeyKind kind = KeyKind::kAll;
  SplitStrategy strategy = SplitStrategy::kNoSplit;
  IpFamily family = IpFamily::kV4;
  uint8_t proto = 0;
  uint16_t port_a = 0;
  uint16_t port_b = 0;
  std::array<uint8_t, 16> addr_a{};  // a MAC address uses the first 6 bytes
  std::array<uint8_t, 16> addr_b{};

  // Sets the fields before the addresses with one 8-byte store (in the
  // little-endian order that coding.h requires). A key is hashed (read back
  // as words) right after it is made, and a word loaded over several
  // narrower stores has to wait until they all reach the cache.
  void set_header(KeyKind k, SplitStrategy s, IpFamily f, uint8_t pr, uint16_t pa, uint16_t pb) {
    uint64_t word = uint64_t(k) | uint64_t(s) << 8 | uint64_t(f) << 16 | uint64_t(pr) << 24 |
                    uint64_t(pa) << 32 | uint64_t(pb) << 48;
    std::memcpy(this, &word, sizeof word);
  }

  // Compared as five words: cheaper than a call to memcmp on the hot path.
  friend bool operator==(const FlowKey& a, const FlowKey& b) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&a);
    const uint8_t* q = reinterpret_cast<const uint8_t*>(&b);
    uint64_t diff = 0;
    for (size_t i = 0; i < kWords; ++i) diff |= load_le64(p + 8 * i) ^ load_le64(q + 8 * i);
    return diff == 0;
  }

  static constexpr size_t kWords = 5;
};
static_assert(sizeof(FlowKey) == 8 * FlowKey::kWords, "FlowKey must have no padding");
static_assert(offsetof(FlowKey, port_b) == 6 && offsetof(FlowKey, addr_a) == 8);

inline uint64_t hash_key(const FlowKey& key) {
  constexpr uint64_t kMultiplier = 0xBF58476D1CE4E5B9ull;
  auto step = [](uint64_t h, uint64_t word) {
    h = (h ^ word) * kMultiplier;
    return h ^ (h >> 31);
  };
  // Two independent chains (even and odd words) so that their multiplications
  // overlap, then one step that mixes both.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&key);
  uint64_t even = 0x9E3779B97F4A7C15ull;
  uint64_t odd = 0xD6E8FEB86659FD93ull;
  for (size_t i = 0; i + 1 < FlowKey::kWords; i += 2) {
    even = step(even, load_le64(p + 8 * i));
    odd = step(odd, load_le64(p + 8 * i + 8));
  }
  if constexpr (FlowKey::kWords % 2) even = step(even, load_le64(p + 8 * (FlowKey::kWords - 1)));
  return step(even, odd);
}

// A key with its hash, computed once for both the prefetch of its place in
// a map and the lookup.
struct HashedKey {
  FlowKey key;
  uint64_t hash = 0;
};

// A packet's ordered list of one or two distinct keys.
struct FlowKeys {
  std::array<FlowKey, 2> keys;
  uint8_t count = 0;

  const FlowKey* begin() const { return keys.data(); }
  const FlowKey* end() const { return keys.data() + count; }
};

// Fills *out with the keys of a packet under strategy. Pure: depends on
// nothing else. Filled in place, since it runs for every packet.
void flow_keys(SplitStrategy strategy, const PacketInfo& info, FlowKeys* out);

// The key's text, for example "6_10.0.0.5_192.168.1.10_443_999".
std::string key_text(const FlowKey& key);

}  // namespace flowsieve
