// An opened archive: a read-only mapping of the file, its flow table and its
// lookup index. Immutable once opened and shared by reference counting, so it
// stays valid for as long as anything holds it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/format.h"
#include "util/error.h"
#include "util/mapping_guard.h"
#include "util/os.h"
#include "util/slice.h"

namespace flowsieve::archive {

class ArchiveReader {
 public:
  // The positions (in Index::bytes) of the groups of one index section that a
  // lookup may examine, in stored order, and whether their keys ascend.
  struct SectionGroups {
    std::vector<uint64_t> positions;
    bool ascending = true;
  };

  struct Index {
    std::string bytes;  // the whole index, starting with its header
    IndexHeader header;
    // Group tables of the address, port and protocol sections, each built by
    // the first search of its section (once, even with several threads).
    struct Tables {
      std::once_flag built[3];
      SectionGroups tables[3];
    };
    std::unique_ptr<Tables> tables = std::make_unique<Tables>();
  };

  // Opens and validates the archive at path. Failures are IO errors with the
  // messages users see ("Failed to open archive", "Invalid archive footer", ...).
  static Result<std::shared_ptr<const ArchiveReader>> open(const std::string& path);

  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  ~ArchiveReader();

  // The flow table in file order.
  const std::vector<FlowEntry>& flows() const { return flows_; }
  uint32_t link_type() const { return link_type_; }
  const Footer& footer() const { return footer_; }
  const std::optional<Index>& index() const { return index_; }
  // The whole mapped file.
  Slice bytes() const { return Slice(static_cast<const uint8_t*>(mapping_), size_); }
  // The file that was opened, which an export must not replace.
  const FileId& file_id() const { return file_id_; }

  // Whether the file shrank while mapped: its missing pages read as zeros,
  // and no record read from it can be trusted.
  bool damaged() const { return guard_ && guard_->damaged(); }

  // The first flow table entry with this id, or nullptr.
  const FlowEntry* find_id(uint64_t id) const;

  // The record positions of a flow, in stored order. Fails with "Offset list
  // extends beyond file" when the list's range lies outside the file; a list
  // cut short yields the positions before the cut.
  Result<std::vector<uint64_t>> read_offsets(const FlowEntry& entry) const;

 private:
  ArchiveReader() = default;

  void* mapping_ = nullptr;
  size_t size_ = 0;
  FileId file_id_;
  std::unique_ptr<MappingGuard> guard_;
  uint32_t link_type_ = 0;
  Footer footer_;
  std::vector<FlowEntry> flows_;
  std::optional<Index> index_;
  // Builder-made tables hold ids 1..n in order; then an id is found directly.
  bool ids_are_positions_ = false;
};

}  // namespace flowsieve::archive
