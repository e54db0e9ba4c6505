// The archive reader, its queries, packet reading and the pcap export, fed
// arbitrary bytes as an archive file.
//
// The bytes go to an in-memory file that the reader opens by path. Next to
// every operation runs a plain reading of the same bytes, written straight
// from the file layout (linear index walk, linear id search, byte-by-byte
// offset decoding), and the two must agree exactly: the reader's faster
// paths (group tables, binary search, ids as positions) must never change an
// answer, whatever the file holds.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/query.h"
#include "archive/reader.h"
#include "check.h"
#include "util/coding.h"

using namespace flowsieve;
using namespace flowsieve::archive;

namespace {

// The in-memory file every input is written to, and its path.
struct MemFile {
  int fd = -1;
  std::string path;
  MemFile() {
    // The file lives in memory and is reached through the descriptor, so feeding an input leaves
    // nothing on disk to clean up.
    fd = memfd_create("fuzz_archive", MFD_CLOEXEC);
    if (fd < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    // Opening this path reaches the same memory file by name, which lets ArchiveReader::open take
    // its ordinary path argument. It relies on /proc being mounted and on fd staying open.
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  void write(const uint8_t* data, size_t size) {
    // Shrinking to zero first drops the previous input's bytes, so a 200-byte input after a
    // 500-byte one leaves exactly 200 bytes and no old tail.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, off_t(size)) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
      ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
      // A return of zero also aborts, since done would not advance and the loop could repeat
      // forever.
      if (n <= 0) std::abort();
      done += size_t(n);
    }
  }
};

// Tells whether length bytes from start lie within size. Subtracting instead of adding keeps huge
// values from wrapping: with size 100, start 90 and length 20 the test is 20 <= 10, which fails,
// and a start near 2^64 already fails the first half.
bool fits(uint64_t start, uint64_t length, uint64_t size) {
  return start <= size && length <= size - start;
}

// --- plain readings -------------------------------------------------------

struct PlainOffsets {
  // Set when the list's own range leaves the file. An empty positions with failed unset is a
  // successful answer, and check_flow treats the two differently.
  bool failed = false;
  std::vector<uint64_t> positions;
};

// Decodes a list as one absolute 8-byte position followed by variable-length deltas, each added to
// the running position. A first position of 100 followed by the bytes AC 02 (44 + 2 * 128 = 300)
// gives 100 and 400.
PlainOffsets plain_offsets(const uint8_t* file, uint64_t size, const FlowEntry& e) {
  PlainOffsets out;
  // Tested before the packet count, so a flow with zero packets but an out-of-range list still
  // counts as failed.
  if (!fits(e.offset_list_pos, e.offset_list_len, size)) {
    out.failed = true;
    return out;
  }
  if (e.packet_count == 0 || e.offset_list_len < 8) return out;
  const uint8_t* list = file + e.offset_list_pos;
  uint64_t position = load_le64(list);
  out.positions.push_back(position);
  uint64_t k = 8;
  // Whichever runs out first ends the list: the flow's packet count or the bytes of the list.
  while (out.positions.size() < e.packet_count && k < e.offset_list_len) {
    uint64_t value = 0;
    bool done = false;
    for (uint64_t i = 0; i < 10 && k + i < e.offset_list_len; ++i) {
      uint8_t b = list[k + i];
      // The tenth byte is shifted by 63, which leaves room for a single bit. A value of 2 or more,
      // including a set continuation bit, would not fit in 64 bits, so the delta is rejected.
      if (i == 9 && b >= 2) break;
      value |= uint64_t(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) {
        done = true;
        break;
      }
    }
    // A truncated or oversized delta ends the list quietly; the positions decoded so far remain
    // the answer.
    if (!done) break;
    position += value;
    out.positions.push_back(position);
    // The step is the length of the shortest encoding of value, not the number of bytes read. For
    // 300 both are 2, but the bytes 80 00 decode to 0 and move k by 1, so the next delta starts at
    // the 00.
    uint64_t groups = 1;
    for (uint64_t v = value; v >= 128; v >>= 7) ++groups;
    k += groups;
  }
  return out;
}

// Positions of the records that fit in the file, with their lengths.
std::vector<std::pair<uint64_t, uint32_t>> plain_records(const uint8_t* file, uint64_t size,
                                                         const std::vector<uint64_t>& positions) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  uint64_t previous_end = 0;
  for (uint64_t p : positions) {
    // A position inside the last accepted record is skipped without ending the walk. If a record
    // at 100 holds 50 data bytes, previous_end is 166, so 120 is dropped and 166 is accepted. The
    // accepted records are therefore ascending and disjoint, which check_flow relies on.
    if (p < previous_end || !fits(p, 16, size)) continue;
    uint32_t k = load_le32(file + p + 8);
    // The check above has shown that p + 16 is at most size, so this sum cannot wrap.
    if (!fits(p + 16, k, size)) continue;
    out.emplace_back(p, k);
    previous_end = p + 16 + k;
  }
  return out;
}

// The ids an index section gives for key, walking groups in stored order.
std::vector<uint64_t> plain_index_lookup(const std::string& index, uint64_t o, uint32_t length,
                                         size_t width, const uint8_t* key) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(index.data());
  // Section offsets count from the end of the 36-byte index header. The first range test must come
  // before the second, because it proves that 36 + o does not wrap. The 4 bytes are the group
  // count read below.
  if (length < 4 || !fits(36, o, index.size()) || !fits(36 + o, length, index.size())) return {};
  uint64_t end = 36 + o + length;
  uint64_t pos = 36 + o;
  uint32_t n = load_le32(b + pos);
  pos += 4;
  for (; n > 0; --n) {
    // The group count comes from the input and may be huge, but each group takes at least width +
    // 4 bytes, so this bound ends the walk within the section.
    if (pos + width + 4 > end) return {};
    uint32_t m = load_le32(b + pos + width);
    // A group is its key, a 32-bit id count and that many 64-bit ids: width 16 with 3 ids takes 16
    // + 4 + 24 = 44 bytes. The widening to 64 bits keeps 8 * m from overflowing.
    uint64_t next = pos + width + 4 + 8 * uint64_t(m);
    if (next > end) return {};
    // The first group with the key decides the answer; a later group repeating it is not looked
    // at.
    if (std::memcmp(b + pos, key, width) == 0) {
      std::vector<uint64_t> ids;
      for (uint32_t i = 0; i < m; ++i) ids.push_back(load_le64(b + pos + width + 4 + 8 * i));
      return ids;
    }
    pos = next;
  }
  return {};
}

