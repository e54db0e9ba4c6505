// The bytes of a capture: a read-only mapping of the file, or what was read
// from a pipe or standard input. The readers parse them; packets are views
// into them, valid while the input lives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/mapping_guard.h"
#include "util/os.h"
#include "util/slice.h"

namespace flowsieve {

// The whole input as one immutable byte sequence: a read-only mapping of the
// file, or everything read from standard input. Shared by the reader and by
// whoever holds packets (packet data are views into it).
class InputBuffer {
 public:
  // Maps the file at path, or reads standard input to its end when path is
  // "-". Failures are IO errors with the operating system's text.
  static Result<std::shared_ptr<const InputBuffer>> read(const std::string& path);
  // A buffer over bytes already in memory, read from the file file_id if any.
  static std::shared_ptr<const InputBuffer> from_bytes(std::string bytes,
                                                       std::optional<FileId> file_id = std::nullopt);

  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer();

  Slice bytes() const { return Slice(data_, size_); }

  // Whether the bytes are a mapping of a file (not read into memory).
  bool mapped() const { return mapping_ != nullptr; }

  // The file the bytes came from, when they came from a regular file (read
  // from a path, or from standard input redirected from one): no output of
  // the run may replace it.
  const std::optional<FileId>& file_id() const { return file_id_; }

  // Whether a page of the mapped file went missing while it was read (the
  // file shrank): such pages read as zeros. Cheap enough for every packet.
  bool damaged() const { return guard_ && guard_->damaged(); }

  // damaged(), or the file is now shorter than its mapping. Writes straight
  // from a missing page fail (EFAULT) without marking the mapping damaged,
  // so the end of an operation and its error paths ask this.
  bool shrunk() const;

  // Takes the mapped pages before offset out of this process's page tables.
  // Their bytes stay readable: touching them again maps them anew from the
  // file. Unmapping a large mapping in one go costs a noticeable time at the
  // end of a run; letting go of the pages behind the reading position
  // spreads that work over the run. Not to be called from two threads at
  // once; without a mapping it does nothing.
  void unmap_before(uint64_t offset) const;

  // Puts the mapped pages of [begin, end) into this process's page tables
  // (reading them from the file first if they are not cached), so that
  // touching them costs no fault. Returns false when that cannot be done:
  // no mapping, a kernel without the means, or pages past the file's end.
  bool map_pages(uint64_t begin, uint64_t end) const;

  // Asks the kernel to start reading the pages of [begin, end) of a mapped
  // file that are not cached, and returns without waiting for them. Pages
  // already cached cost a lookup each. Without a mapping it does nothing.
  void fetch(uint64_t begin, uint64_t end) const;

 private:
  InputBuffer() = default;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  void* mapping_ = nullptr;  // munmap'ed on destruction when set
  int fd_ = -1;              // the mapped file, kept open to see it shrink
  std::optional<FileId> file_id_;
  mutable uint64_t unmapped_ = 0;  // pages before it were let go (unmap_before)
  std::unique_ptr<MappingGuard> guard_;
  std::string owned_;  // standard input or in-memory bytes
};

// The failure of reading a capture file that shrank while it was read.
Error input_truncated();

}  // namespace flowsieve
