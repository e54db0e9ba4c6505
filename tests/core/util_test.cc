#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <random>

#include "test_util.h"
#include "util/coding.h"
#include "util/mapping_guard.h"
#include "util/os.h"
#include "util/sequential_file.h"
#include "util/unicode.h"
#include "util/write_buffer.h"
#include "util/writeback.h"

namespace flowsieve {
namespace {

TEST(Varint, EncodesShortestFormAndDecodesBack) {
  struct Case {
    uint64_t value;
    std::string bytes;
  };
  const Case cases[] = {
      {0, std::string(1, '\0')},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_varint(&out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(varint_length(c.value), int(c.bytes.size()));
    uint64_t decoded = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(out.data());
    ASSERT_TRUE(decode_varint(p, p + out.size(), &decoded));
    EXPECT_EQ(decoded, c.value);
  }
}

TEST(Varint, RefusesTruncatedAndOversizedNumbers) {
  const std::string cases[] = {
      "",                                          // nothing
      "\x80",                                      // continuation past the end
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02",  // tenth byte too large for 64 bits
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x81\x01",
  };
  for (const std::string& c : cases) {
    uint64_t v;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(c.data());
    EXPECT_FALSE(decode_varint(p, p + c.size(), &v)) << c.size();
  }
}

TEST(UnicodeLower, MatchesPythonStrLower) {
  // Expected values are what Python's str.lower() gives.
  const std::pair<std::string, std::string> cases[] = {
      {"SESSION", "session"},
      {"HostPair", "hostpair"},
      {"\xc4\xb0", "i\xcc\x87"},                      // U+0130 becomes two code points
      {"\xe2\x84\xaa", "k"},                          // KELVIN SIGN
      {"\xce\x91\xce\xa3", "\xce\xb1\xcf\x82"},       // final sigma after a letter
      {"\xce\xa3", "\xcf\x83"},                       // lone sigma is not final
      {"\xce\x91\xce\xa3\xce\x91", "\xce\xb1\xcf\x83\xce\xb1"},  // sigma inside a word
      {"\xce\x91.\xce\xa3", "\xce\xb1.\xcf\x82"},     // '.' is case-ignorable
      {"\xc3\x84pfel", "\xc3\xa4pfel"},
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},       // DESERET CAPITAL LONG I
      {"json", "json"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unicode_lower(in), want) << in;
}

TEST(UnicodeLower, LowersOnlyAsciiInInvalidUtf8) {
  EXPECT_EQ(unicode_lower("AB\xff\xc3"), "ab\xff\xc3");
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("trace"));
  EXPECT_TRUE(is_valid_utf8("\xe2\x84\xaa"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong '/'
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x84"));          // cut short
}

// size bytes from random, for pieces to write.
std::string random_bytes(size_t size, std::mt19937& random) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = char(random());
  return bytes;
}

// Pieces taken from one source buffer, some following each other in memory
// (as the records of a capture do) and some not, of sizes around the
// capacity. Copied or stable, the pieces must reach the file as the same
// bytes, and after every call the file and the buffer together hold exactly
// the pieces so far. Copied bytes never exceed the capacity; a run of stable
// ones may, up to kMaxRunBytes.
TEST(WriteBuffer, StablePiecesAreWrittenLikeCopiedOnes) {
  testing::TempDir dir;
  std::mt19937 random(7);
  const std::string source = random_bytes(4 << 20, random);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(source.data());
  for (uint64_t capacity : {0, 1, 16, 100, 1000, 100000}) {
    std::vector<Slice> pieces;
    size_t next = 0;
    for (int i = 0; i < 300; ++i) {
      size_t size = std::uniform_int_distribution<size_t>(0, 2 * capacity + 40)(random);
      if (random() % 4 == 0) next = random() % (source.size() / 2);  // does not follow
      if (next + size > source.size()) next = 0;
      pieces.push_back(Slice(base + next, size));
      next += size;
    }
    std::string expected;
    for (Slice p : pieces) expected += p.as_text();

    for (int stable = 0; stable < 2; ++stable) {
      std::string path = dir / ("out" + std::to_string(stable));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      WriteBuffer buffer(capacity);
      uint64_t appended = 0;
      for (size_t i = 0; i < pieces.size(); ++i) {
        // A plain piece now and then among the stable ones.
        Status s = stable && i % 7 != 3 ? buffer.append_stable(fd, pieces[i])
                                        : buffer.append(fd, pieces[i]);
        ASSERT_TRUE(s);
        appended += pieces[i].size();
        struct stat st;
        ::fstat(fd, &st);
        ASSERT_EQ(uint64_t(st.st_size) + buffer.buffered(), appended) << "capacity " << capacity;
        EXPECT_LE(buffer.buffered(), stable ? std::max<uint64_t>(capacity, WriteBuffer::kMaxRunBytes)
                                            : capacity);
      }
      ASSERT_TRUE(buffer.flush(fd));
      ::close(fd);
      // Compared as a whole: a diff of these bytes would be of no use.
      EXPECT_TRUE(testing::read_file(path) == expected) << "capacity " << capacity;
    }
  }
}

// Records that follow each other in the input go out in large writes, not in
// capacity-sized ones; without a buffer, every piece goes straight out.
TEST(WriteBuffer, AdjacentStablePiecesAreGatheredPastTheCapacity) {
  testing::TempDir dir;
  std::string source(3 * WriteBuffer::kMaxRunBytes, 'x');
  const uint8_t* base = reinterpret_cast<const uint8_t*>(source.data());
  const size_t piece = 1000;
  for (uint64_t capacity : {0, 10000}) {
    std::string path = dir / ("out" + std::to_string(capacity));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    WriteBuffer buffer(capacity);
    std::vector<off_t> sizes;
    for (size_t at = 0; at + piece <= source.size(); at += piece) {
      ASSERT_TRUE(buffer.append_stable(fd, Slice(base + at, piece)));
      struct stat st;
      ::fstat(fd, &st);
      if (sizes.empty() || sizes.back() != st.st_size) sizes.push_back(st.st_size);
    }
    ASSERT_TRUE(buffer.flush(fd));
    ::close(fd);
    if (capacity == 0) {
      EXPECT_EQ(sizes.size(), source.size() / piece) << "one write per piece";
    } else {
      // Runs of as many pieces as fit in kMaxRunBytes, each written when the
      // next piece no longer fits.
      const off_t run = off_t(WriteBuffer::kMaxRunBytes / piece * piece);
      std::vector<off_t> expected;
      for (off_t size = 0; size + run + off_t(piece) <= off_t(source.size()); size += run) {
        expected.push_back(size);
      }
      expected.push_back(expected.back() + run);
      EXPECT_EQ(sizes, expected);
    }
  }
}

// In block mode every write but the last ends on a block boundary of the
// file, for copied and stable pieces alike and from any starting position,
// and the bytes are those of the pieces in order. A capacity below the block
// (a split's small buffers) may write out early; the bytes stay the same.
TEST(WriteBuffer, BlockModeWritesEndOnBlockBoundaries) {
  testing::TempDir dir;
  std::mt19937 random(11);
  const std::string source = random_bytes(1 << 20, random);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(source.data());
  struct Case {
    uint64_t capacity, block, start;
  };
  for (Case c : {Case{4096, 4096, 0}, Case{4096, 4096, 4095}, Case{10000, 4096, 100},
                 Case{1000, 4096, 0}, Case{0, 64, 0}}) {
    std::string path = dir / "out";
    std::string expected = source.substr(0, c.start);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write_all(fd, Slice(base, c.start)), 0);
    WriteBuffer buffer(c.capacity, c.block, c.start);
    size_t next = 0;
    off_t last_size = off_t(c.start);
    for (int i = 0; i < 2000; ++i) {
      size_t size = std::uniform_int_distribution<size_t>(0, 3 * c.block / 2)(random);
      if (random() % 4 == 0) next = random() % (source.size() / 2);  // does not follow
      if (next + size > source.size()) next = 0;
      Slice piece(base + next, size);
      next += size;
      expected += piece.as_text();
      ASSERT_TRUE(random() % 3 ? buffer.append_stable(fd, piece) : buffer.append(fd, piece));
      struct stat st;
      ::fstat(fd, &st);
      ASSERT_EQ(uint64_t(st.st_size) + buffer.buffered(), expected.size());
      if (c.capacity >= c.block && st.st_size != last_size) {
        ASSERT_EQ(uint64_t(st.st_size) % c.block, 0u) << "capacity " << c.capacity;
      }
      last_size = st.st_size;
    }
    ASSERT_TRUE(buffer.flush(fd));
    ::close(fd);
    EXPECT_TRUE(testing::read_file(path) == expected) << "capacity " << c.capacity;
  }
}

// A write cut short inside the second piece (by the file size limit) goes on
// from the right byte, and the failure that ends it is reported.
TEST(WriteAll, GoesOnAfterAShortWriteAcrossTwoPieces) {
  testing::TempDir dir;
  std::string first(60, 'a'), second(80, 'b');
  for (char& c : second) c = char('b' + (&c - second.data()) % 20);
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  for (rlim_t limit : {rlim_t(100), rlim_t(40), rlim_t(60), rlim_t(1000)}) {
    std::string path = dir / ("out" + std::to_string(limit));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    rlimit small = saved;
    small.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &small);
    int err = write_all(fd, Slice(first), Slice(second));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::close(fd);
    std::string all = first + second;
    EXPECT_EQ(err, limit < all.size() ? EFBIG : 0) << limit;
    EXPECT_EQ(testing::read_file(path), all.substr(0, std::min<size_t>(limit, all.size())))
        << limit;
  }
}

TEST(ReserveSpace, AheadOfLargeFilesWithoutGrowingThemAndGivenBackAtTheEnd) {
  testing::TempDir dir;
  {
    int probe = ::open((dir / "probe").c_str(), O_WRONLY | O_CREAT, 0600);
    bool supported = ::fallocate(probe, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
    ::close(probe);
    if (!supported) GTEST_SKIP() << "the file system of /tmp cannot reserve space";
    struct statvfs fs;
    if (::statvfs(dir.path().c_str(), &fs) != 0 ||
        uint64_t(fs.f_bavail) * fs.f_frsize < kFreeSpacePerReserved * kMaxReservation * 2) {
      GTEST_SKIP() << "too little free space in /tmp for space to be reserved";
    }
  }
  // The regions reserved as a file grows from one size to another: they
  // start at 1, 2, 4, ... 64 MiB, then every 64 MiB, are as long as their
  // start or 64 MiB, and end by the size the file is expected to reach.
  constexpr uint64_t MiB = 1 << 20;
  constexpr uint64_t kUnknown = UINT64_MAX;
  struct Growth {
    uint64_t before, after, expected, reserved;
  };
  for (Growth g : {Growth{0, MiB - 1, kUnknown, 0}, Growth{0, MiB, kUnknown, MiB},
                   Growth{MiB, 2 * MiB - 1, kUnknown, 0},
                   Growth{MiB + MiB / 2, 9 * MiB, kUnknown, 14 * MiB},
                   Growth{63 * MiB, 64 * MiB, kUnknown, 64 * MiB},
                   Growth{64 * MiB, 128 * MiB - 1, kUnknown, 0},
                   Growth{130 * MiB, 200 * MiB, kUnknown, 64 * MiB},
                   // The regions of 32 to 64 and of 64 to 100 MiB, no more.
                   Growth{30 * MiB, 200 * MiB, 100 * MiB, 68 * MiB},
                   Growth{60 * MiB, 200 * MiB, 128 * MiB, 64 * MiB},
                   Growth{63 * MiB, 64 * MiB, 100 * MiB, 36 * MiB}, Growth{0, MiB, MiB, 0}}) {
    std::string path = dir / "grown";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    reserve_space_ahead(fd, g.before, g.after, g.expected);
    EXPECT_EQ(testing::allocated_bytes(path), g.reserved)
        << g.before << " " << g.after << " " << g.expected;
    ::close(fd);
  }

  const std::string chunk(300 << 10, 'x');
  // A file ending a few regions on, one ending inside its first region, and a
  // small one, for which nothing is reserved; and one written to the size it
  // was expected to reach, which holds nothing past its end to give back.
  struct Case {
    size_t chunks;
    uint64_t expected;
    bool reserved;
  };
  for (Case c : {Case{12, kUnknown, true}, Case{5, kUnknown, true}, Case{2, kUnknown, false},
                 Case{12, 12 * chunk.size(), true}}) {
    std::string path = dir / ("out" + std::to_string(c.chunks));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    uint64_t size = 0;
    uint64_t most_ahead = 0;
    for (size_t i = 0; i < c.chunks; ++i) {
      reserve_space_ahead(fd, size, size + chunk.size(), c.expected);
      ASSERT_EQ(write_all(fd, Slice(chunk)), 0);
      size += chunk.size();
      EXPECT_EQ(testing::read_file(path).size(), size);
      uint64_t held = testing::allocated_bytes(path);
      most_ahead = std::max(most_ahead, held > size ? held - size : 0);
    }
    if (c.reserved) {
      EXPECT_GE(most_ahead, 512u << 10) << c.chunks;
    } else {
      EXPECT_LT(most_ahead, 64u << 10) << c.chunks;
    }
    if (c.expected == size) {
      EXPECT_LT(testing::allocated_bytes(path), size + 64 * 1024) << c.chunks;
    }
    release_space_beyond_end(fd, size);
    ::close(fd);
    EXPECT_EQ(testing::read_file(path), std::string(size, 'x'));
    EXPECT_LT(testing::allocated_bytes(path), size + 64 * 1024) << c.chunks;
  }
}

TEST(EarlyWriteback, ThrottleLevelIsHalfwayBetweenTheKernelsTwoThresholds) {
  struct Case {
    const char* vmstat;
    std::optional<uint64_t> bytes;
  };
  const Case cases[] = {
      {"nr_dirty 7\nnr_dirty_threshold 300\nnr_dirty_background_threshold 100\n", 200 * 4096},
      // The last line without its newline; the counts in either order.
      {"nr_dirty_background_threshold 100\nnr_dirty_threshold 301", 200 * 4096},
      // Either count missing: nr_dirty is another counter, not a prefix match.
      {"nr_dirty 7\nnr_dirty_background_threshold 100\n", std::nullopt},
      {"nr_dirty_threshold 300\n", std::nullopt},
      {"", std::nullopt},
      // A value that is not a number.
      {"nr_dirty_threshold 3x0\nnr_dirty_background_threshold 100\n", std::nullopt},
      {"nr_dirty_threshold \nnr_dirty_background_threshold 100\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dirty_throttle_bytes(c.vmstat, 4096), c.bytes) << c.vmstat;
  }
  // This machine's own counts parse, where it has them.
  std::string own = testing::read_file("/proc/vmstat");
  if (own.find("nr_dirty_threshold ") != std::string::npos) {
    EXPECT_GT(dirty_throttle_bytes(own, 4096).value_or(0), 0u);
  }
}

TEST(EarlyWriteback, ActiveOnlyForFilesExpectedPastTheThrottleLevel) {
  EXPECT_TRUE(EarlyWriteback(4ull << 30, 3ull << 30).active());
  EXPECT_FALSE(EarlyWriteback(3ull << 30, 3ull << 30).active());
  EXPECT_FALSE(EarlyWriteback(1ull << 30, 3ull << 30).active());
  // Too small to hand over a region, whatever the machine.
  EXPECT_FALSE(EarlyWriteback(EarlyWriteback::kRegionBytes).active());
}

TEST(EarlyWriteback, FilesWrittenAlongsideItHoldTheirBytes) {
  testing::TempDir dir;
  // Two files one after the other through one writeback: each past two
  // region boundaries, written in pieces that do not line up with them.
  EarlyWriteback writeback(UINT64_MAX, 0);
  ASSERT_TRUE(writeback.active());
  std::string piece(3 << 20, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = char(i * 7 + i / 4096);
  const uint64_t target = 2 * EarlyWriteback::kRegionBytes + (5 << 20);
  for (const char* name : {"first", "second"}) {
    std::string path = dir / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    uint64_t size = 0;
    while (size < target) {
      writeback.advance(fd, size, size + piece.size());
      ASSERT_EQ(write_all(fd, Slice(piece)), 0);
      size += piece.size();
    }
    writeback.stop();
    ASSERT_EQ(::close(fd), 0);
    std::string bytes = testing::read_file(path);
    ASSERT_EQ(bytes.size(), size) << name;
    for (uint64_t at = 0; at < size; at += piece.size()) {
      ASSERT_EQ(bytes.compare(at, piece.size(), piece), 0) << name << " at " << at;
    }
  }
}

TEST(WriteBuffer, AFailedWriteOfARunIsReported) {
  uint8_t bytes[64] = {};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // writing to the pipe now fails with EPIPE
  signal(SIGPIPE, SIG_IGN);
  WriteBuffer buffer(32);
  ASSERT_TRUE(buffer.append_stable(fds[1], Slice(bytes, 16)));
  ASSERT_TRUE(buffer.append_stable(fds[1], Slice(bytes + 16, 8)));
  // Not next to the run: the run is written out first.
  Status s = buffer.append_stable(fds[1], Slice(bytes + 40, 16));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Broken pipe (os error 32)");
  EXPECT_EQ(buffer.buffered(), 0u);
  ::close(fds[1]);
}

// Far more mappings than ever fit a fixed table, all guarded at once: the
// one whose file shrinks reads zeros and says so, the others stay intact,
// and freed slots serve again.
TEST(MappingGuard, GuardsEveryLiveMappingHoweverMany) {
  testing::TempDir dir;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  constexpr int kFiles = 1200;
  std::vector<void*> maps;
  std::vector<std::unique_ptr<MappingGuard>> guards;
  for (int i = 0; i < kFiles; ++i) {
    std::string path = dir / ("f" + std::to_string(i));
    testing::write_file(path, testing::Bytes(2 * page, char('a' + i % 26)));
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    maps.push_back(map);
    guards.push_back(MappingGuard::guard(map, 2 * page));
    ASSERT_TRUE(guards.back());
  }
  const int victim = kFiles - 3;
  ASSERT_EQ(::truncate((dir / ("f" + std::to_string(victim))).c_str(), off_t(page)), 0);
  const volatile char* bytes = static_cast<const char*>(maps[victim]);
  EXPECT_EQ(bytes[0], char('a' + victim % 26));
  EXPECT_EQ(bytes[page + 5], 0);  // the missing page, in place of a SIGBUS
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(guards[i]->damaged(), i == victim) << i;
  }
  for (int i = 0; i < kFiles; ++i) {
    guards[i].reset();
    ::munmap(maps[i], 2 * page);
  }
  // A new guard takes a freed slot and starts intact.
  void* again = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::unique_ptr<MappingGuard> reused = MappingGuard::guard(again, page);
  ASSERT_TRUE(reused);
  EXPECT_FALSE(reused->damaged());
  reused.reset();
  ::munmap(again, page);
}

}  // namespace
}  // namespace flowsieve
