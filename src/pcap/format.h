// Byte layout of classic pcap files: what the pcap reader parses and the one
// form in which the system writes pcap (little-endian, microseconds,
// snapshot length 65535). Split files, archive records and exported flows
// all hold records of this form.
#pragma once

#include <cstdint>

#include "util/coding.h"

namespace flowsieve {

constexpr size_t kPcapGlobalHeaderSize = 24;
constexpr size_t kPcapRecordHeaderSize = 16;

// The first four bytes read as a little-endian u32.
constexpr uint32_t kPcapMagicMicros = 0xA1B2C3D4;         // D4 C3 B2 A1
constexpr uint32_t kPcapMagicMicrosSwapped = 0xD4C3B2A1;  // A1 B2 C3 D4
constexpr uint32_t kPcapMagicNanos = 0xA1B23C4D;          // 4D 3C B2 A1
constexpr uint32_t kPcapMagicNanosSwapped = 0x4D3CB2A1;   // A1 B2 3C 4D

// Field offsets in the global header and in a record header.
constexpr size_t kPcapLinkTypeOffset = 20;
constexpr size_t kPcapRecordSecondsOffset = 0;
constexpr size_t kPcapRecordFractionOffset = 4;
constexpr size_t kPcapRecordCapturedLengthOffset = 8;
constexpr size_t kPcapRecordOrigLenOffset = 12;

constexpr uint16_t kPcapVersionMajor = 2;
constexpr uint16_t kPcapVersionMinor = 4;
constexpr uint32_t kPcapOutputSnapLen = 65535;

inline void encode_pcap_global_header(uint8_t* out, uint32_t link_type) {
  store_le32(out, kPcapMagicMicros);
  store_le16(out + 4, kPcapVersionMajor);
  store_le16(out + 6, kPcapVersionMinor);
  store_le32(out + 8, 0);   // time zone correction
  store_le32(out + 12, 0);  // timestamp accuracy
  store_le32(out + 16, kPcapOutputSnapLen);
  store_le32(out + kPcapLinkTypeOffset, link_type);
}

// The bytes a record takes: its header and its captured bytes.
constexpr uint64_t pcap_record_size(uint64_t captured_length) {
  return kPcapRecordHeaderSize + captured_length;
}

inline void encode_pcap_record_header(uint8_t* out, uint32_t ts_sec, uint32_t ts_usec,
                                      uint32_t captured_length, uint32_t orig_len) {
  store_le32(out + kPcapRecordSecondsOffset, ts_sec);
  store_le32(out + kPcapRecordFractionOffset, ts_usec);
  store_le32(out + kPcapRecordCapturedLengthOffset, captured_length);
  store_le32(out + kPcapRecordOrigLenOffset, orig_len);
}

struct PcapRecordHeader {
  uint32_t ts_sec = 0;
  uint32_t ts_fraction = 0;  // microseconds, or nanoseconds in a nanosecond file
  uint32_t captured_length = 0;
  uint32_t orig_len = 0;
};

// REQUIRES: kPcapRecordHeaderSize bytes at p.
inline PcapRecordHeader decode_pcap_record_header(const uint8_t* p, bool big_endian = false) {
  return {load32(p + kPcapRecordSecondsOffset, big_endian),
          load32(p + kPcapRecordFractionOffset, big_endian),
          load32(p + kPcapRecordCapturedLengthOffset, big_endian),
          load32(p + kPcapRecordOrigLenOffset, big_endian)};
}

// pcapng as the system writes it (the full behaviour's split output): a
// little-endian section header, then for each interface the packets come
// from an interface description with nanosecond timestamps, placed before
// its first packet, and enhanced packet blocks.
constexpr size_t kPcapNgSectionHeaderSize = 28;
constexpr size_t kPcapNgInterfaceSize = 32;  // with if_tsresol and the end of options
constexpr size_t kPcapNgPacketHeaderSize = 28;  // before the packet's bytes
// No limit: a capture may hold records longer than any usual snapshot length.
constexpr uint32_t kPcapNgOutputSnapLen = 0;

inline void encode_pcapng_section_header(uint8_t* out) {
  store_le32(out, 0x0A0D0D0A);
  store_le32(out + 4, kPcapNgSectionHeaderSize);
  store_le32(out + 8, 0x1A2B3C4D);
  store_le16(out + 12, 1);  // version 1.0
  store_le16(out + 14, 0);
  store_le32(out + 16, 0xFFFFFFFF);  // section length not given
  store_le32(out + 20, 0xFFFFFFFF);
  store_le32(out + 24, kPcapNgSectionHeaderSize);
}

inline void encode_pcapng_interface(uint8_t* out, uint32_t link_type) {
  store_le32(out, 1);
  store_le32(out + 4, kPcapNgInterfaceSize);
  store_le16(out + 8, uint16_t(link_type));
  store_le16(out + 10, 0);
  store_le32(out + 12, kPcapNgOutputSnapLen);
  store_le16(out + 16, 9);  // if_tsresol: 10^-9 s
  store_le16(out + 18, 1);
  store_le32(out + 20, 9);  // the value and its padding
  store_le32(out + 24, 0);  // the end of the options
  store_le32(out + 28, kPcapNgInterfaceSize);
}

// Padding after the packet's bytes, and the block's closing length.
constexpr size_t pcapng_packet_trailer_size(uint64_t captured_length) {
  return (4 - captured_length % 4) % 4 + 4;
}
constexpr uint64_t pcapng_packet_block_size(uint64_t captured_length) {
  return kPcapNgPacketHeaderSize + captured_length + pcapng_packet_trailer_size(captured_length);
}

inline void encode_pcapng_packet_header(uint8_t* out, uint32_t interface, uint64_t nanoseconds,
                                        uint32_t captured_length, uint32_t orig_len) {
  store_le32(out, 6);
  store_le32(out + 4, uint32_t(pcapng_packet_block_size(captured_length)));
  store_le32(out + 8, interface);
  store_le32(out + 12, uint32_t(nanoseconds >> 32));
  store_le32(out + 16, uint32_t(nanoseconds));
  store_le32(out + 20, captured_length);
  store_le32(out + 24, orig_len);
}

// REQUIRES: out holds pcapng_packet_trailer_size(captured_length) bytes.
inline void encode_pcapng_packet_trailer(uint8_t* out, uint32_t captured_length) {
  size_t padding = pcapng_packet_trailer_size(captured_length) - 4;
  for (size_t i = 0; i < padding; ++i) out[i] = 0;
  store_le32(out + padding, uint32_t(pcapng_packet_block_size(captured_length)));
}

}  // namespace flowsieve