// Group keys of a section in stored order (at most limit of them), to query.
std::vector<std::string> plain_group_keys(const std::string& index, uint64_t o, uint32_t length,
                                          size_t width, size_t limit) {
  std::vector<std::string> keys;
  if (length < 4 || !fits(36, o, index.size()) || !fits(36 + o, length, index.size())) return keys;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(index.data());
  uint64_t end = 36 + o + length;
  uint64_t pos = 36 + o;
  uint32_t n = load_le32(b + pos);
  pos += 4;
  for (; n > 0 && keys.size() < limit; --n) {
    // Damage ends the collection but keeps the keys found before it, whereas plain_index_lookup
    // answers such damage with no ids.
    if (pos + width + 4 > end) break;
    uint64_t next = pos + width + 4 + 8 * uint64_t(load_le32(b + pos + width));
    if (next > end) break;
    keys.emplace_back(reinterpret_cast<const char*>(b + pos), width);
    pos = next;
  }
  return keys;
}

// With duplicate ids the first entry in table order wins. The result points into flows, so callers
// can compare entries by address.
const FlowEntry* plain_find_id(const std::vector<FlowEntry>& flows, uint64_t id) {
  for (const FlowEntry& e : flows) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

enum Section { kAddr, kPort, kProto };

std::vector<const FlowEntry*> plain_query(const ArchiveReader& reader, Section section,
                                          const uint8_t* key) {
  const std::vector<FlowEntry>& flows = reader.flows();
  std::vector<uint64_t> ids;
  // When an index is present its groups alone give the ids, even if they disagree with the flow
  // table; the scan below runs only without one.
  if (const auto& index = reader.index()) {
    const IndexHeader& h = index->header;
    switch (section) {
      case kAddr:
        ids = plain_index_lookup(index->bytes, h.addr_section_offset, h.addr_section_length, 16, key);
        break;
      case kPort:
        ids = plain_index_lookup(index->bytes, h.port_section_offset, h.port_section_length, 2, key);
        break;
      case kProto:
        ids = plain_index_lookup(index->bytes, h.proto_section_offset, h.proto_section_length, 1, key);
        break;
    }
  } else {
    for (const FlowEntry& e : flows) {
      bool hit = false;
      switch (section) {
        case kAddr:
          // Either endpoint is enough, and a flow with the same address at both ends is still
          // listed once.
          hit = std::memcmp(e.src_addr.data(), key, 16) == 0 || std::memcmp(e.dst_addr.data(), key, 16) == 0;
          break;
        case kPort:
          hit = e.src_port == load_le16(key) || e.dst_port == load_le16(key);
          break;
        case kProto:
          hit = e.proto == key[0];
          break;
      }
      if (hit) ids.push_back(e.id);
    }
  }
  std::vector<const FlowEntry*> out;
  for (uint64_t id : ids) {
    // Ids without a flow are dropped, while repeats stay. If two scanned flows share id 7 and both
    // match, the first of them appears twice.
    if (const FlowEntry* e = plain_find_id(flows, id)) out.push_back(e);
  }
  return out;
}

// --- checks ----------------------------------------------------------------

bool same_entry(const FlowEntry& a, const FlowEntry& b) {
  return a.id == b.id && a.proto == b.proto && a.src_addr == b.src_addr && a.dst_addr == b.dst_addr &&
         a.src_port == b.src_port && a.dst_port == b.dst_port &&
         a.offset_list_pos == b.offset_list_pos && a.offset_list_len == b.offset_list_len &&
         a.packet_count == b.packet_count && a.start_ts == b.start_ts && a.end_ts == b.end_ts &&
         a.total_bytes == b.total_bytes;
}

void check_query(const ArchiveReader& reader, Section section, const uint8_t* key) {
  std::vector<const FlowEntry*> got;
  switch (section) {
    case kAddr: {
      Address16 a;
      std::memcpy(a.data(), key, 16);
      got = find_by_address(reader, a);
      break;
    }
    case kPort:
      got = find_by_port(reader, load_le16(key));
      break;
    case kProto:
      got = find_by_protocol(reader, key[0]);
      break;
  }
  const std::vector<FlowEntry>& flows = reader.flows();
  for (const FlowEntry* e : got) {
    // Results must be pointers into the reader's own table, not copies. This also rules out null
    // before the comparison below.
    FUZZ_CHECK(e >= flows.data() && e < flows.data() + flows.size());
  }
  // Compares pointers in sequence, so order and repeats must agree as well as the set of flows.
  FUZZ_CHECK(got == plain_query(reader, section, key));
}

// Checks one flow. Its export draws on budget, shared by all flows of the
// archive as in pipe_archive; *exported counts the record bytes of the
// exports that succeeded, which never exceed the file.
void check_flow(const ArchiveReader& reader, const FlowEntry& e, ExportBudget* budget,
                uint64_t* exported) {
  const Slice file = reader.bytes();
  PlainOffsets plain = plain_offsets(file.data(), file.size(), e);
  Result<std::vector<uint64_t>> offsets = reader.read_offsets(e);
  Result<std::vector<StoredPacket>> packets = read_packets(reader, e);
  Result<std::string> pcap = flow_pcap(reader, e, budget);
  if (plain.failed) {
    FUZZ_CHECK(!offsets && offsets.error().message == "Offset list extends beyond file");
    FUZZ_CHECK(!packets && packets.error().message == "Offset list extends beyond file");
    FUZZ_CHECK(!pcap && pcap.error().message == "Offset list extends beyond file");
    return;
  }
  FUZZ_CHECK(offsets && packets);
  FUZZ_CHECK(offsets->size() <= e.packet_count);
  FUZZ_CHECK(*offsets == plain.positions);

  std::vector<std::pair<uint64_t, uint32_t>> records =
      plain_records(file.data(), file.size(), plain.positions);
  FUZZ_CHECK(packets->size() == records.size());
  uint64_t bytes = 0;
  for (auto [p, k] : records) bytes += 16 + uint64_t(k);
  // Holds because plain_records returns disjoint records that lie inside the file.
  FUZZ_CHECK(bytes <= file.size());  // one flow never holds more than the file
  std::string expected;
  uint8_t header[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0};
  // The initialiser leaves the last four header bytes zero; the archive's link type goes there.
  store_le32(header + 20, reader.link_type());
  expected.append(reinterpret_cast<const char*>(header), sizeof header);
  for (size_t i = 0; i < records.size(); ++i) {
    auto [p, k] = records[i];
    const StoredPacket& s = (*packets)[i];
    FUZZ_CHECK(s.ts_sec == load_le32(file.data() + p));
    FUZZ_CHECK(s.ts_usec == load_le32(file.data() + p + 4));
    FUZZ_CHECK(s.orig_len == load_le32(file.data() + p + 12));
    // The packet must be a view of the reader's bytes at the exact record position; an equal copy
    // elsewhere fails.
    FUZZ_CHECK(s.data.data() == file.data() + p + 16 && s.data.size() == k);
    expected.append(reinterpret_cast<const char*>(file.data() + p), 16 + size_t(k));
  }
  // Each flow fits the file alone, but together they may not: in a 1000-byte file with 700 bytes
  // exported, a flow of 400 must be refused, while one of 300 still passes. A refused flow adds
  // nothing to the count, so a later, smaller one can succeed.
  if (*exported + bytes > file.size()) {
    FUZZ_CHECK(!pcap && pcap.error().message ==
                            "Offset lists of several flows overlap: the archive is damaged");
    return;
  }
  FUZZ_CHECK(pcap && *pcap == expected);
  *exported += bytes;
}

}  // namespace

