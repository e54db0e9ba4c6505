/*
 * Turns an open descriptor into a byte source whose waiting reads another thread can end, and puts
 * bytes already read back in front of a source. Each descriptor read first polls the input
 * together with an eventfd, and calls readv() only when the eventfd is silent. interrupt() writes
 * to that eventfd, the one thing the two threads share here.
 */
#include "input/byte_source.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "util/os.h"

namespace flowsieve {
namespace {

constexpr int kPipeBytes = 1 << 20;

class FdSource final : public ByteSource {
 public:
  FdSource(int fd, bool owned, int wake_fd) : fd_(fd), owned_(owned), wake_fd_(wake_fd) {}
  ~FdSource() override {
    if (owned_) ::close(fd_);
    ::close(wake_fd_);
  }

  Result<size_t> read(uint8_t* out, size_t n) override {
    iovec piece{out, n};
    return read_vector(&piece, 1);
  }

  Result<size_t> read_vector(const iovec* pieces, int count) override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return os_error(ErrorKind::kIO, errno);
      }
      // Checked before the input, so an interrupt wins over bytes that are ready. Nothing reads
      // the eventfd's counter back to zero, so every later read fails here too.
      if (fds[1].revents != 0) return os_error(ErrorKind::kIO, ECANCELED);
      ssize_t got = ::readv(fd_, pieces, count);
      if (got >= 0) return size_t(got);
      // A nonblocking descriptor may have nothing to give despite poll(), so wait again.
      if (errno == EINTR || errno == EAGAIN) continue;
      return os_error(ErrorKind::kIO, errno);
    }
  }

  void interrupt() override {
    uint64_t one = 1;
    // Best effort: a full counter is already a wake.
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  const int fd_;
  const bool owned_;
  const int wake_fd_;
};

class PrefixedSource final : public ByteSource {
 public:
  PrefixedSource(std::string first, std::unique_ptr<ByteSource> source)
      : first_(std::move(first)), source_(std::move(source)) {}

  Result<size_t> read(uint8_t* out, size_t n) override {
    if (taken_ == first_.size()) return source_->read(out, n);
    // A read never spans both parts: with 10 bytes in first_ and n = 4, reads return 4, 4 and 2,
    // and the next goes to source_.
    size_t take = std::min(n, first_.size() - taken_);
    std::memcpy(out, first_.data() + taken_, take);
    taken_ += take;
    return take;
  }
  void interrupt() override { source_->interrupt(); }

 private:
  std::string first_;
  size_t taken_ = 0;
  std::unique_ptr<ByteSource> source_;
};

}  // namespace

std::unique_ptr<ByteSource> prefixed_source(std::string first, std::unique_ptr<ByteSource> source) {
  return std::make_unique<PrefixedSource>(std::move(first), std::move(source));
}

Result<std::unique_ptr<ByteSource>> fd_source(int fd, bool owned) {
  // A pipe of the default 64 KiB makes the writer and this reader take turns
  // every 64 KiB, which costs several times the copying itself; a larger one
  // lets both run on. Best effort: the system may allow less.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    // Saved first, because close() may overwrite errno. No FdSource exists yet to close an owned
    // fd.
    int err = errno;
    if (owned) ::close(fd);
    return os_error(ErrorKind::kIO, err);
  }
  return std::unique_ptr<ByteSource>(new FdSource(fd, owned, wake_fd));
}

}  // namespace flowsieve
