// Thin wrappers over POSIX file calls that report failures as values with
// the message form "{description} (os error {code})".
#pragma once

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

// Whether a file system entry exists at path (lstat succeeds).
bool path_exists(const std::string& path);

// Raises the soft limit on open files to at least `wanted`, capped at the hard
// limit; never lowers it. Returns whether the limit is now at least `wanted`.
bool raise_open_file_limit(uint64_t wanted);

}  // namespace flowsieve
