/*
 * Reads the records of a classic pcap file one at a time out of the shared input buffer. open
 * takes byte order, timestamp unit and link type from the global header and refuses input shorter
 * than that header. Each next_packet call then decodes the record at pos_ and hands out a view of
 * its data, so the bytes are not copied.
 */
#include "parser/pcap.h"

#include "parser/pcap_format.h"
#include "util/coding.h"

namespace flowsieve {

// bytes_ is taken from the member input_, since the parameter has been moved from by then; this
// relies on input_ being declared before bytes_.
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

Result<bool> PcapReader::next_packet(RawPacket* packet) {
  // Asked before the end test, so that damage noted while reading the last packet is an error and
  // not a quiet end.
  if (input_->damaged()) return std::unexpected(input_truncated());
  // A record header cut short at the end of the file ends the packets quietly.
  if (!bytes_.has(pos_, kPcapRecordHeaderSize)) return false;
  const uint8_t* h = bytes_.data() + pos_;
  uint32_t seconds = load32(h + kPcapRecordSecondsOffset, big_endian_);
  uint32_t fraction = load32(h + kPcapRecordFractionOffset, big_endian_);
  uint32_t captured = load32(h + kPcapRecordCapturedLengthOffset, big_endian_);
  uint32_t orig_len = load32(h + kPcapRecordOrigLenOffset, big_endian_);
  pos_ += kPcapRecordHeaderSize;
  // Unlike a cut header, cut data is an error. In a 100-byte file, a first record claiming 100
  // bytes fails at offset 40, where 60 are left.
  if (!bytes_.has(pos_, captured)) {
    return std::unexpected(invalid_pcap("packet incl_len " + std::to_string(captured) +
                                        " exceeds remaining data at offset " +
                                        std::to_string(pos_)));
  }
  Slice data = bytes_.sub(pos_, captured);
  pos_ += captured;
  read_ahead_.advance(bytes_, pos_);
  // Nanoseconds are truncated, not rounded: 1999 becomes 1 microsecond.
  make_packet(packet, seconds, nanosecond_ ? fraction / 1000 : fraction, orig_len, data,
              link_type_);
  return true;
}

}  // namespace flowsieve