// Follows the order in which open must reject an input: size, footer magic, then flow table range.
// The first failure decides the expected message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file;
  file.write(data, size);
  Result<std::shared_ptr<const ArchiveReader>> opened = ArchiveReader::open(file.path);

  // What opening must answer, read straight from the bytes.
  if (size < 128) {
    FUZZ_CHECK(!opened && opened.error().message == "File too small to be a valid archive");
    return 0;
  }
  const uint8_t* footer = data + size - 128;
  if (std::memcmp(footer, "FSVEFOOT", 8) != 0) {
    FUZZ_CHECK(!opened && opened.error().message == "Invalid archive footer");
    return 0;
  }
  const uint64_t table_offset = load_le64(footer + 48), table_length = load_le64(footer + 56);
  const uint64_t index_offset = load_le64(footer + 72), index_length = load_le64(footer + 80);
  if (!fits(table_offset, table_length, size)) {
    FUZZ_CHECK(!opened && opened.error().message == "Flow table extends beyond file");
    return 0;
  }
  FUZZ_CHECK(opened);
  const ArchiveReader& reader = **opened;
  FUZZ_CHECK(reader.bytes().size() == size);
  FUZZ_CHECK(std::memcmp(reader.bytes().data(), data, size) == 0);
  FUZZ_CHECK(reader.link_type() == load_le32(data + 12));
  const std::vector<FlowEntry>& flows = reader.flows();
  // The division rounds down, so a partial entry at the end of the table is ignored.
  FUZZ_CHECK(flows.size() == table_length / kFlowEntrySize);
  for (size_t i = 0; i < flows.size(); ++i) {
    FUZZ_CHECK(same_entry(flows[i], decode_flow_entry(data + table_offset + i * kFlowEntrySize)));
  }
  // An absent or out-of-range index is not an opening error: the reader must then report no index,
  // and queries are compared with a scan of the flow table.
  const bool has_index = index_offset != 0 && index_length >= 36 && fits(index_offset, index_length, size);
  FUZZ_CHECK(reader.index().has_value() == has_index);
  if (has_index) {
    FUZZ_CHECK(reader.index()->bytes.size() == index_length);
    FUZZ_CHECK(std::memcmp(reader.index()->bytes.data(), data + index_offset, index_length) == 0);
  }

  // Lookups by id: every id in the table, a few around it, one from the file.
  std::vector<uint64_t> ids = {0, 1, uint64_t(flows.size()), uint64_t(flows.size()) + 1,
                               load_le64(footer + 88), UINT64_MAX};
  // The cap bounds the cost, since every id is also looked up by a linear search.
  for (size_t i = 0; i < flows.size() && i < 64; ++i) ids.push_back(flows[i].id);
  for (uint64_t id : ids) {
    const FlowEntry* e = reader.find_id(id);
    FUZZ_CHECK(e == plain_find_id(flows, id));
  }

  // Queries: keys from the flow table, from the index groups, from the file.
  std::vector<std::string> addr_keys, port_keys, proto_keys;
  addr_keys.emplace_back(reinterpret_cast<const char*>(footer + 96), 16);
  port_keys.emplace_back(reinterpret_cast<const char*>(footer + 112), 2);
  proto_keys.emplace_back(reinterpret_cast<const char*>(footer + 114), 1);
  addr_keys.emplace_back(16, '\0');
  port_keys.emplace_back(2, '\0');
  proto_keys.emplace_back(1, '\0');
  for (size_t i = 0; i < flows.size() && i < 16; ++i) {
    const FlowEntry& e = flows[i];
    addr_keys.emplace_back(reinterpret_cast<const char*>(e.src_addr.data()), 16);
    addr_keys.emplace_back(reinterpret_cast<const char*>(e.dst_addr.data()), 16);
    uint8_t p[2];
    // Port keys are kept as two little-endian bytes, the form in which check_query decodes them
    // and index groups are compared.
    store_le16(p, e.src_port);
    port_keys.emplace_back(reinterpret_cast<const char*>(p), 2);
    store_le16(p, e.dst_port);
    port_keys.emplace_back(reinterpret_cast<const char*>(p), 2);
    proto_keys.emplace_back(1, char(e.proto));
  }
  if (const auto& index = reader.index()) {
    const IndexHeader& h = index->header;
    // Keys taken from the index reach groups that match no flow in the table, which keys from the
    // flow entries alone could miss.
    for (std::string& k : plain_group_keys(index->bytes, h.addr_section_offset, h.addr_section_length, 16, 16)) {
      addr_keys.push_back(std::move(k));
    }
    for (std::string& k : plain_group_keys(index->bytes, h.port_section_offset, h.port_section_length, 2, 16)) {
      port_keys.push_back(std::move(k));
    }
    for (std::string& k : plain_group_keys(index->bytes, h.proto_section_offset, h.proto_section_length, 1, 16)) {
      proto_keys.push_back(std::move(k));
    }
  }
  auto key_bytes = [](const std::string& k) { return reinterpret_cast<const uint8_t*>(k.data()); };
  for (const std::string& k : addr_keys) check_query(reader, kAddr, key_bytes(k));
  for (const std::string& k : port_keys) check_query(reader, kPort, key_bytes(k));
  for (const std::string& k : proto_keys) check_query(reader, kProto, key_bytes(k));

  // Offsets, packets and the pcap export of every flow.
  ExportBudget budget(reader);
  uint64_t exported = 0;
  // The budget and the counter both run across all flows in table order, so they must be shared by
  // these calls and start together for each input.
  for (const FlowEntry& e : flows) check_flow(reader, e, &budget, &exported);
  return 0;
}
