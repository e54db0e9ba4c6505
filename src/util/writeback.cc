#include "util/writeback.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace flowsieve {

namespace {

// The value of the line "name value" in vmstat text.
std::optional<uint64_t> vmstat_value(std::string_view vmstat, std::string_view name) {
  size_t at = 0;
  while (at < vmstat.size()) {
    size_t end = vmstat.find('\n', at);
    if (end == std::string_view::npos) end = vmstat.size();
    std::string_view line = vmstat.substr(at, end - at);
    at = end + 1;
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ') {
      std::string_view digits = line.substr(name.size() + 1);
      uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> dirty_throttle_bytes(std::string_view vmstat, uint64_t page_bytes) {
  std::optional<uint64_t> background = vmstat_value(vmstat, "nr_dirty_background_threshold");
  std::optional<uint64_t> limit = vmstat_value(vmstat, "nr_dirty_threshold");
  if (!background || !limit) return std::nullopt;
  // Page counts fit in 52 bits, so neither the sum nor the product wraps.
  return (*background + *limit) / 2 * page_bytes;
}

std::optional<uint64_t> current_dirty_throttle_bytes() {
  int fd = ::open("/proc/vmstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[16384];
  size_t used = 0;
  while (used < sizeof text) {
    ssize_t n = ::read(fd, text + used, sizeof text - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += size_t(n);
  }
  ::close(fd);
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return dirty_throttle_bytes(std::string_view(text, used), uint64_t(page));
}

EarlyWriteback::EarlyWriteback(uint64_t expected_size) : active_(false) {
  if (expected_size < 2 * kRegionBytes) return;  // no region to hand over: skip /proc
  std::optional<uint64_t> throttle = current_dirty_throttle_bytes();
  active_ = throttle && expected_size > *throttle;
}

EarlyWriteback::EarlyWriteback(uint64_t expected_size, uint64_t throttle_bytes)
    : active_(expected_size > throttle_bytes) {}

void EarlyWriteback::request(int fd, uint64_t end) {
  {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    if (end <= requested_) return;
    requested_ = end;
  }
  if (!worker_.running() && worker_.start([this] { write_back(); }) != 0) {
    active_ = false;  // the kernel writes back on its own
    return;
  }
  worker_.wake();
}

void EarlyWriteback::stop() {
  worker_.stop();
  std::lock_guard lock(mutex_);
  fd_ = -1;
  requested_ = started_ = 0;
}

void EarlyWriteback::write_back() {
  std::unique_lock lock(mutex_);
  while (requested_ > started_ && !worker_.stopping()) {
    int fd = fd_;
    uint64_t from = started_, to = requested_;
    started_ = to;
    // The request itself takes a while (it prepares and submits the I/O),
    // and the writer may hand over more meanwhile.
    lock.unlock();
    // Start writing back what is dirty in the range; waits for nothing but
    // the submission. A failure leaves the pages to the kernel's writeback.
    (void)::sync_file_range(fd, off_t(from), off_t(to - from), SYNC_FILE_RANGE_WRITE);
    lock.lock();
  }
}

}  // namespace flowsieve
