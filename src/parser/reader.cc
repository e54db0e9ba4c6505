#include "parser/reader.h"

#include "parser/pcap.h"
#include "parser/pcapng.h"
#include "pcap/format.h"
#include "util/coding.h"

namespace flowsieve {

Error invalid_pcap(std::string detail) {
  return Error{ErrorKind::kRuntime, "Invalid PCAP format: " + detail};
}

Error invalid_pcapng(std::string detail) {
  return Error{ErrorKind::kRuntime, "Invalid PCAP-NG format: " + detail};
}

Error unsupported_format() {
  return Error{ErrorKind::kRuntime, "Unsupported file format (unknown magic number)"};
}

Result<std::unique_ptr<CaptureReader>> open_capture(const std::string& path) {
  Result<std::shared_ptr<const InputBuffer>> input = InputBuffer::read(path);
  if (!input) return std::unexpected(input.error());
  return open_reader(std::move(*input));
}

Result<std::unique_ptr<CaptureReader>> open_reader(std::shared_ptr<const InputBuffer> input) {
  Slice head = input->head();
  if (head.size() < 4) return std::unexpected(unsupported_format());
  switch (load_le32(head.data())) {
    case kPcapMagicMicros:
    case kPcapMagicMicrosSwapped:
    case kPcapMagicNanos:
    case kPcapMagicNanosSwapped:
      return PcapReader::open(InputCursor(std::move(input)));
    case kPcapNgSectionHeaderType:
      return PcapNgReader::open(InputCursor(std::move(input)));
    default:
      return std::unexpected(unsupported_format());
  }
}

}  // namespace flowsieve
