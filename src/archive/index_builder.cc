#include "archive/index_builder.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "util/coding.h"

namespace flowsieve::archive {
namespace {

// An index key held as one number: the big-endian value of its bytes, so
// that keys sort in their byte order without a call to memcmp per comparison.
using IndexKey = unsigned __int128;

IndexKey address_key(const Address16& a) {
  return IndexKey(load_be64(a.data())) << 64 | load_be64(a.data() + 8);
}

// Appends one group of an index section to out: the key in `width` bytes in
// the section's byte order, the id count, and the ids, id_of(items[0..count)).
template <class Item, class IdOf>
void append_group(std::string& out, IndexKey key, size_t width, bool little_endian_keys,
                  const Item* items, size_t count, IdOf id_of) {
  uint8_t head[kAddrKeyWidth + kGroupIdCountSize];
  for (size_t b = 0; b < width; ++b) {
    head[b] = uint8_t(key >> (8 * (little_endian_keys ? b : width - 1 - b)));
  }
  store_le32(head + width, uint32_t(count));
  out.append(reinterpret_cast<const char*>(head), width + kGroupIdCountSize);
  size_t at = out.size();
  out.resize(at + count * kIdSize);
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data() + at);
  for (size_t k = 0; k < count; ++k) store_le64(p + k * kIdSize, id_of(items[k]));
}

// Appends a group for every run of equal keys among items sorted by key and
// id.
template <class Item, class KeyOf, class IdOf>
void append_address_groups(std::string& out, const Item* items, size_t count, KeyOf key_of,
                           IdOf id_of) {
  for (size_t i = 0; i < count;) {
    IndexKey key = key_of(items[i]);
    size_t j = i + 1;
    while (j < count && key_of(items[j]) == key) ++j;
    append_group(out, key, kAddrKeyWidth, false, &items[i], j - i, id_of);
    i = j;
  }
}

void append_count(std::string& out, size_t pairs) {
  uint8_t count[kSectionCountSize];
  store_le32(count, uint32_t(pairs));
  out.append(reinterpret_cast<const char*>(count), sizeof count);
}

using AddressPair = std::pair<IndexKey, uint64_t>;  // an address's key, a flow id

// Sorts words by their high 32 bits, keeping the order of words whose high
// halves are equal: two stable counting passes of 16 bits each.
void sort_by_high_half(std::vector<uint64_t>& words) {
  std::vector<uint64_t> sorted(words.size());
  std::vector<size_t> starts(size_t(1) << 16);
  for (int shift : {32, 48}) {
    std::fill(starts.begin(), starts.end(), 0);
    for (uint64_t w : words) ++starts[(w >> shift) & 0xffff];
    size_t sum = 0;
    for (size_t& start : starts) sum += std::exchange(start, sum);
    for (uint64_t w : words) sorted[starts[(w >> shift) & 0xffff]++] = w;
    words.swap(sorted);
  }
}

// Appends the address section: a group per address, in key order, each of
// the ids of the flows with that address, ascending. Most addresses are IPv4
// (::ffff:a.b.c.d), whose keys differ only in their last 32 bits: each of
// those becomes a 64-bit word of address and id, which a stable sort by the
// address alone puts in order several times faster than a sort of 32-byte
// pairs. Their groups come between those of the other keys below
// ::ffff:0.0.0.0 and above ::ffff:255.255.255.255.
void append_address_section(std::string& out, const std::vector<FlowEntry>& flows) {
  constexpr IndexKey kV4First = IndexKey(0xffff) << 32;
  constexpr IndexKey kV4End = IndexKey(0x10000) << 32;
  const bool ids_fit_words = flows.size() <= UINT32_MAX;  // ids run from 1 to the count
  std::vector<uint64_t> v4;
  std::vector<AddressPair> others;
  // Room for the most either can take; pages never written cost nothing.
  v4.reserve(2 * flows.size());
  others.reserve(2 * flows.size());
  auto add = [&](const Address16& address, uint64_t id) {
    IndexKey key = address_key(address);
    if (ids_fit_words && key >= kV4First && key < kV4End) {
      v4.push_back(uint64_t(key) << 32 | id);
    } else {
      others.push_back({key, id});
    }
  };
  for (const FlowEntry& e : flows) {
    add(e.src_addr, e.id);
    if (e.dst_addr != e.src_addr) add(e.dst_addr, e.id);
  }
  sort_by_high_half(v4);
  std::sort(others.begin(), others.end());

  append_count(out, v4.size() + others.size());
  size_t below = size_t(std::lower_bound(others.begin(), others.end(), AddressPair(kV4First, 0)) -
                        others.begin());
  auto pair_key = [](const AddressPair& p) { return p.first; };
  auto pair_id = [](const AddressPair& p) { return p.second; };
  append_address_groups(out, others.data(), below, pair_key, pair_id);
  append_address_groups(
      out, v4.data(), v4.size(), [](uint64_t w) { return kV4First | (w >> 32); },
      [](uint64_t w) { return w & UINT32_MAX; });
  append_address_groups(out, others.data() + below, others.size() - below, pair_key, pair_id);
}

// Appends a section whose keys are small numbers (ports, protocols): the
// ids are placed by counting rather than sorted, and since the flows come
// in id order each key's ids come out ascending. keys_of(e) gives a flow's
// one or two keys.
template <class KeysOf>
void append_counted_section(std::string& out, const std::vector<FlowEntry>& flows,
                            size_t key_count, size_t width, bool little_endian_keys,
                            KeysOf keys_of) {
  std::vector<uint32_t> start(key_count + 1, 0);
  auto for_each_pair = [&](auto&& visit) {
    for (const FlowEntry& e : flows) {
      auto [first, second] = keys_of(e);
      visit(first, e.id);
      if (second != first) visit(second, e.id);
    }
  };
  for_each_pair([&](uint32_t key, uint64_t) { ++start[key + 1]; });
  for (size_t k = 0; k < key_count; ++k) start[k + 1] += start[k];
  std::vector<uint64_t> ids(start[key_count]);
  std::vector<uint32_t> next(start.begin(), start.end() - 1);
  for_each_pair([&](uint32_t key, uint64_t id) { ids[next[key]++] = id; });
  append_count(out, ids.size());
  for (size_t k = 0; k < key_count; ++k) {
    if (start[k + 1] > start[k]) {
      append_group(out, k, width, little_endian_keys, &ids[start[k]], start[k + 1] - start[k],
                   [](uint64_t id) { return id; });
    }
  }
}

}  // namespace

