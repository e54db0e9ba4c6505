/*
 * Appends chunks through a write buffer to a temporary file, then maps that file and walks chains
 * of chunks backwards. The first write_chunk() creates the file, and map() flushes the buffer
 * before mapping. gather() records each chain's positions, last chunk first, for emit() to replay
 * in reverse. size_ ties the steps together: it gives each chunk its position and bounds the
 * mapping.
 */
#include "archive/offset_spill.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cassert>

#include "util/os.h"

namespace flowsieve::archive {

OffsetSpill::~OffsetSpill() {
  if (mapping_) ::munmap(mapping_, size_);
  if (fd_ >= 0) ::close(fd_);
}

Result<uint64_t> OffsetSpill::write_chunk(uint64_t prev, Slice bytes) {
  if (fd_ < 0) {
    if (Status s = create(); !s) return std::unexpected(s.error());
  }
  uint8_t header[kChunkHeaderSize];
  store_le64(header, prev);
  store_le32(header + 8, uint32_t(bytes.size()));
  if (Status s = buffer_.append(fd_, Slice(header, sizeof header)); !s) return std::unexpected(s.error());
  if (Status s = buffer_.append(fd_, bytes); !s) return std::unexpected(s.error());
  // Counts bytes still waiting in buffer_ too. A first chunk of 5 bytes is at 0, the next at 12 +
  // 5 = 17.
  uint64_t position = size_;
  size_ += sizeof header + bytes.size();
  return position;
}

Status OffsetSpill::map() {
  // With nothing written, mapping_ stays null and gather() leaves every chain empty.
  if (fd_ < 0 || size_ == 0) return {};
  if (Status s = buffer_.flush(fd_); !s) return s;
  buffer_.release();
  void* mapping = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
  if (mapping == MAP_FAILED) return os_error(ErrorKind::kRuntime, errno);
  mapping_ = mapping;
  return {};
}

void OffsetSpill::gather(const uint64_t* lasts, size_t count) {
  assert(count <= kGatherFlows);
  const uint8_t* base = static_cast<const uint8_t*>(mapping_);
  uint64_t at[kGatherFlows];
  for (size_t j = 0; j < count; ++j) {
    chains_[j].clear();
    at[j] = lasts[j];
  }
  for (bool more = true; more;) {
    more = false;
    for (size_t j = 0; j < count; ++j) {
      if (at[j] == kNoChunk) continue;
      if (!base || at[j] >= size_ || size_ - at[j] < kChunkHeaderSize) {
        at[j] = kNoChunk;
        continue;
      }
      chains_[j].push_back(at[j]);
      uint64_t prev = load_le64(base + at[j]);
      // Positions strictly fall along a chain, so a damaged link cannot make the loop endless.
      at[j] = prev != kNoChunk && prev >= at[j] ? kNoChunk : prev;  // chunks only point back
      more = more || at[j] != kNoChunk;
    }
  }
}

Status OffsetSpill::create() {
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so dir is empty.
  std::string dir = archive_temp_path_.substr(0, archive_temp_path_.rfind('/') + 1);
  fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return {};
  // Without unnamed files here: a private named one, removed at once.
  std::string path = archive_temp_path_ + ".offsets";
  ::unlink(path.c_str());
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    return fail(ErrorKind::kIO, "Failed to create temp archive file: " + path, os_error_text(errno));
  }
  ::unlink(path.c_str());
  return {};
}

}  // namespace flowsieve::archive
