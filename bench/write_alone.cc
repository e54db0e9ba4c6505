// Writes a file of BYTES bytes from memory through the archive builder's own
// file writer, with its options (archive_file_options), and nothing else to
// do: a floor for create_archive's time on an archive of that size.
//
//   write_alone OUT BYTES
//
// Prints one JSON line: the seconds the writing took, whether the engine
// chose early writeback for this size, and the kernel's dirty throttle level
// as the engine reads it (null where it cannot tell).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <optional>
#include <vector>

#include "archive/builder.h"
#include "util/sequential_file.h"
#include "util/write_buffer.h"
#include "util/writeback.h"

using flowsieve::Slice;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_alone OUT BYTES\n");
    return 2;
  }
  char* end = nullptr;
  const uint64_t bytes = std::strtoull(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0') {
    std::fprintf(stderr, "write_alone: not a byte count: %s\n", argv[2]);
    return 2;
  }
  int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  // Runs of records as the builder hands them over at most: views of bytes
  // that stay put (here one block, over and over).
  std::vector<uint8_t> run(flowsieve::WriteBuffer::kMaxRunBytes);
  for (size_t i = 0; i < run.size(); ++i) run[i] = uint8_t(i);
  flowsieve::SequentialFile::Options options = flowsieve::archive::archive_file_options(bytes);

  auto start = std::chrono::steady_clock::now();
  flowsieve::Status status;
  {
    flowsieve::SequentialFile file(fd, options);
    for (uint64_t done = 0; done < bytes && status; done += run.size()) {
      status = file.append_stable(Slice(run.data(), std::min<uint64_t>(run.size(), bytes - done)));
    }
    if (status) status = file.finish();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  if (!status) {
    std::fprintf(stderr, "write_alone: %s\n", status.error().message.c_str());
    return 1;
  }
  std::optional<uint64_t> throttle = flowsieve::current_dirty_throttle_bytes();
  bool early = flowsieve::EarlyWriteback(bytes).active();
  std::printf("{\"seconds\": %.6f, \"early_writeback\": %s, \"throttle_bytes\": %s}\n", seconds,
              early ? "true" : "false", throttle ? std::to_string(*throttle).c_str() : "null");
  return 0;
}
