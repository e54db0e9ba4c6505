#include "parser/pcapng.h"

#include <cstdio>
#include <type_traits>

#include "util/coding.h"

namespace flowsieve {
namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr uint32_t kMinBlockLength = 12;
constexpr uint32_t kMinSectionHeaderLength = 16;
constexpr uint32_t kMinInterfaceLength = 20;
constexpr uint32_t kMinSimplePacketLength = 16;
constexpr uint32_t kMinEnhancedPacketLength = 32;
// 10^19 is the largest power of ten that fits in 64 bits.
constexpr uint8_t kMaxDecimalResolution = 19;

uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

uint64_t pow10(uint8_t exponent) {
  uint64_t v = 1;
  for (uint8_t i = 0; i < exponent; ++i) v *= 10;
  return v;
}

struct SplitTime {
  uint32_t sec;
  uint32_t usec;
};

// A timestamp of `ticks` at per_second ticks a second, in seconds and
// microseconds (truncated).
template <class PerSecond>
SplitTime split_ticks(uint64_t ticks, PerSecond per_second) {
  uint64_t fraction = ticks % per_second;
  uint64_t usec = per_second < kMicrosPerSecond ? fraction * kMicrosPerSecond / per_second
                                                : fraction / (per_second / kMicrosPerSecond);
  return {uint32_t(ticks / per_second), uint32_t(usec)};
}

// split_ticks() with the usual resolutions as constants: their divisions
// compile to multiplications, where a division by a variable (three a
// packet) cost as much as the rest of reading the packet.
SplitTime split_ticks_fast(uint64_t ticks, uint64_t per_second) {
  using Nanoseconds = std::integral_constant<uint64_t, 1000000000>;
  using Microseconds = std::integral_constant<uint64_t, kMicrosPerSecond>;
  if (per_second == Nanoseconds()) return split_ticks(ticks, Nanoseconds());
  if (per_second == Microseconds()) return split_ticks(ticks, Microseconds());
  return split_ticks(ticks, per_second);
}

}  // namespace

PcapNgReader::PcapNgReader(std::shared_ptr<const InputBuffer> input)
    : input_(std::move(input)), bytes_(input_->bytes()) {}

uint32_t PcapNgReader::load(uint64_t pos) const { return load32(bytes_.data() + pos, big_endian_); }

Result<std::unique_ptr<CaptureReader>> PcapNgReader::open(std::shared_ptr<const InputBuffer> input) {
  std::unique_ptr<PcapNgReader> reader(new PcapNgReader(std::move(input)));
  if (Status s = reader->scan_headers(); !s) return std::unexpected(s.error());
  return std::unique_ptr<CaptureReader>(std::move(reader));
}

PcapNgReader::Interface PcapNgReader::parse_interface(uint64_t start, uint64_t body_end) const {
  Interface iface{kMicrosPerSecond, load16(bytes_.data() + start + 8, big_endian_)};
  uint64_t opt = start + 16;
  while (opt + 4 <= body_end) {
    uint16_t code = load16(bytes_.data() + opt, big_endian_);
    uint16_t length = load16(bytes_.data() + opt + 2, big_endian_);
    if (code == 0 || opt + 4 + length > body_end) break;
    if (code == kPcapNgOptionTsResol && length >= 1) {
      uint8_t b = bytes_[opt + 4];
      // Power-of-two resolutions, and powers of ten beyond 64 bits, are
      // ignored: the resolution found so far stays.
      if ((b & 0x80) == 0 && b <= kMaxDecimalResolution) iface.ticks_per_second = pow10(b);
    }
    opt = start + align4(opt + 4 + length - start);
  }
  return iface;
}

