// Reader for classic pcap files (either byte order, micro- or nanosecond).
#pragma once

#include "parser/reader.h"
#include "util/prefetch.h"

namespace flowsieve {

class PcapReader final : public CaptureReader {
 public:
  // The caller has seen one of the four pcap magic numbers.
  static Result<std::unique_ptr<CaptureReader>> open(std::shared_ptr<const InputBuffer> input);

  uint32_t link_type() const override { return link_type_; }
  Result<bool> next_packet(PacketView* packet) override;
  uint64_t position() const override { return pos_; }
  const std::shared_ptr<const InputBuffer>& input() const override { return input_; }
  bool records_in_output_form() const override { return !big_endian_ && !nanosecond_; }

 private:
  PcapReader(std::shared_ptr<const InputBuffer> input, bool big_endian, bool nanosecond,
             uint32_t link_type);

  std::shared_ptr<const InputBuffer> input_;
  Slice bytes_;
  CachePrefetcher prefetcher_;
  uint64_t pos_;
  bool big_endian_;
  bool nanosecond_;
  uint32_t link_type_;
};

}  // namespace flowsieve
