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
// 10^19 and 2^63 are the largest powers of ten and of two that fit in 64
// bits.
constexpr uint8_t kMaxDecimalResolution = 19;
constexpr uint8_t kMaxBinaryResolution = 63;

// Rounds up to a multiple of four: 21 becomes 24, and 24 stays.
uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

// The exponent must not exceed kMaxDecimalResolution, or the product wraps.
uint64_t pow10(uint8_t exponent) {
  uint64_t v = 1;
  for (uint8_t i = 0; i < exponent; ++i) v *= 10;
  return v;
}

struct SplitTime {
  uint32_t sec;
  uint32_t usec;
  uint16_t nsec;  // past usec
};

// A timestamp of `ticks` at per_second ticks a second, in seconds,
// microseconds and the nanoseconds past them (truncated). Resolutions that
// are not a whole number of nanoseconds (binary ones, and those coarser
// than a nanosecond) take a 128-bit product, which cannot overflow.
template <class PerSecond>
SplitTime split_ticks(uint64_t ticks, PerSecond per_second) {
  constexpr uint64_t kNanosPerSecond = 1000000000;
  uint64_t fraction = ticks % per_second;
  uint64_t nsec = per_second % kNanosPerSecond == 0
                      ? fraction / (per_second / kNanosPerSecond)
                      : uint64_t((unsigned __int128)fraction * kNanosPerSecond / per_second);
  return {uint32_t(ticks / per_second), uint32_t(nsec / 1000), uint16_t(nsec % 1000)};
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

PcapNgReader::PcapNgReader(InputCursor cursor, bool full) : cursor_(std::move(cursor)), full_(full) {}

bool PcapNgReader::is_packet_block(uint32_t type) const {
  return type == kPcapNgEnhancedPacketType || type == kPcapNgSimplePacketType ||
         (full_ && type == kPcapNgObsoletePacketType);
}

uint32_t PcapNgReader::load(Slice block, size_t at) const { return load32(block.data() + at, big_endian_); }

Result<std::unique_ptr<CaptureReader>> PcapNgReader::open(InputCursor cursor, bool full) {
  std::unique_ptr<PcapNgReader> reader(new PcapNgReader(std::move(cursor), full));
  if (Status s = reader->scan_headers(); !s) return std::unexpected(s.error());
  if (!reader->interfaces_.empty()) reader->link_type_ = reader->interfaces_.front().link_type;
  return std::unique_ptr<CaptureReader>(std::move(reader));
}

PcapNgReader::Interface PcapNgReader::parse_interface(Slice block) const {
  const size_t body_end = block.size() - 4;
  Interface iface{kMicrosPerSecond, load16(block.data() + 8, big_endian_)};
  size_t opt = 16;
  while (opt + 4 <= body_end) {
    uint16_t code = load16(block.data() + opt, big_endian_);
    uint16_t length = load16(block.data() + opt + 2, big_endian_);
    if (code == 0 || opt + 4 + length > body_end) break;
    if (code == kPcapNgOptionTsResol && length >= 1) {
      // 10^-b seconds, or 2^-n with the top bit set. A resolution beyond 64
      // bits is ignored: the one found so far stays.
      uint8_t b = block[opt + 4];
      uint8_t exponent = b & 0x7F;
      if ((b & 0x80) == 0 && b <= kMaxDecimalResolution) iface.ticks_per_second = pow10(b);
      if ((b & 0x80) != 0 && exponent <= kMaxBinaryResolution) {
        iface.ticks_per_second = uint64_t(1) << exponent;
      }
    }
    opt = align4(opt + 4 + length);
  }
  return iface;
}

Result<Slice> PcapNgReader::next_block() {
  Slice head = cursor_.window(8);
  if (head.size() < 8) {
    if (const Error* failure = cursor_.failure()) return std::unexpected(*failure);
    if (full_ && !head.empty()) cut_at_ = cursor_.position();
    return Slice();
  }
  // A section header's length is in the byte order its magic gives.
  if (load(head, 0) == kPcapNgSectionHeaderType) {
    Slice magic = cursor_.window(12);
    if (magic.size() >= 12) set_byte_order(load_le32(magic.data() + 8));
    head = magic;
  }
  uint32_t length = load(head, 4);
  // A block shorter than its header, or longer than what is left, ends the
  // blocks; reading stands after its type and length.
  if (length < kMinBlockLength) {
    cursor_.advance(8);
    return Slice();
  }
  Slice block = cursor_.window(length);
  if (block.size() < length) {
    if (const Error* failure = cursor_.failure()) return std::unexpected(*failure);
    if (full_) cut_at_ = cursor_.position();
    cursor_.advance(8);
    return Slice();
  }
  return block.sub(0, length);
}

void PcapNgReader::step_over(Slice block) {
  // Blocks start on 4-byte boundaries of the file, but for those that
  // follow a packet block, which start right after it.
  const uint64_t start = cursor_.position();
  const uint64_t step = align4(start + block.size()) - start;
  cursor_.advance(size_t(std::min<uint64_t>(step, cursor_.window(step).size())));
}

Status PcapNgReader::scan_headers() {
  for (;;) {
    Slice head = cursor_.window(8);
    if (head.size() < 8) break;
    uint32_t type = load(head, 0);
    Result<Slice> block = next_block();
    if (!block) return std::unexpected(block.error());
    if (block->empty()) break;
    if (is_packet_block(type)) return {};  // packet reading begins with this block
    switch (type) {
      case kPcapNgSectionHeaderType:
        // Sections before the first packet share one interface list.
        if (Status s = read_section_header(*block); !s) return s;
        break;
      case kPcapNgInterfaceType:
        if (Status s = read_interface(*block); !s) return s;
        break;
      default:
        break;
    }
    step_over(*block);
  }
  if (const Error* failure = cursor_.failure()) return std::unexpected(*failure);
  return {};
}

void PcapNgReader::set_byte_order(uint32_t magic) {
  if (magic == kPcapNgByteOrderMagic) big_endian_ = false;
  if (magic == kPcapNgByteOrderMagicSwapped) big_endian_ = true;
}

Status PcapNgReader::read_section_header(Slice block) {
  if (block.size() < kMinSectionHeaderLength) return std::unexpected(invalid_pcapng("SHB too short"));
  uint32_t magic = load_le32(block.data() + 8);
  if (magic != kPcapNgByteOrderMagic && magic != kPcapNgByteOrderMagicSwapped) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", magic);
    return std::unexpected(invalid_pcapng(std::string("Unknown byte order magic: 0x") + hex));
  }
  set_byte_order(magic);
  return {};
}

