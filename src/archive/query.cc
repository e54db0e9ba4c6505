#include "archive/query.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <queue>
#include <tuple>

#include "pcap/format.h"

namespace flowsieve::archive {
namespace {

enum class Section { kAddress = 0, kPort = 1, kProto = 2 };

struct SectionLayout {
  uint64_t offset;
  uint32_t length;
  size_t width;
};

SectionLayout layout_of(const IndexHeader& h, Section section) {
  switch (section) {
    case Section::kAddress:
      return {h.addr_section_offset, h.addr_section_length, kAddrKeyWidth};
    case Section::kPort:
      return {h.port_section_offset, h.port_section_length, kPortKeyWidth};
    case Section::kProto:
      break;
  }
  return {h.proto_section_offset, h.proto_section_length, kProtoKeyWidth};
}

// Key order of a section: addresses as big-endian numbers, ports (stored
// little-endian) and protocols by value.
bool key_less(Section section, const uint8_t* a, const uint8_t* b) {
  switch (section) {
    case Section::kAddress:
      return std::memcmp(a, b, kAddrKeyWidth) < 0;
    case Section::kPort:
      return load_le16(a) < load_le16(b);
    case Section::kProto:
      break;
  }
  return a[0] < b[0];
}

// Walks a section as a lookup does: groups in stored order, at most the
// section's pair count of them, stopping at the first group that does not
// fit in the section. Every group a lookup could match is in the table.
ArchiveReader::SectionGroups find_section_groups(const std::string& bytes, Section section,
                                            const SectionLayout& s) {
  ArchiveReader::SectionGroups table;
  if (s.length < kSectionCountSize || s.offset > bytes.size() - kIndexHeaderSize ||
      s.length > bytes.size() - kIndexHeaderSize - s.offset) {
    return table;
  }
  const uint8_t* base = reinterpret_cast<const uint8_t*>(bytes.data());
  uint64_t pos = kIndexHeaderSize + s.offset;
  const uint64_t end = pos + s.length;
  uint32_t groups_left = load_le32(base + pos);
  pos += kSectionCountSize;
  for (; groups_left > 0; --groups_left) {
    if (pos + s.width + kGroupIdCountSize > end) break;
    uint64_t next = pos + s.width + kGroupIdCountSize +
                    uint64_t(load_le32(base + pos + s.width)) * kIdSize;
    if (next > end) break;
    if (!table.positions.empty() && key_less(section, base + pos, base + table.positions.back())) {
      table.ascending = false;
    }
    table.positions.push_back(pos);
    pos = next;
  }
  return table;
}

// The ids of the first group whose key equals key, or nothing. With keys in
// ascending order (as every builder-made index has them) the group is found
// by binary search; otherwise by walking the table.
std::vector<uint64_t> index_lookup(const ArchiveReader::Index& index, Section section,
                                   const uint8_t* key) {
  const SectionLayout s = layout_of(index.header, section);
  ArchiveReader::Index::Tables& lazy = *index.tables;
  const size_t n = size_t(section);
  std::call_once(lazy.built[n], [&] { lazy.tables[n] = find_section_groups(index.bytes, section, s); });
  const ArchiveReader::SectionGroups& table = lazy.tables[n];

  const uint8_t* base = reinterpret_cast<const uint8_t*>(index.bytes.data());
  auto matches = [&](uint64_t pos) { return std::memcmp(base + pos, key, s.width) == 0; };
  const uint64_t* found = table.positions.data() + table.positions.size();
  if (table.ascending) {
    found = std::lower_bound(table.positions.data(), found, key, [&](uint64_t pos, const uint8_t* k) {
      return key_less(section, base + pos, k);
    });
  } else {
    found = std::find_if(table.positions.data(), found, matches);
  }
  if (found == table.positions.data() + table.positions.size() || !matches(*found)) return {};
  uint32_t count = load_le32(base + *found + s.width);
  const uint8_t* ids = base + *found + s.width + kGroupIdCountSize;
  std::vector<uint64_t> out(count);
  for (uint32_t i = 0; i < count; ++i) out[i] = load_le64(ids + i * kIdSize);
  return out;
}

// Ids to entries: the first entry with each id, in the order of the ids.
std::vector<const FlowEntry*> entries_for(const ArchiveReader& reader,
                                          const std::vector<uint64_t>& ids) {
  std::vector<const FlowEntry*> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    if (const FlowEntry* e = reader.find_id(id)) out.push_back(e);
  }
  return out;
}

template <class Matches>
std::vector<const FlowEntry*> query(const ArchiveReader& reader, Section section,
                                    const uint8_t* key, Matches matches) {
  std::vector<uint64_t> ids;
  if (const std::optional<ArchiveReader::Index>& index = reader.index()) {
    ids = index_lookup(*index, section, key);
  } else {
    for (const FlowEntry& e : reader.flows()) {
      if (matches(e)) ids.push_back(e.id);
    }
  }
  return entries_for(reader, ids);
}

// A record at position p that fits in the file, with its captured length.
bool record_fits(Slice file, uint64_t p, uint32_t* captured) {
  if (!file.has(p, kPcapRecordHeaderSize)) return false;
  *captured = decode_pcap_record_header(file.data() + p).captured_length;
  return file.has(p + kPcapRecordHeaderSize, *captured);
}

}  // namespace

