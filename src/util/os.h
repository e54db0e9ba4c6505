// Thin wrappers over POSIX file calls that report failures as values with
// the message form "{description} (os error {code})".
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/slice.h"

namespace flowsieve {

// "{strerror(code)} (os error {code})".
std::string os_error_text(int code);

// An error of the given kind carrying os_error_text(code).
std::unexpected<Error> os_error(ErrorKind kind, int code);

// Writes all of data to fd, retrying after EINTR and short writes. Returns 0
// or the errno value of the failure.
int write_all(int fd, Slice data);
// Writes first and then second with as few calls as write_all(first) alone.
int write_all(int fd, Slice first, Slice second);

// Closes fd; returns 0 or the errno value (EINTR counts as closed).
int close_fd(int fd);

// Disk space is reserved ahead of a file that is written from start to end,
// in regions that start at 1, 2, 4, ... 64 MiB and then every 64 MiB. Writing
// into reserved space skips the file system's per-block allocation on each
// write (a large share of writing a large file on ext4). Only blocks are
// reserved, never size: the file shows what was
// written, and a run that ends early leaves no padding. The first MiB is
// written without: two more calls would cost a small file more than they
// save. The regions follow from the file's size alone, so a writer keeps
// nothing per file. Best effort throughout: where the file system cannot
// reserve, the disk is full, or free space is short (below
// kFreeSpacePerReserved times the region), writing goes on as without; what
// is held ahead stays small beside what is left for other writes.
//
// No space is reserved past the size the file is expected to grow to (for a
// copy of an input, the input's size; the region there ends at it). Space
// reserved and not filled is freed when the file is closed; where the file
// system discards freed blocks at once (ext4 mounted with discard and
// without a journal), freeing them waits behind the writeback of the whole
// file.
//
// Meant for one large file at a time: space held ahead of many files that
// stop growing could add up.
constexpr uint64_t kUnreservedBytes = 1 << 20;
constexpr uint64_t kMaxReservation = 64 << 20;
constexpr uint64_t kFreeSpacePerReserved = 16;

// reserve_space_ahead()'s work when a MiB boundary is crossed.
void reserve_regions(int fd, uint64_t size_before, uint64_t size_after, uint64_t expected_size);

// Call before the file fd grows from size_before to size_after bytes
// (counting what is still buffered): reserves each region that starts in
// (size_before, size_after], up to expected_size at most.
inline void reserve_space_ahead(int fd, uint64_t size_before, uint64_t size_after,
                                uint64_t expected_size) {
  // Regions start on MiB boundaries: none crossed, none to reserve.
  if (size_before >> 20 != size_after >> 20) {
    reserve_regions(fd, size_before, size_after, expected_size);
  }
}

// Gives back the space reserved beyond the end of what fd holds; call before
// closing a file written as `size` bytes (reserve_space_ahead()'s count).
void release_space_beyond_end(int fd, uint64_t size);

// Creates path and every missing parent; an existing directory is fine.
// Returns 0 or the errno value of the failing step.
int make_directories(const std::string& path);

// Whether path holds a NUL character, which no file name can contain: such a
// path must be refused, not silently cut short by the system call.
inline bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Whether a file system entry exists at path (lstat succeeds).
bool path_exists(const std::string& path);

// A file's identity: two names of one file have equal ids.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
inline FileId file_id(const struct stat& st) { return {uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

// Raises the soft limit on open files to at least `wanted`, capped at the hard
// limit; never lowers it. Returns whether the limit is now at least `wanted`.
bool raise_open_file_limit(uint64_t wanted);

}  // namespace flowsieve