std::string encode_index(const std::vector<FlowEntry>& flows) {
  assert(flows.empty() || (flows.front().id == 1 && flows.back().id == flows.size()));
  // Built in one string with room for the largest index these flows can
  // have (every key in a group of its own); pages never written cost nothing.
  std::string out(kIndexHeaderSize, '\0');
  out.reserve(kIndexHeaderSize + 3 * kSectionCountSize +
              flows.size() * (2 * (kAddrKeyWidth + kGroupIdCountSize + kIdSize) +
                              2 * (kPortKeyWidth + kGroupIdCountSize + kIdSize) +
                              (kProtoKeyWidth + kGroupIdCountSize + kIdSize)));
  // Addresses are stored in network order; ports sort by value and are
  // stored little-endian.
  append_address_section(out, flows);
  size_t addr_end = out.size();
  using KeyPair = std::pair<uint32_t, uint32_t>;
  append_counted_section(out, flows, 65536, kPortKeyWidth, true,
                         [](const FlowEntry& e) { return KeyPair(e.src_port, e.dst_port); });
  size_t port_end = out.size();
  append_counted_section(out, flows, 256, kProtoKeyWidth, false,
                         [](const FlowEntry& e) { return KeyPair(e.proto, e.proto); });

  IndexHeader header;
  header.addr_section_offset = 0;
  header.addr_section_length = uint32_t(addr_end - kIndexHeaderSize);
  header.port_section_offset = addr_end - kIndexHeaderSize;
  header.port_section_length = uint32_t(port_end - addr_end);
  header.proto_section_offset = port_end - kIndexHeaderSize;
  header.proto_section_length = uint32_t(out.size() - port_end);
  encode_index_header(header, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

}  // namespace flowsieve::archive
