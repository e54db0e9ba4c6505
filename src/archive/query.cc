#include "archive/query.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "packet/ip_address.h"
#include "packet/packet.h"
#include "parser/pcap_format.h"
#include "util/unicode.h"

namespace flowsieve::archive {
namespace {

// The ids listed in the index section for key, or nothing when the section
// is unusable or has no such key. Groups are examined in stored order; the
// section's pair count bounds how many.
std::vector<uint64_t> index_lookup(const ArchiveReader::Index& index, uint64_t offset,
                                   uint32_t length, const uint8_t* key, size_t width) {
  const std::string& bytes = index.bytes;
  if (length < kSectionCountSize || offset > bytes.size() - kIndexHeaderSize ||
      length > bytes.size() - kIndexHeaderSize - offset) {
    return {};
  }
  const uint8_t* base = reinterpret_cast<const uint8_t*>(bytes.data());
  uint64_t pos = kIndexHeaderSize + offset;
  const uint64_t end = pos + length;
  uint32_t groups_left = load_le32(base + pos);
  pos += kSectionCountSize;
  for (; groups_left > 0; --groups_left) {
    if (pos + width + kGroupIdCountSize > end) return {};
    uint32_t count = load_le32(base + pos + width);
    uint64_t ids_start = pos + width + kGroupIdCountSize;
    uint64_t next = ids_start + uint64_t(count) * kIdSize;
    if (next > end) return {};
    if (std::memcmp(base + pos, key, width) == 0) {
      std::vector<uint64_t> ids(count);
      for (uint32_t i = 0; i < count; ++i) ids[i] = load_le64(base + ids_start + i * kIdSize);
      return ids;
    }
    pos = next;
  }
  return {};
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

enum class Section { kAddress, kPort, kProto };

template <class Matches>
std::vector<const FlowEntry*> query(const ArchiveReader& reader, Section section,
                                    const uint8_t* key, size_t width, Matches matches) {
  std::vector<uint64_t> ids;
  if (const std::optional<ArchiveReader::Index>& index = reader.index()) {
    const IndexHeader& h = index->header;
    switch (section) {
      case Section::kAddress:
        ids = index_lookup(*index, h.addr_section_offset, h.addr_section_length, key, width);
        break;
      case Section::kPort:
        ids = index_lookup(*index, h.port_section_offset, h.port_section_length, key, width);
        break;
      case Section::kProto:
        ids = index_lookup(*index, h.proto_section_offset, h.proto_section_length, key, width);
        break;
    }
  } else {
    for (const FlowEntry& e : reader.flows()) {
      if (matches(e)) ids.push_back(e.id);
    }
  }
  return entries_for(reader, ids);
}

// A record at position p that fits in the file, with its captured length.
bool record_fits(Slice file, uint64_t p, uint32_t* captured) {
  if (!file.has(p, kRecordHeaderSize)) return false;
  *captured = load_le32(file.data() + p + kRecordCapturedLengthOffset);
  return file.has(p + kRecordHeaderSize, *captured);
}

}  // namespace

std::vector<const FlowEntry*> find_by_address(const ArchiveReader& reader, const Address16& address) {
  return query(reader, Section::kAddress, address.data(), kAddrKeyWidth, [&](const FlowEntry& e) {
    return e.src_addr == address || e.dst_addr == address;
  });
}

std::vector<const FlowEntry*> find_by_port(const ArchiveReader& reader, uint16_t port) {
  uint8_t key[kPortKeyWidth];
  store_le16(key, port);
  return query(reader, Section::kPort, key, kPortKeyWidth, [&](const FlowEntry& e) {
    return e.src_port == port || e.dst_port == port;
  });
}

std::vector<const FlowEntry*> find_by_protocol(const ArchiveReader& reader, uint8_t proto) {
  return query(reader, Section::kProto, &proto, kProtoKeyWidth,
               [&](const FlowEntry& e) { return e.proto == proto; });
}

Result<std::vector<StoredPacket>> read_packets(const ArchiveReader& reader, const FlowEntry& entry) {
  Result<std::vector<uint64_t>> positions = reader.read_offsets(entry);
  if (!positions) return std::unexpected(positions.error());
  Slice file = reader.bytes();
  std::vector<StoredPacket> packets;
  packets.reserve(positions->size());
  for (uint64_t p : *positions) {
    uint32_t captured;
    if (!record_fits(file, p, &captured)) continue;
    const uint8_t* h = file.data() + p;
    packets.push_back({load_le32(h + kPcapRecordSecondsOffset),
                       load_le32(h + kPcapRecordFractionOffset),
                       load_le32(h + kPcapRecordOrigLenOffset),
                       file.sub(p + kRecordHeaderSize, captured)});
  }
  return packets;
}

Result<std::string> flow_pcap(const ArchiveReader& reader, const FlowEntry& entry) {
  Result<std::vector<uint64_t>> positions = reader.read_offsets(entry);
  if (!positions) return std::unexpected(positions.error());
  Slice file = reader.bytes();
  std::string out;
  // Room for typical frames, but never more than the file could supply.
  out.reserve(size_t(std::min<uint64_t>(kPcapGlobalHeaderSize + 1500 * uint64_t(positions->size()),
                                        kPcapGlobalHeaderSize + file.size())));
  out.resize(kPcapGlobalHeaderSize);
  encode_pcap_global_header(reinterpret_cast<uint8_t*>(out.data()), reader.link_type());
  for (uint64_t p : *positions) {
    uint32_t captured;
    if (!record_fits(file, p, &captured)) continue;
    out.append(file.sub(p, kRecordHeaderSize + captured).as_text());
  }
  return out;
}

Result<Address16> parse_search_address(std::string_view text) {
  std::optional<IpAddress> address = parse_ip_address(text);
  if (!address) return fail(ErrorKind::kValue, "invalid IP address syntax");
  return address->mapped16();
}

Result<uint8_t> parse_protocol_name(std::string_view text) {
  std::string lowered = unicode_lower(text);
  if (lowered == "tcp") return kProtoTcp;
  if (lowered == "udp") return kProtoUdp;
  if (lowered == "icmp") return kProtoIcmp;
  if (lowered == "icmpv6") return kProtoIcmpV6;
  return fail(ErrorKind::kValue, "Unknown protocol: " + lowered + ". Valid: tcp, udp, icmp, icmpv6");
}

const char* protocol_name(uint8_t proto) {
  switch (proto) {
    case kProtoIcmp:
      return "ICMP";
    case kProtoTcp:
      return "TCP";
    case kProtoUdp:
      return "UDP";
    case kProtoIcmpV6:
      return "ICMPv6";
    default:
      return "?";
  }
}

std::string address_text(const Address16& a) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  char buf[40];
  if (std::memcmp(a.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
  } else {
    char* p = buf;
    for (int i = 0; i < 16; i += 2) {
      p += std::snprintf(p, size_t(buf + sizeof buf - p), i ? ":%02x%02x" : "%02x%02x", a[i], a[i + 1]);
    }
  }
  return buf;
}

}  // namespace flowsieve::archive
