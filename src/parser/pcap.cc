#include "parser/pcap.h"

#include "pcap/format.h"
#include "util/coding.h"

namespace flowsieve {

PcapReader::PcapReader(std::shared_ptr<const InputBuffer> input, bool big_endian, bool nanosecond,
                       uint32_t link_type)
    : input_(std::move(input)),
      bytes_(input_->bytes()),
      pos_(kPcapGlobalHeaderSize),
      big_endian_(big_endian),
      nanosecond_(nanosecond),
      link_type_(link_type) {}

Result<std::unique_ptr<CaptureReader>> PcapReader::open(std::shared_ptr<const InputBuffer> input) {
  Slice bytes = input->bytes();
  if (bytes.size() < kPcapGlobalHeaderSize) {
    return std::unexpected(invalid_pcap("file too small for global header"));
  }
  uint32_t magic = load_le32(bytes.data());
  bool big_endian = magic == kPcapMagicMicrosSwapped || magic == kPcapMagicNanosSwapped;
  bool nanosecond = magic == kPcapMagicNanos || magic == kPcapMagicNanosSwapped;
  uint32_t link_type = load32(bytes.data() + kPcapLinkTypeOffset, big_endian);
  return std::unique_ptr<CaptureReader>(
      new PcapReader(std::move(input), big_endian, nanosecond, link_type));
}

Result<bool> PcapReader::next_packet(PacketView* packet) {
  if (input_->damaged()) return std::unexpected(input_truncated());
  // A record header cut short at the end of the file ends the packets quietly.
  if (!bytes_.has(pos_, kPcapRecordHeaderSize)) return false;
  const PcapRecordHeader h = decode_pcap_record_header(bytes_.data() + pos_, big_endian_);
  const uint32_t captured = h.captured_length;
  pos_ += kPcapRecordHeaderSize;
  if (!bytes_.has(pos_, captured)) {
    return std::unexpected(invalid_pcap("packet incl_len " + std::to_string(captured) +
                                        " exceeds remaining data at offset " +
                                        std::to_string(pos_)));
  }
  Slice data = bytes_.sub(pos_, captured);
  pos_ += captured;
  prefetcher_.advance(bytes_, pos_);
  packet->ts_sec = h.ts_sec;
  packet->ts_usec = nanosecond_ ? h.ts_fraction / 1000 : h.ts_fraction;
  packet->orig_len = h.orig_len;
  packet->link_type = link_type_;
  packet->data = data;
  return true;
}

}  // namespace flowsieve
