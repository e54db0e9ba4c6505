/*
 * Picks the reader for a capture by its first four bytes and supplies the behaviour readers of a
 * single input share. A streamed input gives back chunks as the consumer finishes with them; any
 * other gets a pager, told by note_read() how far reading has come and by consumed_before() how
 * far consumption has. Without start_read_ahead() there is no pager, and both calls then do
 * nothing for such an input.
 */
#include "parser/reader.h"

#include "parser/pcap.h"
#include "parser/pcapng.h"
#include "pcap/format.h"
#include "util/coding.h"

namespace flowsieve {

void CaptureReader::start_read_ahead() {
  if (input()->stream()) return;  // its filler reads ahead
  pager_ = std::make_unique<InputPager>(input());
  pager_->start();
}

void CaptureReader::note_read() {
  if (pager_) pager_->read_to(position());
}

void CaptureReader::consumed_before(const uint8_t* p) {
  const InputBuffer& in = *input();
  if (ChunkStream* stream = in.stream()) {
    stream->release_before(p);
  } else if (pager_) {
    // The pager goes by offsets from the start of the input; null, meaning every packet is done
    // with, becomes the full size.
    pager_->consumed_before(p ? uint64_t(p - in.bytes().data()) : in.bytes().size());
  }
}

std::vector<FileId> CaptureReader::input_files() const {
  if (const std::optional<FileId>& id = input()->file_id()) return {*id};
  return {};
}

std::vector<CutInput> CaptureReader::cut_inputs() const {
  if (!cut_at_) return {};
  return {CutInput{"", *cut_at_}};
}

void report_cut_inputs(const CaptureReader& reader, RunCounters& counters, std::vector<CutInput>* out) {
  std::vector<CutInput> cut = reader.cut_inputs();
  // The count is published even when zero or when out is null, and before the move empties the
  // list.
  RunCounters::publish(counters.inputs_cut_short, cut.size());
  if (out) *out = std::move(cut);
}

Error invalid_pcap(std::string detail) {
  return Error{ErrorKind::kRuntime, "Invalid PCAP format: " + detail};
}

Error invalid_pcapng(std::string detail) {
  return Error{ErrorKind::kRuntime, "Invalid PCAP-NG format: " + detail};
}

Error unsupported_format() {
  return Error{ErrorKind::kRuntime, "Unsupported file format (unknown magic number)"};
}

Result<std::unique_ptr<CaptureReader>> open_capture(const std::string& path, Behaviour behaviour) {
  Result<std::shared_ptr<const InputBuffer>> input =
      InputBuffer::read(path, {.decompress = behaviour == Behaviour::kFull});
  if (!input) return std::unexpected(input.error());
  return open_reader(std::move(*input), behaviour);
}

Result<std::unique_ptr<CaptureReader>> open_reader(std::shared_ptr<const InputBuffer> input, Behaviour behaviour) {
  Slice head = input->head();
  // An input too short to hold a magic number, an empty one included, is reported as an unknown
  // format.
  if (head.size() < 4) return std::unexpected(unsupported_format());
  switch (load_le32(head.data())) {
    case kPcapMagicMicros:
    case kPcapMagicMicrosSwapped:
    case kPcapMagicNanos:
    case kPcapMagicNanosSwapped:
      return PcapReader::open(InputCursor(std::move(input)), behaviour == Behaviour::kFull);
    case kPcapNgSectionHeaderType:
      return PcapNgReader::open(InputCursor(std::move(input)), behaviour == Behaviour::kFull);
    default:
      return std::unexpected(unsupported_format());
  }
}

}  // namespace flowsieve
