/*
 * Turns a path, a descriptor, a byte source or a string into a buffer that readers share. read()
 * chooses the form: a regular file is normally mapped and guarded, while pipes, devices and data
 * to be decompressed go through stream_of(), which takes the first bytes and leaves the rest to a
 * ChunkStream. Whole inputs fill data_ and size_, streamed ones head_ and stream_. The const
 * methods for pages and the descriptor change mutable state: fd_ and shrunk_when_closed_ under
 * fd_mutex_, unmapped_ without a lock.
 */
#include "input/input.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace flowsieve {

InputBuffer::~InputBuffer() {
  // The guard goes before the mapping it watches: once unmapped, the address range may be given to
  // another mapping.
  guard_.reset();
  if (mapping_) ::munmap(mapping_, size_);
  if (fd_ >= 0) ::close(fd_);
}

bool InputBuffer::shrunk() const {
  if (damaged()) return true;
  std::lock_guard lock(fd_mutex_);
  struct stat st;
  // The answer recorded at closing counts from then on, since fd_ is -1 by that time. A failing
  // fstat counts as not shrunk.
  return shrunk_when_closed_ || (fd_ >= 0 && ::fstat(fd_, &st) == 0 && uint64_t(st.st_size) < size_);
}

void InputBuffer::close_descriptor() const {
  std::lock_guard lock(fd_mutex_);
  // A second call must stop here, or it would overwrite the recorded answer.
  if (fd_ < 0) return;
  struct stat st;
  shrunk_when_closed_ = ::fstat(fd_, &st) == 0 && uint64_t(st.st_size) < size_;
  ::close(fd_);
  fd_ = -1;
}

void InputBuffer::unmap_before(uint64_t offset) const {
  if (!mapping_) return;
  const uint64_t page_size = uint64_t(::sysconf(_SC_PAGESIZE));
  // Rounded down, so a page still partly in use is kept: with 4096-byte pages an offset of 10000
  // gives 8192. A partial last page therefore stays until munmap.
  uint64_t end = std::min<uint64_t>(offset, size_) / page_size * page_size;
  if (end <= unmapped_) return;
  // A private mapping of pages never written: dropping them loses nothing.
  ::madvise(static_cast<uint8_t*>(mapping_) + unmapped_, end - unmapped_, MADV_DONTNEED);
  unmapped_ = end;
}

