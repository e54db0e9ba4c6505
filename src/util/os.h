// Thin wrappers over POSIX file calls that report failures as values with
// the message form "{description} (os error {code})".
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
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

// Creates path and every missing parent; an existing directory is fine.
// Returns 0 or the errno value of the failing step.
int make_directories(const std::string& path);

// Whether path holds a NUL character, which no file name can contain: such a
// path must be refused, not silently cut short by the system call.
inline bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// An open descriptor and the status of its file.
struct OpenFile {
  int fd;
  struct stat st;
};
// Opens path with flags (and O_CLOEXEC) and reads its status. Returns the
// file, or the errno value of the failing step with nothing left open; a
// path holding a NUL is refused with EINVAL.
std::expected<OpenFile, int> open_with_status(const std::string& path, int flags);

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

// The soft limit on open files; UINT64_MAX when there is none (or it
// cannot be read).
uint64_t open_file_limit();

}  // namespace flowsieve