std::vector<const FlowEntry*> find_by_address(const ArchiveReader& reader, const Address16& address) {
  return query(reader, Section::kAddress, address.data(), [&](const FlowEntry& e) {
    return e.src_addr == address || e.dst_addr == address;
  });
}

std::vector<const FlowEntry*> find_by_port(const ArchiveReader& reader, uint16_t port) {
  uint8_t key[kPortKeyWidth];
  store_le16(key, port);
  return query(reader, Section::kPort, key, [&](const FlowEntry& e) {
    return e.src_port == port || e.dst_port == port;
  });
}

std::vector<const FlowEntry*> find_by_protocol(const ArchiveReader& reader, uint8_t proto) {
  return query(reader, Section::kProto, &proto,
               [&](const FlowEntry& e) { return e.proto == proto; });
}

Status check_intact(const ArchiveReader& reader) {
  if (reader.damaged()) return fail(ErrorKind::kRuntime, "Archive file was truncated while it was read");
  return {};
}

namespace {

// One stored record: where it starts and how many packet bytes it holds.
struct RecordSpan {
  uint64_t position;
  uint32_t captured;
};

// The records of a flow that can be read: those that fit in the file and do
// not start before the end of the flow's previous record. The builder writes
// a flow's records one after another, so this drops nothing from its
// archives; in a damaged list it keeps a repeated or backward position from
// copying bytes again, so a flow never holds more than the file.
Result<std::vector<RecordSpan>> readable_records(const ArchiveReader& reader, const FlowEntry& entry) {
  Result<std::vector<uint64_t>> positions = reader.read_offsets(entry);
  if (!positions) return std::unexpected(positions.error());
  Slice file = reader.bytes();
  std::vector<RecordSpan> records;
  records.reserve(positions->size());
  uint64_t previous_end = 0;
  for (uint64_t p : *positions) {
    uint32_t captured;
    if (p < previous_end || !record_fits(file, p, &captured)) continue;
    records.push_back({p, captured});
    previous_end = p + pcap_record_size(captured);
  }
  return records;
}

}  // namespace

bool ExportBudget::spend(uint64_t bytes) {
  if (bytes > left_) return false;
  left_ -= bytes;
  return true;
}

Result<std::vector<StoredPacket>> read_packets(const ArchiveReader& reader, const FlowEntry& entry) {
  Result<std::vector<RecordSpan>> records = readable_records(reader, entry);
  if (!records) return std::unexpected(records.error());
  Slice file = reader.bytes();
  std::vector<StoredPacket> packets;
  packets.reserve(records->size());
  for (const RecordSpan& r : *records) {
    const PcapRecordHeader h = decode_pcap_record_header(file.data() + r.position);
    packets.push_back({h.ts_sec, h.ts_fraction, h.orig_len,
                       file.sub(r.position + kPcapRecordHeaderSize, r.captured)});
  }
  if (Status intact = check_intact(reader); !intact) return std::unexpected(intact.error());
  return packets;
}

Result<std::string> flow_pcap(const ArchiveReader& reader, const FlowEntry& entry,
                              ExportBudget* budget) {
  return flows_pcap(reader, {&entry}, budget);
}

Result<std::string> flows_pcap(const ArchiveReader& reader, const std::vector<const FlowEntry*>& entries,
                               ExportBudget* budget) {
  std::vector<std::vector<RecordSpan>> flows;
  flows.reserve(entries.size());
  uint64_t record_bytes = 0;
  for (const FlowEntry* entry : entries) {
    Result<std::vector<RecordSpan>> records = readable_records(reader, *entry);
    if (!records) return std::unexpected(records.error());
    for (const RecordSpan& r : *records) record_bytes += pcap_record_size(r.captured);
    flows.push_back(std::move(*records));
  }
  if (budget && !budget->spend(record_bytes)) {
    return fail(ErrorKind::kRuntime, "Offset lists of several flows overlap: the archive is damaged");
  }
  Slice file = reader.bytes();
  std::string out;
  out.reserve(size_t(kPcapGlobalHeaderSize + record_bytes));
  out.resize(kPcapGlobalHeaderSize);
  encode_pcap_global_header(reinterpret_cast<uint8_t*>(out.data()), reader.link_type());
  auto append = [&](const RecordSpan& r) { out.append(file.sub(r.position, pcap_record_size(r.captured)).as_text()); };
  // The flows merged by time: the next record is the earliest of the flows'
  // next ones, the earlier flow's on a tie.
  struct Next {
    uint64_t time;
    size_t flow;
    size_t record;
    bool operator>(const Next& o) const { return std::tie(time, flow) > std::tie(o.time, o.flow); }
  };
  auto next_of = [&](size_t flow, size_t record) {
    const PcapRecordHeader h = decode_pcap_record_header(file.data() + flows[flow][record].position);
    return Next{uint64_t(h.ts_sec) << 32 | h.ts_fraction, flow, record};
  };
  std::priority_queue<Next, std::vector<Next>, std::greater<Next>> heads;
  for (size_t f = 0; f < flows.size(); ++f) {
    if (!flows[f].empty()) heads.push(next_of(f, 0));
  }
  while (!heads.empty()) {
    Next n = heads.top();
    heads.pop();
    append(flows[n.flow][n.record]);
    if (n.record + 1 < flows[n.flow].size()) heads.push(next_of(n.flow, n.record + 1));
  }
  if (Status intact = check_intact(reader); !intact) return std::unexpected(intact.error());
  return out;
}

}  // namespace flowsieve::archive
