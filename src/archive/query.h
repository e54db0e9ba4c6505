// Searches, packet reading and pcap export over an opened archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/reader.h"

namespace flowsieve::archive {

// Flows whose source or destination matches, through the lookup index when
// the archive has one and by scanning the flow table otherwise. Results point
// into reader.flows().
std::vector<const FlowEntry*> find_by_address(const ArchiveReader& reader, const Address16& address);
std::vector<const FlowEntry*> find_by_port(const ArchiveReader& reader, uint16_t port);
std::vector<const FlowEntry*> find_by_protocol(const ArchiveReader& reader, uint8_t proto);

// One stored packet; data is a view into the reader's mapping.
struct StoredPacket {
  uint32_t ts_sec = 0;
  uint32_t ts_usec = 0;
  uint32_t orig_len = 0;
  Slice data;
};

// The packets of one flow in stored order. Records that do not fit in the
// file, or start before the end of the flow's previous record, are skipped;
// a list outside the file fails with "Offset list extends beyond file".
Result<std::vector<StoredPacket>> read_packets(const ArchiveReader& reader, const FlowEntry& entry);

// Fails with "Archive file was truncated while it was read" once any page of
// the reader's file went missing; bytes read from it may then be zeros. Check
// it after copying record bytes out of views that read_packets gave.
Status check_intact(const ArchiveReader& reader);

// Bounds an export of several flows. In an intact archive every record
// belongs to one flow, so the records of all flows together never hold more
// bytes than the file; damaged offset lists that share records would make an
// export grow far beyond it.
class ExportBudget {
 public:
  explicit ExportBudget(const ArchiveReader& reader) : left_(reader.bytes().size()) {}
  // Takes bytes from the budget; false (taking nothing) when they exceed it.
  bool spend(uint64_t bytes);

 private:
  uint64_t left_;
};

// One flow as a standalone pcap file, with the archive's link type. Records
// that do not fit in the file, or start before the end of the flow's
// previous record, are skipped. With a budget, an export that would exceed
// it fails with "Offset lists of several flows overlap: the archive is
// damaged".
Result<std::string> flow_pcap(const ArchiveReader& reader, const FlowEntry& entry,
                              ExportBudget* budget = nullptr);

// Several flows as one pcap file, their records merged in time order (each
// flow's own order kept; on equal times, the flow earlier in entries first),
// with the budget and failures of flow_pcap.
Result<std::string> flows_pcap(const ArchiveReader& reader, const std::vector<const FlowEntry*>& entries,
                               ExportBudget* budget = nullptr);

}  // namespace flowsieve::archive