Status PcapNgReader::scan_headers() {
  while (bytes_.has(pos_, 8)) {
    uint64_t start = pos_;
    uint32_t type = load(start);
    if (type == kPcapNgSectionHeaderType && bytes_.has(start, 12)) {
      uint32_t magic = load_le32(bytes_.data() + start + 8);
      if (magic == kPcapNgByteOrderMagic) big_endian_ = false;
      if (magic == kPcapNgByteOrderMagicSwapped) big_endian_ = true;
    }
    uint32_t length = load(start + 4);
    pos_ = start + 8;
    if (length < kMinBlockLength || !bytes_.has(start, length)) return {};
    uint64_t body_end = start + length - 4;
    switch (type) {
      case kPcapNgSectionHeaderType: {
        if (length < kMinSectionHeaderLength) return std::unexpected(invalid_pcapng("SHB too short"));
        uint32_t magic = load_le32(bytes_.data() + start + 8);
        if (magic != kPcapNgByteOrderMagic && magic != kPcapNgByteOrderMagicSwapped) {
          char hex[9];
          std::snprintf(hex, sizeof hex, "%08X", magic);
          return std::unexpected(invalid_pcapng(std::string("Unknown byte order magic: 0x") + hex));
        }
        big_endian_ = magic == kPcapNgByteOrderMagicSwapped;
        break;
      }
      case kPcapNgInterfaceType:
        if (length < kMinInterfaceLength) return std::unexpected(invalid_pcapng("IDB too short"));
        interfaces_.push_back(parse_interface(start, body_end));
        break;
      case kPcapNgEnhancedPacketType:
      case kPcapNgSimplePacketType:
        pos_ = start;  // packet reading begins with this block
        return {};
      default:
        break;
    }
    pos_ = align4(start + length);
  }
  return {};
}

Result<bool> PcapNgReader::next_packet(PacketView* packet) {
  while (true) {
    if (input_->damaged()) return std::unexpected(input_truncated());
    if (!bytes_.has(pos_, 8)) return false;
    uint64_t start = pos_;
    uint32_t type = load(start);
    uint32_t length = load(start + 4);
    pos_ = start + 8;
    if (length < kMinBlockLength || !bytes_.has(start, length)) return false;
    uint64_t body_end = start + length - 4;

    if (type == kPcapNgEnhancedPacketType) {
      if (length < kMinEnhancedPacketLength) return std::unexpected(invalid_pcapng("EPB too short"));
      uint32_t interface_id = load(start + 8);
      uint64_t ticks = uint64_t(load(start + 12)) << 32 | load(start + 16);
      uint32_t captured = load(start + 20);
      uint32_t orig_len = load(start + 24);
      if (start + 28 + captured > body_end) {
        return std::unexpected(invalid_pcapng("EPB packet data exceeds block"));
      }
      pos_ = start + length;
      prefetcher_.advance(bytes_, pos_);
      uint64_t per_second = kMicrosPerSecond;
      uint32_t link = kLinkEthernet;
      if (interface_id < interfaces_.size()) {
        per_second = interfaces_[interface_id].ticks_per_second;
        link = interfaces_[interface_id].link_type;
      }
      SplitTime time = split_ticks_fast(ticks, per_second);
      packet->ts_sec = time.sec;
      packet->ts_usec = time.usec;
      packet->orig_len = orig_len;
      packet->link_type = link;
      packet->data = bytes_.sub(start + 28, captured);
      return true;
    }

    if (type == kPcapNgSimplePacketType) {
      if (length < kMinSimplePacketLength) return std::unexpected(invalid_pcapng("SPB too short"));
      uint32_t orig_len = load(start + 8);
      pos_ = start + length;
      // The data area holds the packet and then filler up to a 4-byte
      // boundary; the length on the wire says where the packet ends.
      uint32_t captured = std::min<uint32_t>(orig_len, length - kMinSimplePacketLength);
      packet->ts_sec = 0;
      packet->ts_usec = 0;
      packet->orig_len = orig_len;
      packet->link_type = link_type();
      packet->data = bytes_.sub(start + 12, captured);
      return true;
    }

    pos_ = align4(start + length);
  }
}

}  // namespace flowsieve
