// The bytes of a capture: a read-only mapping of the file, bytes in memory,
// or a stream (a pipe, standard input that is not a file) read in chunks as
// the packets are needed. The readers parse them through an InputCursor;
// packets are views into them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "input/byte_source.h"
#include "input/chunk_stream.h"
#include "input/decompress.h"
#include "util/error.h"
#include "util/mapping_guard.h"
#include "util/os.h"
#include "util/slice.h"

namespace flowsieve {

// A capture's bytes. A whole input (a mapping or bytes in memory) is one
// immutable byte sequence, valid while the input lives; a streamed one is a
// ChunkStream, whose chunks are used again once the consumer is done with
// their packets. Shared by the reader and by whoever holds packets.
struct InputOptions {
  // Compressed data (by its magic bytes) is decompressed as it is read.
  bool decompress = false;
};

class InputBuffer {
 public:
  // The first bytes of an input, enough to recognise its format; a stream
  // reads no more before the format is known.
  static constexpr size_t kHeadBytes = 8;

  // Maps the file at path, or standard input when path is "-" and it is a
  // regular file; streams it when it is not (a pipe, a device), or when it
  // is compressed and options ask for decompression. Failures are IO errors
  // with the operating system's text, or the decompressor's errors.
  static Result<std::shared_ptr<const InputBuffer>> read(const std::string& path,
                                                         const InputOptions& options = {});
  // A buffer over bytes already in memory, read from the file file_id if any.
  static std::shared_ptr<const InputBuffer> from_bytes(std::string bytes,
                                                       std::optional<FileId> file_id = std::nullopt);
  // A streamed input of source's bytes; reads its first bytes at once.
  static Result<std::shared_ptr<const InputBuffer>> from_source(std::unique_ptr<ByteSource> source,
                                                                ChunkStream::Geometry geometry = {});

  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer();

  // The size of a streamed input, which is known only at its end.
  static constexpr uint64_t kUnknownSize = UINT64_MAX;
  // The input's size, or kUnknownSize.
  uint64_t size() const { return stream_ ? kUnknownSize : size_; }

  // All the bytes of a whole input; empty for a streamed one.
  Slice bytes() const { return Slice(data_, size_); }

  // The compression the input's bytes were read through, or kNone.
  Compression compression() const { return compression_; }

  // The first kHeadBytes bytes, or all there are when fewer.
  Slice head() const;

  // The chunks of a streamed input; null for a whole one. The reading
  // thread's cursor and the consumer use them (ChunkStream says who may
  // call what).
  ChunkStream* stream() const { return stream_.get(); }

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
  // already cached cost a lookup each. Without a mapping, or once the
  // descriptor is closed, it does nothing.
  void fetch(uint64_t begin, uint64_t end) const;

  // Closes the mapped file's descriptor, which the mapping does not need: a
  // run over thousands of files then holds few open. shrunk() then tells
  // whether the file had shrunk by the time it was closed. Any thread.
  void close_descriptor() const;

 private:
  InputBuffer() = default;
  // A streamed input of source's bytes, of which head was read already.
  static Result<std::shared_ptr<InputBuffer>> stream_of(std::unique_ptr<ByteSource> source,
                                                        std::string head, Compression compression,
                                                        ChunkStream::Geometry geometry = {});
  static Result<std::shared_ptr<InputBuffer>> decompressed(std::unique_ptr<ByteSource> source,
                                                           Compression compression);
  static Result<std::shared_ptr<InputBuffer>> stream_from(int fd, bool owned, const InputOptions& options);

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  void* mapping_ = nullptr;  // munmap'ed on destruction when set
  mutable int fd_ = -1;  // the mapped file, kept open to see it shrink; guarded by fd_mutex_
  mutable bool shrunk_when_closed_ = false;  // guarded by fd_mutex_
  mutable std::mutex fd_mutex_;
  std::optional<FileId> file_id_;
  mutable uint64_t unmapped_ = 0;  // pages before it were let go (unmap_before)
  std::unique_ptr<MappingGuard> guard_;
  std::string owned_;  // in-memory bytes
  std::string head_;   // a streamed input's first bytes
  Compression compression_ = Compression::kNone;
  std::unique_ptr<ChunkStream> stream_;
};

// The failure of reading a capture file that shrank while it was read.
Error input_truncated();

}  // namespace flowsieve
