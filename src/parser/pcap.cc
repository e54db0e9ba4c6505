/*
 * Reads a classic pcap capture record by record, handing out packet data as views into the input.
 * open() settles byte order, timestamp unit and link type from the global header; next_packet()
 * decodes records by them. The cursor moves only past a record found whole, so at a cut its
 * position is still where that record begins.
 */
#include "parser/pcap.h"

#include "pcap/format.h"
#include "util/coding.h"

namespace flowsieve {

PcapReader::PcapReader(InputCursor cursor, bool big_endian, bool nanosecond, uint32_t link_type,
                       bool read_to_cut)
    : cursor_(std::move(cursor)),
      read_to_cut_(read_to_cut),
      big_endian_(big_endian),
      nanosecond_(nanosecond),
      link_type_(link_type) {}

Result<std::unique_ptr<CaptureReader>> PcapReader::open(InputCursor cursor, bool read_to_cut) {
  Slice header = cursor.window(kPcapGlobalHeaderSize);
  if (header.size() < kPcapGlobalHeaderSize) {
    // A short window can come from a failed read as well as from the end of the input, so the
    // failure is asked for first.
    if (const Error* failure = cursor.failure()) return std::unexpected(*failure);
    return std::unexpected(invalid_pcap("file too small for global header"));
  }
  // Loaded little-endian whatever the file's order: a big-endian file shows one of the swapped
  // values.
  uint32_t magic = load_le32(header.data());
  bool big_endian = magic == kPcapMagicMicrosSwapped || magic == kPcapMagicNanosSwapped;
  bool nanosecond = magic == kPcapMagicNanos || magic == kPcapMagicNanosSwapped;
  uint32_t link_type = load32(header.data() + kPcapLinkTypeOffset, big_endian);
  cursor.advance(kPcapGlobalHeaderSize);
  return std::unique_ptr<CaptureReader>(
      new PcapReader(std::move(cursor), big_endian, nanosecond, link_type, read_to_cut));
}

Result<bool> PcapReader::next_packet(PacketView* packet) {
  if (input()->damaged()) return std::unexpected(input_truncated());
  Slice record = cursor_.window(kPcapRecordHeaderSize);
  if (record.size() < kPcapRecordHeaderSize) {
    if (const Error* failure = cursor_.failure()) return std::unexpected(*failure);
    // A record header cut short at the end of the capture ends the packets quietly.
    if (read_to_cut_ && !record.empty()) cut_at_ = cursor_.position();
    return false;
  }
  const PcapRecordHeader h = decode_pcap_record_header(record.data(), big_endian_);
  const uint32_t captured = h.captured_length;
  const size_t record_size = pcap_record_size(captured);
  // The window taken for the header may already span the record; only otherwise is a larger one
  // asked for.
  if (record.size() < record_size) {
    record = cursor_.window(record_size);
    if (record.size() < record_size) {
      if (const Error* failure = cursor_.failure()) return std::unexpected(*failure);
      if (read_to_cut_) {
        cut_at_ = cursor_.position();
        return false;
      }
      return std::unexpected(invalid_pcap("packet incl_len " + std::to_string(captured) +
                                          " exceeds remaining data at offset " +
                                          std::to_string(cursor_.position() + kPcapRecordHeaderSize)));
    }
  }
  packet->ts_sec = h.ts_sec;
  // A nanosecond fraction of 123456789 becomes ts_usec 123456 and ts_nsec 789.
  packet->ts_usec = nanosecond_ ? h.ts_fraction / 1000 : h.ts_fraction;
  packet->ts_nsec = nanosecond_ ? uint16_t(h.ts_fraction % 1000) : 0;
  packet->orig_len = h.orig_len;
  packet->link_type = link_type_;
  packet->data = record.sub(kPcapRecordHeaderSize, captured);
  // Taken before the advance, while the cursor still stands on the record that keep_last_packet()
  // is to mark.
  kept_mark_ = cursor_.kept_mark();
  cursor_.advance(record_size);
  return true;
}

}  // namespace flowsieve
