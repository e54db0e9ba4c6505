// Reader for pcapng files: Enhanced and Simple Packet Blocks (and, when
// asked, the obsolete Packet Blocks of old writers), with the section
// headers and interface descriptions before and between them; every other
// block is stepped over.
#pragma once

#include <vector>

#include "packet/packet.h"
#include "parser/reader.h"
#include "input/cursor.h"

namespace flowsieve {

// Block types; the section header reads the same in both byte orders.
constexpr uint32_t kPcapNgSectionHeaderType = 0x0A0D0D0A;
constexpr uint32_t kPcapNgInterfaceType = 1;
constexpr uint32_t kPcapNgObsoletePacketType = 2;
constexpr uint32_t kPcapNgSimplePacketType = 3;
constexpr uint32_t kPcapNgEnhancedPacketType = 6;
// The byte-order magic of a section header, read little-endian.
constexpr uint32_t kPcapNgByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kPcapNgByteOrderMagicSwapped = 0x4D3C2B1A;
constexpr uint16_t kPcapNgOptionTsResol = 9;

class PcapNgReader final : public CaptureReader {
 public:
  struct Interface {
    uint64_t ticks_per_second;
    uint16_t link_type;
  };

  // Scans the leading section and interface blocks. full: the full
  // behaviour, which reads obsolete Packet Blocks as packets instead of
  // stepping over them, and notes a block cut short at the end (CutInput),
  // which ends the packets quietly either way.
  static Result<std::unique_ptr<CaptureReader>> open(InputCursor cursor, bool full = false);

  // The first interface's, as the headers before the first packet give it.
  uint32_t link_type() const override { return link_type_; }
  Result<bool> next_packet(PacketView* packet) override;
  uint64_t position() const override { return cursor_.position(); }
  const std::shared_ptr<const InputBuffer>& input() const override { return cursor_.input(); }

 private:
  PcapNgReader(InputCursor cursor, bool full);
  bool is_packet_block(uint32_t type) const;
  Status scan_headers();
  // The block at the reading position, whole; empty at the end of the
  // blocks (see there). Fails when the input cannot be read further.
  Result<Slice> next_block();
  // Moves past a block that is not a packet.
  void step_over(Slice block);
  // Section headers and interface descriptions, wherever they come.
  Status read_section_header(Slice block);
  Status read_interface(Slice block);
  void set_byte_order(uint32_t magic);
  uint32_t load(Slice block, size_t at) const;
  Interface parse_interface(Slice block) const;

  InputCursor cursor_;
  const bool full_;
  uint32_t link_type_ = kLinkEthernet;
  bool big_endian_ = false;
  std::vector<Interface> interfaces_;
  // The number of the section's first interface across the sections before.
  uint32_t interface_base_ = 0;
};

}  // namespace flowsieve