bool InputBuffer::map_pages(uint64_t begin, uint64_t end) const {
#ifdef MADV_POPULATE_READ
  if (!mapping_) return false;
  const uint64_t page_size = uint64_t(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so the page holding begin is included; the end may lie
  // inside a page.
  begin = begin / page_size * page_size;
  end = std::min<uint64_t>(end, size_);
  // An empty range, or one wholly past the end, counts as mapped.
  if (begin >= end) return true;
  // Fails (EFAULT) rather than raising SIGBUS for pages past a shrunk file.
  return ::madvise(static_cast<uint8_t*>(mapping_) + begin, end - begin, MADV_POPULATE_READ) == 0;
#else
  (void)begin;
  (void)end;
  return false;
#endif
}

void InputBuffer::fetch(uint64_t begin, uint64_t end) const {
  if (!mapping_) return;
  end = std::min<uint64_t>(end, size_);
  // The kernel reads at most about its read-ahead window (128 KiB up to a
  // few MiB, by the device) of one request, and skips the rest: ask in
  // pieces no larger than the usual window.
  constexpr uint64_t kPiece = 512 << 10;
  // A range of 0 to 1200000 goes out as two pieces of 524288 bytes and one of 151424. The lock is
  // taken anew for each piece, so close_descriptor() can come in between; the next piece then sees
  // fd_ at -1 and stops, rather than using a closed number.
  for (uint64_t at = begin; at < end; at += kPiece) {
    std::lock_guard lock(fd_mutex_);
    if (fd_ < 0) return;
    ::posix_fadvise(fd_, off_t(at), off_t(std::min(kPiece, end - at)), POSIX_FADV_WILLNEED);
  }
}

std::shared_ptr<const InputBuffer> InputBuffer::from_bytes(std::string bytes,
                                                          std::optional<FileId> file_id) {
  std::shared_ptr<InputBuffer> buffer(new InputBuffer());
  buffer->owned_ = std::move(bytes);
  // Taken from owned_ after the move: a short string keeps its bytes inside the string object, so
  // a pointer into the argument would dangle.
  buffer->data_ = reinterpret_cast<const uint8_t*>(buffer->owned_.data());
  buffer->size_ = buffer->owned_.size();
  buffer->file_id_ = file_id;
  return buffer;
}

Slice InputBuffer::head() const {
  if (stream_) return Slice(head_);
  return bytes().sub(0, std::min(size_, kHeadBytes));
}

namespace {

// Tops head up to InputBuffer::kHeadBytes bytes of source, or as many as it has.
Status read_head(ByteSource& source, std::string* head) {
  // What head already holds counts towards the total, so a full head causes no read. It must not
  // be longer than kHeadBytes, as the resize would cut it.
  size_t got = head->size();
  head->resize(InputBuffer::kHeadBytes);
  // One read may bring fewer bytes than asked for, as from a pipe, so only a read of 0 ends the
  // input early.
  while (got < head->size()) {
    Result<size_t> n = source.read(reinterpret_cast<uint8_t*>(head->data()) + got, head->size() - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  // Drops the zero padding when the input was shorter.
  head->resize(got);
  return {};
}

}  // namespace

Result<std::shared_ptr<const InputBuffer>> InputBuffer::from_source(std::unique_ptr<ByteSource> source,
                                                                  ChunkStream::Geometry geometry) {
  return stream_of(std::move(source), "", Compression::kNone, geometry);
}

Result<std::shared_ptr<InputBuffer>> InputBuffer::stream_of(std::unique_ptr<ByteSource> source,
                                                            std::string head, Compression compression,
                                                            ChunkStream::Geometry geometry) {
  if (Status s = read_head(*source, &head); !s) return std::unexpected(s.error());
  std::shared_ptr<InputBuffer> buffer(new InputBuffer());
  // Copied before head is moved into the ChunkStream, which needs the same bytes as the start of
  // its data.
  buffer->head_ = head;
  buffer->compression_ = compression;
  buffer->stream_ = std::make_unique<ChunkStream>(std::move(source), std::move(head), geometry);
  return buffer;
}

Result<std::shared_ptr<InputBuffer>> InputBuffer::decompressed(std::unique_ptr<ByteSource> source,
                                                               Compression compression) {
  Result<std::unique_ptr<ByteSource>> bytes = decompressing_source(compression, std::move(source));
  if (!bytes) return std::unexpected(bytes.error());
  // The empty head makes stream_of() read decompressed bytes, so head() shows the format inside
  // the compression. Damage at the very start can thus fail here already.
  return stream_of(std::move(*bytes), "", compression,
                   ChunkStream::for_reads_of(direct_read_bytes(compression)));
}

Result<std::shared_ptr<InputBuffer>> InputBuffer::stream_from(int fd, bool owned, const InputOptions& options) {
  Result<std::unique_ptr<ByteSource>> source = fd_source(fd, owned);
  if (!source) return std::unexpected(source.error());
  std::string head;
  if (Status s = read_head(**source, &head); !s) return std::unexpected(s.error());
  Compression compression = options.decompress ? compression_of(Slice(head)) : Compression::kNone;
  if (compression != Compression::kNone) {
    // The bytes examined are gone from the descriptor, and a pipe cannot be rewound, so they are
    // put back in front for the decompressor.
    return decompressed(prefixed_source(std::move(head), std::move(*source)), compression);
  }
  return stream_of(std::move(*source), std::move(head), Compression::kNone);
}

Result<std::shared_ptr<const InputBuffer>> InputBuffer::read(const std::string& path,
                                                            const InputOptions& options) {
  int fd;
  struct stat st;
  if (path == "-") {
    if (::fstat(STDIN_FILENO, &st) != 0) return os_error(ErrorKind::kIO, errno);
    // Standard input stays open for whoever else reads it. A file it was
    // read into already is read on from where it stands.
    if (!S_ISREG(st.st_mode) || ::lseek(STDIN_FILENO, 0, SEEK_CUR) != 0) {
      return stream_from(STDIN_FILENO, /*owned=*/false, options);
    }
    // The buffer closes its descriptor, so it gets a duplicate and standard input stays open.
    fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return os_error(ErrorKind::kIO, errno);
  } else {
    std::expected<OpenFile, int> file = open_with_status(path, O_RDONLY);
    if (!file) return os_error(ErrorKind::kIO, file.error());
    fd = file->fd;
    st = file->st;
    // Pipes and devices (a process substitution, say) cannot be mapped.
    if (!S_ISREG(st.st_mode)) return stream_from(fd, /*owned=*/true, options);
  }
  if (options.decompress) {
    // A compressed file is read as a stream of what it holds, from its start.
    uint8_t head[kHeadBytes];
    // pread leaves the file position alone, so the source made below still starts at the first
    // byte. A failed read gives an empty head, hence kNone, and the file is mapped.
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    Compression compression = compression_of(Slice(head, n > 0 ? size_t(n) : 0));
    if (compression != Compression::kNone) {
      Result<std::unique_ptr<ByteSource>> source = fd_source(fd, /*owned=*/true);
      if (!source) return std::unexpected(source.error());
      Result<std::shared_ptr<InputBuffer>> buffer = decompressed(std::move(*source), compression);
      if (buffer) (*buffer)->file_id_ = flowsieve::file_id(st);
      return buffer;
    }
  }
  std::shared_ptr<InputBuffer> buffer(new InputBuffer());
  buffer->file_id_ = flowsieve::file_id(st);
  // mmap refuses a length of zero, so an empty file becomes a buffer with no mapping and no bytes.
  if (st.st_size > 0) {
    void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return os_error(ErrorKind::kIO, err);
    }
    ::madvise(map, size_t(st.st_size), MADV_SEQUENTIAL);
    // The mapping and descriptor are handed to the buffer before the guard is made, so its
    // destructor releases both if that fails.
    buffer->mapping_ = map;
    buffer->data_ = static_cast<const uint8_t*>(map);
    buffer->size_ = size_t(st.st_size);
    buffer->fd_ = fd;
    buffer->guard_ = MappingGuard::guard(map, size_t(st.st_size));
    // Unguarded, a file that shrinks would kill the process.
    if (!buffer->guard_) return os_error(ErrorKind::kIO, ENOMEM);
    return buffer;
  }
  ::close(fd);
  return buffer;
}

Error input_truncated() {
  return Error{ErrorKind::kRuntime, "Input file was truncated while it was read"};
}

}  // namespace flowsieve