Status PcapNgReader::read_interface(Slice block) {
  if (block.size() < kMinInterfaceLength) return std::unexpected(invalid_pcapng("IDB too short"));
  interfaces_.push_back(parse_interface(block));
  return {};
}

Result<bool> PcapNgReader::next_packet(PacketView* packet) {
  while (true) {
    if (input()->damaged()) return std::unexpected(input_truncated());
    Result<Slice> next = next_block();
    if (!next) return std::unexpected(next.error());
    const Slice block = *next;
    if (block.empty()) return false;
    const uint32_t type = load(block, 0);
    const size_t length = block.size();

    // An obsolete Packet Block is laid out as an enhanced one, but for its
    // interface id of 16 bits followed by a drop count of 16.
    const bool obsolete = full_ && type == kPcapNgObsoletePacketType;
    if (type == kPcapNgEnhancedPacketType || obsolete) {
      const char* name = obsolete ? "PB" : "EPB";
      if (length < kMinEnhancedPacketLength) return std::unexpected(invalid_pcapng(std::string(name) + " too short"));
      uint32_t interface_id = obsolete ? load16(block.data() + 8, big_endian_) : load(block, 8);
      uint64_t ticks = uint64_t(load(block, 12)) << 32 | load(block, 16);
      uint32_t captured = load(block, 20);
      uint32_t orig_len = load(block, 24);
      if (28 + uint64_t(captured) > length - 4) {
        return std::unexpected(invalid_pcapng(std::string(name) + " packet data exceeds block"));
      }
      uint64_t per_second = kMicrosPerSecond;
      uint32_t link = kLinkEthernet;
      if (interface_id < interfaces_.size()) {
        per_second = interfaces_[interface_id].ticks_per_second;
        link = interfaces_[interface_id].link_type;
      }
      SplitTime time = split_ticks_fast(ticks, per_second);
      packet->ts_sec = time.sec;
      packet->ts_usec = time.usec;
      packet->ts_nsec = time.nsec;
      packet->interface = uint16_t(interface_base_ + interface_id);
      packet->orig_len = orig_len;
      packet->link_type = link;
      packet->data = block.sub(28, captured);
      kept_mark_ = cursor_.kept_mark();
      cursor_.advance(length);
      return true;
    }

    if (type == kPcapNgSimplePacketType) {
      if (length < kMinSimplePacketLength) return std::unexpected(invalid_pcapng("SPB too short"));
      uint32_t orig_len = load(block, 8);
      // The data area holds the packet and then filler up to a 4-byte
      // boundary; the length on the wire says where the packet ends.
      uint32_t captured = std::min<uint32_t>(orig_len, uint32_t(length - kMinSimplePacketLength));
      packet->ts_sec = 0;
      packet->ts_usec = 0;
      packet->ts_nsec = 0;
      packet->interface = uint16_t(interface_base_);
      packet->orig_len = orig_len;
      // A simple packet is of the section's first interface.
      packet->link_type = interfaces_.empty() ? kLinkEthernet : interfaces_.front().link_type;
      packet->data = block.sub(12, captured);
      kept_mark_ = cursor_.kept_mark();
      cursor_.advance(length);
      return true;
    }

    // Blocks that describe the capture may come between its packets: an
    // interface that appears later, or a new section (a capture made by
    // concatenating others), whose interfaces are numbered from 0 again.
    if (type == kPcapNgSectionHeaderType) {
      if (Status s = read_section_header(block); !s) return std::unexpected(s.error());
      interface_base_ += uint32_t(interfaces_.size());
      interfaces_.clear();
    } else if (type == kPcapNgInterfaceType) {
      if (Status s = read_interface(block); !s) return std::unexpected(s.error());
    }
    step_over(block);
  }
}

}  // namespace flowsieve
