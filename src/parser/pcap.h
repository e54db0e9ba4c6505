// Reader for classic pcap files (either byte order, micro- or nanosecond).
#pragma once

#include "parser/reader.h"
#include "input/cursor.h"

namespace flowsieve {

class PcapReader final : public CaptureReader {
 public:
  // The caller has seen one of the four pcap magic numbers. read_to_cut:
  // a record cut short ends the packets (CutInput), where it fails or, for
  // a record header cut short, ends them quietly.
  static Result<std::unique_ptr<CaptureReader>> open(InputCursor cursor, bool read_to_cut = false);

  uint32_t link_type() const override { return link_type_; }
  Result<bool> next_packet(PacketView* packet) override;
  uint64_t position() const override { return cursor_.position(); }
  const std::shared_ptr<const InputBuffer>& input() const override { return cursor_.input(); }
  bool records_in_output_form() const override { return !big_endian_ && !nanosecond_; }

 private:
  PcapReader(InputCursor cursor, bool big_endian, bool nanosecond, uint32_t link_type, bool read_to_cut);

  InputCursor cursor_;
  const bool read_to_cut_;
  bool big_endian_;
  bool nanosecond_;
  uint32_t link_type_;
};

}  // namespace flowsieve
