#include "archive/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "util/os.h"

namespace flowsieve::archive {
namespace {

// cause: the system's error behind the failure, when there is one.
std::unexpected<Error> open_error(const char* message, int cause = 0) {
  return fail(ErrorKind::kIO, message, cause ? os_error_text(cause) : std::string());
}

// start + length lies within size, computed without wrapping.
bool range_fits(uint64_t start, uint64_t length, uint64_t size) {
  // With size 100, start 90 and length 20, 20 is compared with the 10 bytes left and fails; start
  // 100 with length 0 passes.
  return start <= size && length <= size - start;
}

}  // namespace

ArchiveReader::~ArchiveReader() {
  // The guard was given this address range, so it goes before munmap frees the range for reuse by
  // other mappings.
  guard_.reset();
  if (mapping_) ::munmap(mapping_, size_);
}

Result<std::shared_ptr<const ArchiveReader>> ArchiveReader::open(const std::string& path) {
  // Never waits: a FIFO would block the open until a writer came.
  std::expected<OpenFile, int> file = open_with_status(path, O_RDONLY | O_NONBLOCK);
  if (!file) return open_error("Failed to open archive", file.error());
  const int fd = file->fd;
  const struct stat& st = file->st;
  // Only a regular file's bytes can be mapped (a directory, a FIFO or a
  // device cannot be an archive).
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return open_error("Failed to mmap archive", S_ISDIR(st.st_mode) ? EISDIR : ENODEV);
  }
  uint64_t size = uint64_t(st.st_size);
  if (size < kFooterSize) {
    ::close(fd);
    return open_error("File too small to be a valid archive");
  }
  void* mapping = size > uint64_t(INT64_MAX)
                      ? MAP_FAILED
                      : ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
  int map_err = size > uint64_t(INT64_MAX) ? EFBIG : errno;
  ::close(fd);  // the mapping stays valid on its own
  if (mapping == MAP_FAILED) return open_error("Failed to mmap archive", map_err);

  std::shared_ptr<ArchiveReader> reader(new ArchiveReader());
  reader->mapping_ = mapping;
  reader->size_ = size_t(size);
  reader->file_id_ = flowsieve::file_id(st);
  reader->guard_ = MappingGuard::guard(mapping, size_t(size));
  // Unguarded, a file that shrinks would kill the process.
  if (!reader->guard_) return open_error("Failed to mmap archive", ENOMEM);
  const uint8_t* bytes = static_cast<const uint8_t*>(mapping);
  reader->link_type_ = load_le32(bytes + kHeaderLinkTypeOffset);

  const uint8_t* footer = bytes + size - kFooterSize;
  if (std::memcmp(footer, kFooterMagic, sizeof kFooterMagic) != 0) {
    return open_error("Invalid archive footer");
  }
  reader->footer_ = decode_footer(footer);
  const Footer& f = reader->footer_;
  if (!range_fits(f.flow_table_offset, f.flow_table_length, size)) {
    return open_error("Flow table extends beyond file");
  }
  // The table length decides the number of entries (a trailing partial entry
  // is ignored); the footer's flow count decides nothing.
  size_t count = size_t(f.flow_table_length / kFlowEntrySize);
  reader->flows_.reserve(count);
  bool dense = true;
  for (size_t i = 0; i < count; ++i) {
    reader->flows_.push_back(decode_flow_entry(bytes + f.flow_table_offset + i * kFlowEntrySize));
    dense = dense && reader->flows_.back().id == i + 1;
  }
  reader->ids_are_positions_ = dense;

  if (f.index_offset != 0 && f.index_length >= kIndexHeaderSize &&
      range_fits(f.index_offset, f.index_length, size)) {
    Index index;
    index.bytes.assign(reinterpret_cast<const char*>(bytes + f.index_offset),
                       size_t(f.index_length));
    index.header = decode_index_header(reinterpret_cast<const uint8_t*>(index.bytes.data()));
    reader->index_ = std::move(index);
  }
  return std::shared_ptr<const ArchiveReader>(std::move(reader));
}

const FlowEntry* ArchiveReader::find_id(uint64_t id) const {
  if (ids_are_positions_) {
    return id >= 1 && id <= flows_.size() ? &flows_[size_t(id - 1)] : nullptr;
  }
  // With duplicate ids, the first entry in table order wins.
  for (const FlowEntry& e : flows_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

Result<std::vector<uint64_t>> ArchiveReader::read_offsets(const FlowEntry& entry) const {
  if (!range_fits(entry.offset_list_pos, entry.offset_list_len, size_)) {
    return fail(ErrorKind::kRuntime, "Offset list extends beyond file");
  }
  std::vector<uint64_t> positions;
  if (entry.packet_count == 0 || entry.offset_list_len < kOffsetListHead) return positions;
  const uint8_t* p = bytes().data() + entry.offset_list_pos;
  const uint8_t* end = p + entry.offset_list_len;
  // Every further position takes at least one byte: that bounds the count.
  positions.reserve(std::min<uint64_t>(entry.packet_count, 1 + (end - p - kOffsetListHead)));
  uint64_t position = load_le64(p);
  positions.push_back(position);
  p += kOffsetListHead;
  while (positions.size() < entry.packet_count && p < end) {
    uint64_t delta;
    if (!decode_varint(p, end, &delta)) break;  // cut short or too large: stop here
    // A head of 100 with differences 50 and 60 gives 100, 150, 210. Positions aren't checked
    // against the file here; readable_records does that.
    position += delta;
    positions.push_back(position);
    p += varint_length(delta);
  }
  return positions;
}

}  // namespace flowsieve::archive
