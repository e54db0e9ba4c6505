/*
 * Turns POSIX calls on files, directories and the open-file limit into plain return values, for
 * the most part 0 or an errno number that os_error_text() makes readable. No state is kept between
 * calls. Paths holding a NUL are turned away before a directory is made or a file opened.
 */
#include "util/os.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

namespace flowsieve {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::unexpected<Error> os_error(ErrorKind kind, int code) {
  return fail(kind, os_error_text(code));
}

int write_all(int fd, Slice data) { return write_all(fd, data, Slice()); }

int write_all(int fd, Slice first, Slice second) {
  iovec pieces[2] = {{const_cast<uint8_t*>(first.data()), first.size()},
                     {const_cast<uint8_t*>(second.data()), second.size()}};
  iovec* next = pieces;
  size_t count = 2;
  size_t done = 0;  // bytes of the pieces from next on already written
  while (true) {
    // Drop the pieces written in full (or empty), then the written part of the next.
    while (count > 0 && done >= next->iov_len) {
      // With pieces of 10 and 5 bytes and 12 written, the first is dropped, done falls to 2, and
      // the second goes on from its byte 2 with 3 left.
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count == 0) return 0;
    next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
    next->iov_len -= done;
    ssize_t n = ::writev(fd, next, int(count));
    if (n < 0) {
      if (errno == EINTR) {
        // Nothing was written, and the last count is already taken off the piece; keeping it would
        // skip bytes.
        done = 0;
        continue;
      }
      return errno;
    }
    // The pieces left are not empty, so retrying after no progress could loop forever.
    if (n == 0) return EIO;
    done = size_t(n);
  }
}

int close_fd(int fd) {
  // On Linux the descriptor is gone even after EINTR; a second close could hit one that another
  // thread has just opened.
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int make_directories(const std::string& path) {
  if (path.empty()) return ENOENT;
  if (has_nul(path)) return EINVAL;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == EEXIST && is_directory(path)) return 0;
  if (err != ENOENT) return err;
  // A parent is missing: create it first, then try again.
  size_t end = path.find_last_not_of('/');
  // Trailing slashes are passed over: "a/b/" gives the parent "a", not "a/b".
  size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (slash == std::string::npos || slash == 0) return err;
  if (int parent_err = make_directories(path.substr(0, slash))) return parent_err;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  err = errno;
  // Another process may have made the directory in the meantime, which counts as success.
  return err == EEXIST && is_directory(path) ? 0 : err;
}

std::expected<OpenFile, int> open_with_status(const std::string& path, int flags) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  OpenFile file;
  file.fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (file.fd < 0) return std::unexpected(errno);
  if (::fstat(file.fd, &file.st) != 0) {
    // Saved first, since close() may overwrite errno.
    int err = errno;
    ::close(file.fd);
    return std::unexpected(err);
  }
  return file;
}

bool path_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling one counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

uint64_t open_file_limit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return uint64_t(lim.rlim_cur);
}

bool raise_open_file_limit(uint64_t wanted) {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= wanted) return true;
  rlim_t target = wanted;
  // With a soft limit of 1024, a hard one of 4096 and 10000 wanted, the limit rises to 4096 and
  // the result is still false.
  if (lim.rlim_max != RLIM_INFINITY && target > lim.rlim_max) target = lim.rlim_max;
  if (target <= lim.rlim_cur) return false;
  lim.rlim_cur = target;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 && target >= wanted;
}

}  // namespace flowsieve

