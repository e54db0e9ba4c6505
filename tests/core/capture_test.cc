/*
 * Checks how capture input is opened, mapped into memory and split into packets, down to the exact
 * error texts. Most reader tests build a pcap or pcapng file as a byte string, open it through
 * open_bytes or open_error, and drain the reader with read_all, which gathers packets until the
 * end or the first error. The mapping and pager tests use real files and ask the kernel which
 * pages are mapped or cached. Where that work goes on in the background, they poll with a time
 * limit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "input/pager.h"
#include "packet/packet.h"
#include "parser/reader.h"
#include "test_util.h"

namespace flowsieve {
namespace {

using namespace flowsieve::testing;

std::unique_ptr<CaptureReader> open_bytes(const Bytes& bytes) {
  Result<std::unique_ptr<CaptureReader>> r = open_reader(InputBuffer::from_bytes(bytes));
  if (!r) ADD_FAILURE() << r.error().message;
  return r ? std::move(*r) : nullptr;
}

std::string open_error(const Bytes& bytes) {
  Result<std::unique_ptr<CaptureReader>> r = open_reader(InputBuffer::from_bytes(bytes));
  return r ? "" : r.error().message;
}

// Every packet of a reader, the error message that ended the reading (empty
// at a clean end), and the input the packets' bytes live in.
struct ReadAll {
  std::vector<PacketView> packets;
  std::string error;
  // Packet data points into this buffer. Some tests call read_all on a temporary reader that is
  // gone by the end of the statement, and this reference keeps the views valid after it.
  std::shared_ptr<const InputBuffer> input;
};

ReadAll read_all(CaptureReader& reader) {
  ReadAll all{{}, "", reader.input()};
  while (true) {
    PacketView p;
    Result<bool> got = reader.next_packet(&p);
    if (!got) {
      // Packets read before the error stay in the result, so a test can check both how far the
      // reading got and why it stopped.
      all.error = got.error().message;
      return all;
    }
    if (!*got) return all;
    all.packets.push_back(p);
  }
}

const Bytes kFrame = ether(ipv4("10.0.0.1", "10.0.0.2", 17, udp(1, 2, "data")));

TEST(OpenReader, RecognisesFormatsByTheirFirstFourBytesOnly) {
  EXPECT_EQ(open_error(""), "Unsupported file format (unknown magic number)");
  EXPECT_EQ(open_error("abc"), "Unsupported file format (unknown magic number)");
  EXPECT_EQ(open_error("GET / HTTP/1.1\r\n"), "Unsupported file format (unknown magic number)");
  // The four magic bytes choose pcap, after which 10 bytes in all fall short of the 24-byte global
  // header. The message is therefore the format's own and not the one for an unknown magic.
  EXPECT_EQ(open_error(Bytes("\xd4\xc3\xb2\xa1", 4) + zeros(6)),
            "Invalid PCAP format: file too small for global header");
  // A pcapng magic with nothing behind it opens and has no packets.
  std::unique_ptr<CaptureReader> r = open_bytes(Bytes("\x0a\x0d\x0d\x0a\x00\x00", 6));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->link_type(), 1u);
  EXPECT_TRUE(read_all(*r).packets.empty());
}

TEST(InputBuffer, MissingFileIsAnOsError) {
  Result<std::shared_ptr<const InputBuffer>> r = InputBuffer::read("/nonexistent/file.pcap");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kIO);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST(InputBuffer, MapsFilesAndPacketsOutliveTheReader) {
  TempDir dir;
  write_file(dir / "one.pcap", pcap_file({{1, 2, kFrame}}));
  Result<std::shared_ptr<const InputBuffer>> input = InputBuffer::read(dir / "one.pcap");
  ASSERT_TRUE(input);
  std::shared_ptr<const InputBuffer> keep = *input;
  std::unique_ptr<CaptureReader> reader = *open_reader(*input);
  PacketView p;
  ASSERT_TRUE(*reader->next_packet(&p));
  // The view in p points into the mapping, which input and keep hold open once the reader is gone.
  reader.reset();
  EXPECT_EQ(p.data.to_string(), kFrame);
}

// Whether the page holding p is in this process's page tables.
bool page_present(const uint8_t* p) {
  const uint64_t page_size = uint64_t(sysconf(_SC_PAGESIZE));
  // pagemap holds one 8-byte entry for each virtual page, indexed by address / page size. With
  // 4096-byte pages, address 0x5000 is page 5 and its entry is at offset 40.
  int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  uint64_t entry = 0;
  bool read = fd >= 0 && pread(fd, &entry, sizeof entry, off_t(uintptr_t(p) / page_size * 8)) == 8;
  if (fd >= 0) close(fd);
  EXPECT_TRUE(read) << "cannot read /proc/self/pagemap";
  // Bit 63 is set when the page is present in RAM. After a failed read the entry is still 0, so
  // the answer is false along with the recorded failure.
  return entry >> 63;
}

TEST(InputBuffer, PagesLetGoOfLeaveTheMappingAndReadTheSameAfterwards) {
  const size_t page_size = size_t(sysconf(_SC_PAGESIZE));
  Bytes content(5 * page_size + 100, '\0');
  // Adding the page number makes pages differ: with 4096-byte pages, i * 7 alone starts over at
  // every page, as 4096 * 7 is a multiple of 256. Byte 0 is 0 on page 0 and 1 on page 1, so a page
  // brought back from the wrong place would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / page_size);
  TempDir dir;
  write_file(dir / "pages.bin", content);
  std::shared_ptr<const InputBuffer> input = *InputBuffer::read(dir / "pages.bin");
  const uint8_t* base = input->bytes().data();
  ASSERT_EQ(input->bytes().to_string(), content);  // every page touched
  ASSERT_TRUE(page_present(base));

  input->unmap_before(2 * page_size + 5);  // whole pages only: pages 0 and 1
  EXPECT_FALSE(page_present(base));
  EXPECT_FALSE(page_present(base + page_size));
  EXPECT_TRUE(page_present(base + 2 * page_size));
  input->unmap_before(page_size);  // behind what is already gone: nothing
  input->unmap_before(content.size() + page_size);  // past the end: up to it
  EXPECT_FALSE(page_present(base + 4 * page_size));
  EXPECT_EQ(input->bytes().to_string(), content);
}

// Waits up to two seconds for a page to come or go: the pager works on a
// thread of its own.
bool page_becomes(const uint8_t* p, bool present) {
  for (int i = 0; i < 2000 && page_present(p) != present; ++i) usleep(1000);
  return page_present(p) == present;
}

// A sparse file of the given size: its pages read as zeros and cost no disk.
std::shared_ptr<const InputBuffer> sparse_input(const TempDir& dir, uint64_t size,
                                                const std::string& name = "sparse.bin") {
  int fd = open((dir / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  // ftruncate grows the empty file without writing anything, which leaves one hole of the wanted
  // size.
  EXPECT_TRUE(fd >= 0 && ftruncate(fd, off_t(size)) == 0);
  if (fd >= 0) close(fd);
  return *InputBuffer::read(dir / name);
}

TEST(InputBuffer, MapPagesPutsPagesInPlaceAndFailsPastAShrunkFile) {
  const uint64_t page_size = uint64_t(sysconf(_SC_PAGESIZE));
  TempDir dir;
  std::shared_ptr<const InputBuffer> input = sparse_input(dir, 64 * page_size);
  const uint8_t* base = input->bytes().data();
  ASSERT_FALSE(page_present(base + 40 * page_size));
  if (!input->map_pages(32 * page_size + 1, 48 * page_size)) GTEST_SKIP() << "kernel cannot map pages ahead";
  EXPECT_FALSE(page_present(base + 31 * page_size));
  EXPECT_TRUE(page_present(base + 32 * page_size));  // from the page holding begin
  EXPECT_TRUE(page_present(base + 47 * page_size));
  EXPECT_TRUE(input->map_pages(60 * page_size, 1000 * page_size));  // clipped to the file

  // The mapping still spans 64 pages while the file has 16. Touching a page past the new end would
  // raise SIGBUS, so map_pages has to report the failure as false instead.
  ASSERT_EQ(truncate((dir / "sparse.bin").c_str(), off_t(16 * page_size)), 0);
  input->unmap_before(64 * page_size);
  EXPECT_FALSE(input->map_pages(0, 64 * page_size));  // no SIGBUS either
  EXPECT_FALSE(InputBuffer::from_bytes("abc")->map_pages(0, 3));
}

// How many pages of the file at path are in the page cache.
size_t cached_pages(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  EXPECT_TRUE(fd >= 0 && fstat(fd, &st) == 0);
  // A fresh mapping that is never touched, so counting does not itself bring pages into the cache.
  // mincore then reports on the page cache, whoever read the pages.
  void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  EXPECT_NE(map, MAP_FAILED);
  const size_t page_size = size_t(sysconf(_SC_PAGESIZE));
  // One byte for each page, rounded up so that a partial last page counts: 4097 bytes need (4097 +
  // 4095) / 4096 = 2.
  std::vector<unsigned char> resident((size_t(st.st_size) + page_size - 1) / page_size);
  EXPECT_EQ(mincore(map, size_t(st.st_size), resident.data()), 0);
  munmap(map, size_t(st.st_size));
  size_t n = 0;
  for (unsigned char r : resident) n += r & 1;
  return n;
}

TEST(InputBuffer, FetchHasTheKernelReadPagesNotCachedWithoutMappingThem) {
  const size_t page_size = size_t(sysconf(_SC_PAGESIZE));
  const size_t pages = 3 * (512 << 10) / page_size + 5;  // several requests, the last one short
  TempDir dir;
  const std::string path = dir / "cold.bin";
  write_file(path, Bytes(pages * page_size, 'c'));
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Dirty pages are not dropped from the cache, so the data must reach the disk before
  // POSIX_FADV_DONTNEED can have an effect on them.
  ASSERT_EQ(fdatasync(fd), 0);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  // The advice may be ignored. With every page still cached, the count below would pass without
  // fetch doing anything.
  if (cached_pages(path) == pages) GTEST_SKIP() << "this file system keeps every page cached";

  std::shared_ptr<const InputBuffer> input = *InputBuffer::read(path);
  input->fetch(0, pages * page_size + 12345);  // clipped to the file
  // The kernel may still be reading after fetch returns, so the count is polled for about two
  // seconds.
  for (int i = 0; i < 2000 && cached_pages(path) < pages; ++i) usleep(1000);
  EXPECT_EQ(cached_pages(path), pages);
  EXPECT_FALSE(page_present(input->bytes().data()));  // read, but not mapped
  InputBuffer::from_bytes("abc")->fetch(0, 3);  // nothing to fetch
}

TEST(InputPager, MapsAWindowAheadOfTheReaderAndLetsGoFarBehindTheConsumer) {
  constexpr uint64_t kMiB = 1 << 20;
  static_assert(InputPager::kMappedAhead == 32 * kMiB && InputPager::kKeptBehind == 64 * kMiB);
  TempDir dir;
  std::shared_ptr<const InputBuffer> input = sparse_input(dir, 96 * kMiB);
  const uint8_t* base = input->bytes().data();
  // The probe uses a file of its own, since mapping pages of the input itself would spoil the
  // checks on which pages the pager brought in.
  if (!sparse_input(dir, 4096, "probe.bin")->map_pages(0, 4096)) GTEST_SKIP() << "kernel cannot map pages ahead";

  InputPager pager(input);
  pager.start();
  pager.read_to(0);
  // From position 0 the window is 0 to 32 MiB, and this is its last page. Waiting for it first
  // means the check at 40 MiB is not merely too early.
  EXPECT_TRUE(page_becomes(base + 32 * kMiB - 4096, true));
  EXPECT_FALSE(page_present(base + 40 * kMiB));  // beyond the window

  // From 80 MiB the pager keeps 80 - 64 = 16 MiB and up, and maps ahead towards 80 + 32 = 112 MiB,
  // which the file's end cuts to 96. The page at 16 MiB came in with the first window and is the
  // first one kept.
  pager.consumed_before(80 * kMiB);
  pager.read_to(80 * kMiB);
  EXPECT_TRUE(page_becomes(base, false));  // 64 MiB kept behind 80
  EXPECT_TRUE(page_present(base + 16 * kMiB));
  EXPECT_TRUE(page_becomes(base + 96 * kMiB - 4096, true));  // the window, up to the end
}

TEST(InputPager, DoesNothingForBytesInMemory) {
  std::shared_ptr<const InputBuffer> input = InputBuffer::from_bytes(std::string(1 << 20, 'x'));
  InputPager pager(input);
  pager.start();
  pager.consumed_before(1 << 20);
  pager.read_to(1 << 20);
  EXPECT_EQ(input->bytes().to_string(), std::string(1 << 20, 'x'));
}

TEST(PcapReader, ReadsRecordsInEitherByteOrderAndResolution) {
  // The second field is the sub-second part: 999 and 1000 stay as they are in microseconds, but as
  // nanoseconds they are divided by 1000 and become 0 and 1. The 1000 at the end is the original
  // length, which is reported apart from the size of the data.
  const std::vector<Record> records = {{10, 999, kFrame, 1000}, {11, 1000, "", -1}};
  struct Case {
    bool big_endian, nanos;
    uint32_t usec0, usec1;
  };
  for (Case c : {Case{false, false, 999, 1000}, Case{true, false, 999, 1000},
                 Case{false, true, 0, 1}, Case{true, true, 0, 1}}) {
    std::unique_ptr<CaptureReader> r = open_bytes(pcap_file(records, 1, c.big_endian, c.nanos));
    auto [packets, error, input] = read_all(*r);
    EXPECT_EQ(error, "");
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].ts_sec, 10u);
    EXPECT_EQ(packets[0].ts_usec, c.usec0);
    EXPECT_EQ(packets[0].orig_len, 1000u);
    EXPECT_EQ(packets[0].data.to_string(), kFrame);
    EXPECT_TRUE(dissect(packets[0].data, packets[0].link_type).ip);
    EXPECT_EQ(packets[1].ts_usec, c.usec1);
    EXPECT_TRUE(packets[1].data.empty());
  }
}

TEST(PcapReader, LinkTypeIsAll32BitsAndVersionsAreNotChecked) {
  // A reader that kept just the low 16 bits would see 1 here instead of 65537.
  Bytes file = pcap_file({{1, 0, kFrame}}, 0x00010001);
  file[4] = 9;  // major version
  std::unique_ptr<CaptureReader> r = open_bytes(file);
  EXPECT_EQ(r->link_type(), 65537u);
  EXPECT_EQ(read_all(*r).packets.size(), 1u);
}

TEST(PcapReader, EndsQuietlyOnAPartialHeaderAndFailsOnPartialData) {
  Bytes header_only = pcap_file({});
  EXPECT_TRUE(read_all(*open_bytes(header_only)).packets.empty());
  // Ten bytes are too few for a 16-byte record header, and the reader takes them as the end.
  EXPECT_TRUE(read_all(*open_bytes(header_only + zeros(10))).packets.empty());

  Bytes cut = pcap_file({{1, 0, kFrame}, {2, 0, Bytes(100, 'x')}});
  cut.resize(cut.size() - 50);
  auto [packets, error, input] = read_all(*open_bytes(cut));
  EXPECT_EQ(packets.size(), 1u);
  // The offset is where the cut packet's data begins: 24 bytes of global header, the first
  // record's 16-byte header and frame, then the second record's 16-byte header.
  EXPECT_EQ(error, "Invalid PCAP format: packet incl_len 100 exceeds remaining data at offset " +
                       std::to_string(24 + 16 + kFrame.size() + 16));
}

TEST(PcapNgReader, ReadsEnhancedPacketsWithEachInterfacesResolutionAndLinkType) {
  PcapNg ng;
  // A 24-byte 802.11 header: 0x08 is a data frame, and 0x02 says it comes from the access point,
  // which settles the address field that holds the BSSID.
  Bytes wifi = Bytes{0x08, 0x02, 0, 0} + zeros(20);
  // The interfaces count in microseconds by default, then in 10^-9 s, 10^-3 s and, as the high bit
  // of 0x8A means a power of two, 2^-10 s. Interface 1's 7,000,123,999 ticks are 7 s and 123,999
  // ns, cut to 123 us; interface 2's 8,042 are 8 s and 42,000 us. Interface 42 is not described,
  // so its packet is read with microseconds and Ethernet.
  Bytes file = ng.shb() + ng.idb(1) + ng.idb(105, 9) + ng.idb(1, 3) + ng.idb(1, 0x8A) +
               ng.epb(kFrame, 5'000'123) + ng.epb(wifi, 7'000'123'999ull, 1) +
               ng.epb(kFrame, 8'042, 2) + ng.epb(kFrame, 9'000'001, 3) +
               ng.epb(kFrame, 10'000'000, 42) + ng.epb("", 0, 0);
  std::unique_ptr<CaptureReader> r = open_bytes(file);
  EXPECT_EQ(r->link_type(), 1u);
  auto [p, error, input] = read_all(*r);
  EXPECT_EQ(error, "");
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(std::pair(p[0].ts_sec, p[0].ts_usec), std::pair(5u, 123u));
  EXPECT_EQ(std::pair(p[1].ts_sec, p[1].ts_usec), std::pair(7u, 123u));  // nanoseconds
  EXPECT_EQ(p[1].link_type, 105u);
  EXPECT_TRUE(dissect(p[1].data, p[1].link_type).bssid);  // as 802.11
  EXPECT_EQ(std::pair(p[2].ts_sec, p[2].ts_usec), std::pair(8u, 42000u));  // milliseconds
  // 2^-10 s: 9,000,001 ticks are 8,789 s and 65/1024 s.
  EXPECT_EQ(std::pair(p[3].ts_sec, p[3].ts_usec), std::pair(8789u, 63476u));
  EXPECT_EQ(std::pair(p[4].ts_sec, p[4].ts_usec), std::pair(10u, 0u));     // unknown interface
  EXPECT_EQ(p[4].link_type, 1u);                                           // as Ethernet
  EXPECT_TRUE(p[5].data.empty());
}

TEST(PcapNgReader, BigEndianTwinReadsTheSame) {
  for (bool big : {false, true}) {
    PcapNg ng{big};
    auto [p, error, input] = read_all(*open_bytes(ng.shb() + ng.idb(1) + ng.epb(kFrame, 3'000'004)));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].ts_usec, 4u);
    EXPECT_EQ(p[0].data.to_string(), kFrame);
  }
}

// Captures concatenated with cat, and writers that describe interfaces as
// they appear: blocks between the packets count.
TEST(PcapNgReader, InterfacesAndSectionsAfterTheFirstPacket) {
  PcapNg le;
  PcapNg be{true};
  Bytes wifi = Bytes{0x08, 0x02, 0, 0} + zeros(20);
  struct Case {
    const char* name;
    Bytes file;
    // ts_sec, ts_usec, link type of each packet
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> packets;
  };
  // In the second case the new section's interface 0 counts nanoseconds, so 3,000,000,003 ticks
  // are 3 s and 0 us; the simple packet block has no timestamp and gives zeros. In the third, 0x80
  // | 20 means ticks of 2^-20 s, and (7 << 20) + (1 << 19) of them are 7.5 s. In the last,
  // interface 1 exists in the first section alone, so the packet falls back to Ethernet; a
  // leftover table would give 105.
  const Case cases[] = {
      {"an interface described after the first packet",
       le.shb() + le.idb(1) + le.epb(kFrame, 1'000'001) + le.idb(105, 9) + le.epb(wifi, 2'000'000'002, 1),
       {{1, 1, 1}, {2, 0, 105}}},
      {"a second section of the other byte order numbers its interfaces from 0",
       le.shb() + le.idb(1) + le.idb(105) + le.epb(kFrame, 1'000'001) +
           be.shb() + be.idb(105, 9) + be.epb(wifi, 3'000'000'003, 0) + be.spb(wifi, 24),
       {{1, 1, 1}, {3, 0, 105}, {0, 0, 105}}},
      {"a second section with a binary resolution",
       le.shb() + le.idb(1) + le.epb(kFrame, 5) + be.shb() + be.idb(1, 0x80 | 20) +
           be.epb(kFrame, (uint64_t(7) << 20) + (1 << 19), 0),
       {{0, 5, 1}, {7, 500000, 1}}},
      {"an interface of a later section is not one of the first",
       le.shb() + le.idb(1) + le.idb(105) + le.epb(kFrame, 1) + le.shb() + le.idb(1) +
           le.epb(kFrame, 2, 1),
       {{0, 1, 1}, {0, 2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CaptureReader> r = open_bytes(c.file);
    EXPECT_EQ(r->link_type(), 1u);  // the first interface's, whatever follows
    auto [p, error, input] = read_all(*r);
    EXPECT_EQ(error, "");
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> got;
    for (const PacketView& v : p) got.emplace_back(v.ts_sec, v.ts_usec, v.link_type);
    EXPECT_EQ(got, c.packets);
  }
}

TEST(PcapNgReader, BlocksAfterTheFirstPacketAreCheckedAsBeforeIt) {
  PcapNg ng;
  Bytes start = ng.shb() + ng.idb(1) + ng.epb(kFrame, 1);
  Bytes bad_magic = ng.shb();
  // Bytes 8 to 11 of a section header hold the byte order magic, after the block type and length.
  // Read as little-endian, these four give 0x04030201, which is neither order of the real magic.
  bad_magic.replace(8, 4, "\x01\x02\x03\x04");
  EXPECT_EQ(read_all(*open_bytes(start + bad_magic)).error,
            "Invalid PCAP-NG format: Unknown byte order magic: 0x04030201");
  EXPECT_EQ(read_all(*open_bytes(start + ng.block(1, "ab"))).error, "Invalid PCAP-NG format: IDB too short");
}

TEST(PcapNgReader, SimplePacketBlocksKeepReadingAndDropTheirFiller) {
  PcapNg ng;
  // A simple packet block stores the original length but no captured length, so the reader takes
  // the smaller of that and the bytes in the block: min(60, 0) = 0, min(3, 4) = 3 and min(100, 8)
  // = 8. In the last one the two filler bytes cannot be told from data.
  Bytes file = ng.shb() + ng.idb(1) + ng.spb("", 60) + ng.spb("abc", 3) + ng.spb("abcdef", 100) +
               ng.epb(kFrame, 1);
  auto [p, error, input] = read_all(*open_bytes(file));
  EXPECT_EQ(error, "");
  ASSERT_EQ(p.size(), 4u);
  EXPECT_TRUE(p[0].data.empty());  // an empty block still is a packet
  EXPECT_EQ(p[0].orig_len, 60u);
  EXPECT_EQ(p[1].data.to_string(), "abc");       // one byte of filler dropped
  EXPECT_EQ(p[2].data.to_string(), Bytes("abcdef\0\0", 8));  // cut by the block, not the wire
  EXPECT_EQ(p[2].ts_sec, 0u);
  EXPECT_EQ(p[3].data.to_string(), kFrame);
}

TEST(PcapNgReader, HeaderScanFailures) {
  PcapNg ng;
  Bytes bad_magic = ng.shb();
  bad_magic.replace(8, 4, "\x01\x02\x03\x04");
  EXPECT_EQ(open_error(bad_magic), "Invalid PCAP-NG format: Unknown byte order magic: 0x04030201");
  EXPECT_EQ(open_error(ng.block(0x0A0D0D0A, "")), "Invalid PCAP-NG format: SHB too short");
  EXPECT_EQ(open_error(ng.shb() + ng.block(1, "abcd")), "Invalid PCAP-NG format: IDB too short");
}

TEST(PcapNgReader, PacketBlockFailuresAndQuietEnds) {
  PcapNg ng;
  const Bytes head = ng.shb() + ng.idb(1);
  auto error_of = [&](const Bytes& tail) { return read_all(*open_bytes(head + tail)).error; };
  // The fixed fields of an enhanced packet block take 20 bytes; 16 stop before the original
  // length.
  EXPECT_EQ(error_of(ng.block(6, zeros(16))), "Invalid PCAP-NG format: EPB too short");
  Bytes overrun = ng.epb(kFrame, 1);
  // Offset 20 is the captured length: 8 bytes of block header, then the interface number and the
  // two timestamp halves at 4 bytes each.
  overrun.replace(20, 4, ng.u32(1000));
  EXPECT_EQ(error_of(overrun), "Invalid PCAP-NG format: EPB packet data exceeds block");
  EXPECT_EQ(error_of(ng.block(3, "")), "Invalid PCAP-NG format: SPB too short");

  // A last block running past the end of the file just ends the packets.
  Bytes truncated = ng.epb(kFrame, 1) + ng.epb(kFrame, 2);
  truncated.resize(truncated.size() - 10);
  auto [p, error, input] = read_all(*open_bytes(head + truncated));
  EXPECT_EQ(p.size(), 1u);
  EXPECT_EQ(error, "");
}

TEST(PcapNgReader, OnlyHeadersGiveNoPacketsAndTheFirstLinkType) {
  PcapNg ng;
  std::unique_ptr<CaptureReader> r = open_bytes(ng.shb() + ng.idb(105) + ng.idb(1));
  EXPECT_EQ(r->link_type(), 105u);
  EXPECT_TRUE(read_all(*r).packets.empty());
}

TEST(PcapNgReader, ShortBlockDuringScanStartsReadingEightBytesLater) {
  PcapNg ng;
  // A block claiming 8 bytes: packet reading starts right after its header,
  // where an EPB follows.
  Bytes file = ng.shb() + ng.u32(5) + ng.u32(8) + ng.epb(kFrame, 1);
  auto [p, error, input] = read_all(*open_bytes(file));
  // Nothing describes interface 0 here, yet the EPB is still read as a packet.
  EXPECT_EQ(p.size(), 1u);
}

}  // namespace
}  // namespace flowsieve

namespace flowsieve {
namespace {

using namespace flowsieve::testing;

TEST(InputBuffer, AFileThatShrinksWhileMappedGivesAnErrorNotACrash) {
  TempDir dir;
  // The record headers alone take 3000 * 16 = 48,000 bytes, so with 4096-byte pages the file
  // covers many of them, and cutting it to 100 bytes leaves most of the mapping with no file
  // behind it.
  std::vector<Record> records(3000, Record{1, 0, ether(ipv4("10.0.0.1", "10.0.0.2", 17, udp(1, 2, "x")))});
  write_file(dir / "big.pcap", pcap_file(records));
  Result<std::unique_ptr<CaptureReader>> reader = open_capture(dir / "big.pcap");
  ASSERT_TRUE(reader);
  PacketView p;
  ASSERT_TRUE(*(*reader)->next_packet(&p));
  ASSERT_EQ(truncate((dir / "big.pcap").c_str(), 100), 0);
  std::string error;
  // What is left of the first page reads as zeros, which can pass for empty records of 16 bytes
  // each, so the error need not come on the next call. The bound ends the loop if it does not come
  // at all.
  for (int i = 0; i < 5000; ++i) {
    Result<bool> got = (*reader)->next_packet(&p);
    if (!got) {
      error = got.error().message;
      break;
    }
    ASSERT_TRUE(*got) << "the reader must not end quietly on a shrunken file";
  }
  EXPECT_EQ(error, "Input file was truncated while it was read");
  EXPECT_TRUE((*reader)->input()->damaged());
}

}  // namespace
}  // namespace flowsieve
