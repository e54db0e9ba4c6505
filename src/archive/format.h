// The archive file layout (".fsieve"), shared by the builder and the reader.
//
//   header (64) | packet records | offset lists | flow table (96 per flow)
//   | lookup index (optional) | footer (128, ends the file)
//
// All integers are little-endian. Positions are absolute file offsets, except
// section offsets inside the index, which count from the end of the index
// header. Packet records are records of the pcap output form (pcap/format.h:
// a 16-byte header, then the captured bytes), so they copy unchanged into a
// pcap file.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "pcap/format.h"
#include "util/coding.h"

namespace flowsieve::archive {

// Header.
constexpr size_t kHeaderSize = 64;
constexpr char kHeaderMagic[8] = {'F', 'S', 'I', 'E', 'V', 'E', '0', '2'};
constexpr uint32_t kFormatVersion = 2;
constexpr size_t kHeaderVersionOffset = 8;
constexpr size_t kHeaderLinkTypeOffset = 12;

// Offset lists: the first position as 8 bytes, then LEB128 differences.
constexpr size_t kOffsetListHead = 8;

// Flow table entries.
constexpr size_t kFlowEntrySize = 96;
constexpr size_t kEntryIdOffset = 0;
constexpr size_t kEntryProtoOffset = 8;
constexpr size_t kEntrySrcAddrOffset = 16;
constexpr size_t kEntryDstAddrOffset = 32;
constexpr size_t kEntrySrcPortOffset = 48;
constexpr size_t kEntryDstPortOffset = 50;
constexpr size_t kEntryOffsetListPosOffset = 56;
constexpr size_t kEntryOffsetListLenOffset = 64;
constexpr size_t kEntryPacketCountOffset = 68;
constexpr size_t kEntryStartTsOffset = 72;
constexpr size_t kEntryEndTsOffset = 80;
constexpr size_t kEntryTotalBytesOffset = 88;

// Lookup index: a header, then the address, port and protocol sections. Each
// section is a u32 pair count, then groups of (key, u32 id count, u64 ids).
constexpr size_t kIndexHeaderSize = 36;
constexpr size_t kAddrKeyWidth = 16;
constexpr size_t kPortKeyWidth = 2;
constexpr size_t kProtoKeyWidth = 1;
constexpr size_t kSectionCountSize = 4;
constexpr size_t kGroupIdCountSize = 4;
constexpr size_t kIdSize = 8;

// Footer.
constexpr size_t kFooterSize = 128;
constexpr char kFooterMagic[8] = {'F', 'S', 'V', 'E', 'F', 'O', 'O', 'T'};

// 16-byte address form: IPv6 as is, IPv4 as ::ffff:a.b.c.d, none as zeros.
using Address16 = std::array<uint8_t, 16>;

// One flow's metadata: the flow table entry in memory.
struct FlowEntry {
  uint64_t id = 0;
  uint8_t proto = 0;
  Address16 src_addr{};
  Address16 dst_addr{};
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint64_t offset_list_pos = 0;
  uint32_t offset_list_len = 0;
  uint32_t packet_count = 0;
  uint64_t start_ts = 0;  // microseconds
  uint64_t end_ts = 0;
  uint64_t total_bytes = 0;
};

inline void encode_flow_entry(const FlowEntry& e, uint8_t* out) {
  std::memset(out, 0, kFlowEntrySize);
  store_le64(out + kEntryIdOffset, e.id);
  out[kEntryProtoOffset] = e.proto;
  std::memcpy(out + kEntrySrcAddrOffset, e.src_addr.data(), 16);
  std::memcpy(out + kEntryDstAddrOffset, e.dst_addr.data(), 16);
  store_le16(out + kEntrySrcPortOffset, e.src_port);
  store_le16(out + kEntryDstPortOffset, e.dst_port);
  store_le64(out + kEntryOffsetListPosOffset, e.offset_list_pos);
  store_le32(out + kEntryOffsetListLenOffset, e.offset_list_len);
  store_le32(out + kEntryPacketCountOffset, e.packet_count);
  store_le64(out + kEntryStartTsOffset, e.start_ts);
  store_le64(out + kEntryEndTsOffset, e.end_ts);
  store_le64(out + kEntryTotalBytesOffset, e.total_bytes);
}

inline FlowEntry decode_flow_entry(const uint8_t* p) {
  FlowEntry e;
  e.id = load_le64(p + kEntryIdOffset);
  e.proto = p[kEntryProtoOffset];
  std::memcpy(e.src_addr.data(), p + kEntrySrcAddrOffset, 16);
  std::memcpy(e.dst_addr.data(), p + kEntryDstAddrOffset, 16);
  e.src_port = load_le16(p + kEntrySrcPortOffset);
  e.dst_port = load_le16(p + kEntryDstPortOffset);
  e.offset_list_pos = load_le64(p + kEntryOffsetListPosOffset);
  e.offset_list_len = load_le32(p + kEntryOffsetListLenOffset);
  e.packet_count = load_le32(p + kEntryPacketCountOffset);
  e.start_ts = load_le64(p + kEntryStartTsOffset);
  e.end_ts = load_le64(p + kEntryEndTsOffset);
  e.total_bytes = load_le64(p + kEntryTotalBytesOffset);
  return e;
}

struct IndexHeader {
  uint64_t addr_section_offset = 0;
  uint32_t addr_section_length = 0;
  uint64_t port_section_offset = 0;
  uint32_t port_section_length = 0;
  uint64_t proto_section_offset = 0;
  uint32_t proto_section_length = 0;
};

// The six fields are packed: 8 + 4 + 8 + 4 + 8 + 4 bytes.
constexpr size_t kIndexAddrOffsetAt = 0;
constexpr size_t kIndexAddrLengthAt = 8;
constexpr size_t kIndexPortOffsetAt = 12;
constexpr size_t kIndexPortLengthAt = 20;
constexpr size_t kIndexProtoOffsetAt = 24;
constexpr size_t kIndexProtoLengthAt = 32;
static_assert(kIndexProtoLengthAt + 4 == kIndexHeaderSize);

inline void encode_index_header(const IndexHeader& h, uint8_t* out) {
  store_le64(out + kIndexAddrOffsetAt, h.addr_section_offset);
  store_le32(out + kIndexAddrLengthAt, h.addr_section_length);
  store_le64(out + kIndexPortOffsetAt, h.port_section_offset);
  store_le32(out + kIndexPortLengthAt, h.port_section_length);
  store_le64(out + kIndexProtoOffsetAt, h.proto_section_offset);
  store_le32(out + kIndexProtoLengthAt, h.proto_section_length);
}

inline IndexHeader decode_index_header(const uint8_t* p) {
  return IndexHeader{load_le64(p + kIndexAddrOffsetAt),  load_le32(p + kIndexAddrLengthAt),
                     load_le64(p + kIndexPortOffsetAt),  load_le32(p + kIndexPortLengthAt),
                     load_le64(p + kIndexProtoOffsetAt), load_le32(p + kIndexProtoLengthAt)};
}

struct Footer {
  uint32_t version = kFormatVersion;
  uint64_t data_offset = kHeaderSize;
  uint64_t data_length = 0;
  uint64_t offset_lists_offset = 0;
  uint64_t offset_lists_length = 0;
  uint64_t flow_table_offset = 0;
  uint64_t flow_table_length = 0;
  uint64_t flow_count = 0;
  uint64_t index_offset = 0;  // 0: no index
  uint64_t index_length = 0;
};

inline void encode_footer(const Footer& f, uint8_t* out) {
  std::memset(out, 0, kFooterSize);
  std::memcpy(out, kFooterMagic, sizeof kFooterMagic);
  store_le32(out + 8, f.version);
  store_le64(out + 16, f.data_offset);
  store_le64(out + 24, f.data_length);
  store_le64(out + 32, f.offset_lists_offset);
  store_le64(out + 40, f.offset_lists_length);
  store_le64(out + 48, f.flow_table_offset);
  store_le64(out + 56, f.flow_table_length);
  store_le64(out + 64, f.flow_count);
  store_le64(out + 72, f.index_offset);
  store_le64(out + 80, f.index_length);
}

// Decodes a footer whose magic the caller has checked.
inline Footer decode_footer(const uint8_t* p) {
  Footer f;
  f.version = load_le32(p + 8);
  f.data_offset = load_le64(p + 16);
  f.data_length = load_le64(p + 24);
  f.offset_lists_offset = load_le64(p + 32);
  f.offset_lists_length = load_le64(p + 40);
  f.flow_table_offset = load_le64(p + 48);
  f.flow_table_length = load_le64(p + 56);
  f.flow_count = load_le64(p + 64);
  f.index_offset = load_le64(p + 72);
  f.index_length = load_le64(p + 80);
  return f;
}

}  // namespace flowsieve::archive
