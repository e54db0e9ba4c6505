// Where the builder's offset lists go as they grow, so that its memory grows
// with the number of flows, never with their packets: an unnamed file beside
// the archive, of chunks [position of the same flow's previous chunk, or
// kNoChunk: u64 LE][length: u32 LE][bytes]. At the end the file is mapped
// and each flow's chain is followed back to its first chunk. The file
// vanishes when closed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "util/coding.h"
#include "util/error.h"
#include "util/slice.h"
#include "util/write_buffer.h"

namespace flowsieve::archive {

class OffsetSpill {
 public:
  static constexpr uint64_t kNoChunk = UINT64_MAX;
  // Chains gather() follows side by side (see there).
  static constexpr size_t kGatherFlows = 16;

  // The file goes beside the archive's temporary file.
  OffsetSpill(std::string archive_temp_path, uint64_t buffer_bytes)
      : archive_temp_path_(std::move(archive_temp_path)), buffer_(buffer_bytes) {}
  OffsetSpill(const OffsetSpill&) = delete;
  OffsetSpill& operator=(const OffsetSpill&) = delete;
  ~OffsetSpill();

  // Stores bytes as the chunk after prev (kNoChunk for a flow's first);
  // returns the new chunk's position. REQUIRES: before map().
  Result<uint64_t> write_chunk(uint64_t prev, Slice bytes);

  // Makes the chunks readable. REQUIRES: once, after the last write_chunk.
  Status map();

  // Most chains hold a few chunks spread over the whole file, and each step
  // back needs the chunk before it loaded: followed one flow at a time,
  // every step is a wait on memory. gather() follows the chains of up to
  // kGatherFlows flows side by side, so that their waits overlap; emit()
  // then hands out one flow's chunks. A chain that leaves the file (it
  // cannot, unless the file was changed behind the builder's back) ends
  // there. REQUIRES: after map(); count <= kGatherFlows.
  void gather(const uint64_t* lasts, size_t count);

  // Calls append with the bytes of each chunk of the j-th flow of the last
  // gather(), first chunk first.
  template <class Append>
  Status emit(size_t j, Append append) {
    const uint8_t* base = static_cast<const uint8_t*>(mapping_);
    for (auto it = chains_[j].rbegin(); it != chains_[j].rend(); ++it) {
      uint64_t length = std::min<uint64_t>(load_le32(base + *it + 8), size_ - *it - kChunkHeaderSize);
      if (Status s = append(Slice(base + *it + kChunkHeaderSize, length)); !s) return s;
    }
    return {};
  }

 private:
  static constexpr size_t kChunkHeaderSize = 12;

  // Made when the first list outgrows memory: most archives need none.
  Status create();

  std::string archive_temp_path_;
  int fd_ = -1;
  WriteBuffer buffer_;
  uint64_t size_ = 0;
  void* mapping_ = nullptr;
  std::vector<uint64_t> chains_[kGatherFlows];  // gather()'s, reused
};

}  // namespace flowsieve::archive
