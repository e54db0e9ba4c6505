/*
 * Checks the archive format at two levels: the file's bytes against layouts assembled by hand, and
 * the answers of the reader and the query functions for intact and for damaged files. build()
 * writes a capture into a directory of its own, runs build_archive() on it and keeps path and
 * bytes together. From there a test either decodes the bytes, starting from the footer that
 * footer_of() finds at the end, or opens the path with open_ok(). Tests of damage mostly patch a
 * copy of the bytes and save it under another name, so the built archive stays available for
 * comparison. Offsets, lengths and ids are written out as numbers, so a change to the format has
 * to be carried through here as well.
 */
#include <gtest/gtest.h>
#include <map>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "archive/builder.h"
#include "archive/format.h"
#include "archive/query.h"
#include "archive/search_keys.h"
#include "archive/reader.h"
#include "split/driver.h"
#include "test_util.h"
#include "util/os.h"

namespace flowsieve::archive {
namespace {

using namespace flowsieve::testing;

// The pointer goes into b's own storage, so b must outlive it and must not be resized meanwhile;
// pos is not checked against the size.
const uint8_t* u8(const Bytes& b, size_t pos = 0) { return reinterpret_cast<const uint8_t*>(b.data()) + pos; }

// Holds the directory together with the archive in it, because tests reopen the archive by path
// and write patched copies beside it for as long as this object lives.
struct Built {
  TempDir dir;
  std::string path;
  Bytes bytes;
};

// Builds an archive of the given records; returns its bytes.
std::unique_ptr<Built> build(const std::vector<Record>& records, const std::string& strategy = "session",
                             std::vector<std::string> ips = {}, uint32_t link = 1) {
  auto b = std::make_unique<Built>();
  write_file(b->dir / "in.pcap", pcap_file(records, link));
  BuildOptions o;
  o.input_path = b->dir / "in.pcap";
  o.output_path = b->path = b->dir / "out.fsieve";
  o.strategy = strategy;
  o.ip_filters = std::move(ips);
  Status s = build_archive(o);
  // EXPECT_ is needed here, since gtest's ASSERT_ macros return without a value and so cannot be
  // used in a function that returns one. The error is read only when there is one.
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  b->bytes = read_file(b->path);
  // Space reserved while writing is given back.
  EXPECT_LT(allocated_bytes(b->path), b->bytes.size() + 64 * 1024);
  return b;
}

// Records a failure to open and then gives nullptr, so the message of the reader appears in the
// test output.
std::shared_ptr<const ArchiveReader> open_ok(const std::string& path) {
  Result<std::shared_ptr<const ArchiveReader>> r = ArchiveReader::open(path);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : nullptr;
}

// The footer is the last kFooterSize bytes, so the archive must be at least that long. In the
// empty archive of 240 bytes it starts at 240 - 128 = 112.
Footer footer_of(const Bytes& archive) { return decode_footer(u8(archive, archive.size() - kFooterSize)); }

// kTcpA and kTcpB are the two directions of one TCP conversation, so the session strategy puts
// them into one flow. Only kTcpA has a payload, which makes the two frames differ in size.
const Bytes kTcpA = ether(ipv4("10.0.0.1", "10.0.0.2", 6, tcp(888, 80, "abc")));
const Bytes kTcpB = ether(ipv4("10.0.0.2", "10.0.0.1", 6, tcp(80, 888)));
const Bytes kUdp = ether(ipv6("2001:db8::1", "2001:db8::2", 17, udp(53, 53)), 0x86DD);
// Not an IP frame, so it has no addresses, ports or protocol to be grouped by and lands in the
// flow whose keys are all zero.
const Bytes kArp = ether(zeros(28), 0x0806);

TEST(Builder, EmptyCaptureGivesThe240ByteArchive) {
  for (const char* ips : {"", "10.9.9.9"}) {
    // No packets at all, or every packet filtered out.
    std::vector<Record> records;
    std::vector<std::string> filter;
    if (*ips) {
      records = {{1, 0, kTcpA}};
      filter = {ips};
    }
    std::unique_ptr<Built> b = build(records, "session", filter);
    // The file is 64 bytes of header, 48 of index (36 of index header and three counts of 4) and
    // 128 of footer, 240 in all.
    Bytes want = Bytes("FSIEVE02", 8) + le32(2) + le32(1) + zeros(48);
    // Index: header with sections 4, 4, 4 bytes at 0, 4, 8; each section a zero count.
    want += zeros(8) + le32(4) + le32(4) + zeros(4) + le32(4) + le32(8) + zeros(4) + le32(4);
    want += zeros(12);
    // With no records, lists or flow entries, the data, the offset lists and the flow table all
    // start at 64 with length 0, and the index starts there too with length 48. The eight zero
    // bytes before the index's offset are the flow count.
    want += Bytes("FSVEFOOT", 8) + le32(2) + zeros(4) + le32(64) + zeros(4) + zeros(8) +
            le32(64) + zeros(4) + zeros(8) + le32(64) + zeros(4) + zeros(8) + zeros(8) +
            le32(64) + zeros(4) + le32(48) + zeros(4) + zeros(40);
    EXPECT_EQ(b->bytes.size(), 240u);
    EXPECT_EQ(b->bytes, want);
  }
}

// Follows one archive from front to back: records, offset lists, flow table, index, footer. Each
// part must start exactly where the one before it ends, so a wrong length early on shows in the
// later checks too.
TEST(Builder, WritesRecordsOffsetListsTableAndIndexExactly) {
  Bytes junk(300 - 16, 'x');  // a non-IP frame whose record is exactly 300 bytes
  // The first and last packets form flow 1, the two non-IP frames between them flow 2. The first
  // record claims an original length of 1000, more than it stores, to tell the two lengths apart
  // later.
  std::unique_ptr<Built> b = build({{1, 5, kTcpA, 1000}, {2, 6, junk}, {3, 7, kArp}, {4, 8, kTcpB}});
  const Bytes& a = b->bytes;
  Footer f = footer_of(a);
  // Records, back to back from 64, each a pcap record header and the bytes.
  size_t p0 = 64, p1 = p0 + 16 + kTcpA.size(), p2 = p1 + 300, p3 = p2 + 16 + kArp.size();
  EXPECT_EQ(a.substr(p0, 16), le32(1) + le32(5) + le32(uint32_t(kTcpA.size())) + le32(1000));
  EXPECT_EQ(a.substr(p0 + 16, kTcpA.size()), kTcpA);
  EXPECT_EQ(a.substr(p3 + 16, kTcpB.size()), kTcpB);
  // One past the last record, where the offset lists must begin without a gap.
  size_t data_end = p3 + 16 + kTcpB.size();
  EXPECT_EQ(f.data_offset, 64u);
  EXPECT_EQ(f.data_length, data_end - 64);
  EXPECT_EQ(f.offset_lists_offset, data_end);
  EXPECT_EQ(f.flow_count, 2u);
  // Two entries of 96 bytes each.
  EXPECT_EQ(f.flow_table_length, 192u);

  FlowEntry e1 = decode_flow_entry(u8(a, f.flow_table_offset));
  FlowEntry e2 = decode_flow_entry(u8(a, f.flow_table_offset + 96));
  // Offset lists: the first position in 8 bytes, then LEB128 differences.
  Bytes list1 = le32(uint32_t(p0)) + zeros(4);
  // The difference spans the records of the other flow as well, because it is taken between
  // positions in the file and not between places in the flow.
  append_varint(&list1, p3 - p0);
  EXPECT_EQ(a.substr(e1.offset_list_pos, e1.offset_list_len), list1);
  // The junk record puts 300 bytes between the two positions of flow 2. 300 is 2 * 128 + 44, so
  // the low seven bits, 44, come first with the continuation bit set (0xac), and then 2.
  EXPECT_EQ(a.substr(e2.offset_list_pos, e2.offset_list_len), le32(uint32_t(p1)) + zeros(4) + "\xac\x02");
  EXPECT_EQ(e1.offset_list_pos, data_end);
  EXPECT_EQ(e2.offset_list_pos, data_end + list1.size());
  // The 10 bytes are the second list: 8 for its first position and 2 for the difference.
  EXPECT_EQ(f.offset_lists_length, list1.size() + 10);
  EXPECT_EQ(f.flow_table_offset, data_end + list1.size() + 10);

  EXPECT_EQ(e1.id, 1u);
  EXPECT_EQ(e1.proto, 6);
  // IPv4 addresses are stored in their IPv6-mapped form: ten zero bytes, two of 0xff, then the
  // four address bytes.
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(e1.src_addr.data()), 16),
            zeros(10) + "\xff\xff" + addr("10.0.0.1"));
  // Source and destination are those of the flow's first packet; the reply, which goes from port
  // 80 to 888, does not swap them.
  EXPECT_EQ(e1.src_port, 888);
  EXPECT_EQ(e1.dst_port, 80);
  EXPECT_EQ(e1.packet_count, 2u);
  // The sum is of original lengths, not of stored bytes: the first packet counts as 1000 although
  // fewer bytes of it were kept.
  EXPECT_EQ(e1.total_bytes, 1000 + kTcpB.size());
  // Times are microseconds in one number: 1 s and 5 us give 1 * 1000000 + 5, and the last packet's
  // 4 s and 8 us give 4000008.
  EXPECT_EQ(e1.start_ts, 1000005u);
  EXPECT_EQ(e1.end_ts, 4000008u);
  // The non-IP flow: zero addresses, ports and protocol.
  EXPECT_EQ(e2.id, 2u);
  EXPECT_EQ(e2.proto, 0);
  EXPECT_EQ(e2.src_addr, Address16{});
  EXPECT_EQ(e2.dst_port, 0);
  EXPECT_EQ(e2.packet_count, 2u);
  EXPECT_EQ(a.substr(f.flow_table_offset + 9, 7), zeros(7));  // reserved

  // Index: keys ascending as big-endian numbers (zero first), ids ascending,
  // repeated pairs removed.
  Bytes index = a.substr(f.index_offset, f.index_length);
  IndexHeader h = decode_index_header(u8(index));
  // Section offsets count from the end of the 36-byte index header, not from the start of the
  // index, which is why 36 is added wherever a section is cut out below.
  EXPECT_EQ(h.addr_section_offset, 0u);
  EXPECT_EQ(h.port_section_offset, h.addr_section_length);
  EXPECT_EQ(h.proto_section_offset, uint64_t(h.addr_section_length) + h.port_section_length);
  EXPECT_EQ(f.index_length, 36u + h.addr_section_length + h.port_section_length + h.proto_section_length);
  // After the count, each group is a 16-byte key, the number of its ids in 4 bytes, and the ids in
  // 8 bytes each. Flow 2 has the zero address as both source and destination but is listed under
  // it once.
  EXPECT_EQ(index.substr(36 + h.addr_section_offset, h.addr_section_length),
            le32(3) + zeros(16) + le32(1) + le32(2) + zeros(4) +
                zeros(10) + "\xff\xff" + addr("10.0.0.1") + le32(1) + le32(1) + zeros(4) +
                zeros(10) + "\xff\xff" + addr("10.0.0.2") + le32(1) + le32(1) + zeros(4));
  EXPECT_EQ(index.substr(36 + h.port_section_offset, h.port_section_length),
            le32(3) + le16(0) + le32(1) + le32(2) + zeros(4) + le16(80) + le32(1) + le32(1) +
                zeros(4) + le16(888) + le32(1) + le32(1) + zeros(4));
  EXPECT_EQ(index.substr(36 + h.proto_section_offset, h.proto_section_length),
            le32(2) + Bytes(1, '\0') + le32(1) + le32(2) + zeros(4) + Bytes(1, 6) + le32(1) +
                le32(1) + zeros(4));
  EXPECT_EQ(f.index_offset, f.flow_table_offset + 192);
  // Nothing may follow the footer, since a reader finds it by counting back from the end of the
  // file.
  EXPECT_EQ(f.index_offset + f.index_length + kFooterSize, a.size());
}

TEST(Builder, SortsPortKeysNumerically) {
  // 256 (00 01 on disk) must come after 255 (FF 00 on disk).
  std::unique_ptr<Built> b = build({{1, 0, ether(ipv4("10.0.0.1", "10.0.0.1", 17, udp(256, 256)))},
                                    {2, 0, ether(ipv4("10.0.0.1", "10.0.0.1", 17, udp(255, 255)))}});
  auto reader = open_ok(b->path);
  const ArchiveReader::Index& index = *reader->index();
  Bytes ports = index.bytes.substr(36 + index.header.port_section_offset, index.header.port_section_length);
  // The flow with port 256 came first and has id 1, so the ids stand in the order 2, 1 here: keys
  // decide the order, not arrival. Source and destination ports are equal, yet each group holds
  // its id once.
  EXPECT_EQ(ports, le32(2) + le16(255) + le32(1) + le32(2) + zeros(4) + le16(256) + le32(1) + le32(1) + zeros(4));
}

// IPv4 addresses are ordered apart from the others; the section must still be
// one ascending list: IPv6 keys below ::ffff:0.0.0.0 first, then IPv4 by all
// four bytes, then IPv6 above, each address with its flows' ids ascending
// whatever order the flows came in.
TEST(Builder, AddressSectionIsOneAscendingListAcrossIpv4AndIpv6) {
  const std::vector<std::pair<std::string, std::string>> flows = {
      {"192.168.0.1", "10.0.0.2"},   {"2001:db8::1", "::1"},       {"10.0.0.2", "10.1.0.1"},
      {"255.255.255.255", "0.0.0.0"}, {"10.0.255.1", "192.168.0.1"}, {"::ffff:1.2.3.4", "::2"},
      {"10.1.0.1", "1.2.3.4"},       {"fe80::1", "2001:db8::1"},   {"0.0.1.0", "10.0.0.2"},
  };
  std::vector<Record> records;
  std::vector<std::pair<Bytes, uint64_t>> expected;  // (16-byte key, id)
  for (size_t i = 0; i < flows.size(); ++i) {
    const auto& [src, dst] = flows[i];
    bool v6 = src.find(':') != std::string::npos;
    Bytes frame = v6 ? ether(ipv6(src, dst, 17, udp(uint16_t(1000 + i), 53)), 0x86dd)
                     : ether(ipv4(src, dst, 17, udp(uint16_t(1000 + i), 53)));
    records.push_back({uint32_t(i), 0, frame});
    for (const std::string& a : {src, dst}) {
      Address16 key = parse_ip_address(a)->mapped16();
      // Ids count from 1 in the order in which flows first appear, and each frame here opens a new
      // flow, so frame i belongs to id i + 1.
      expected.push_back({Bytes(reinterpret_cast<const char*>(key.data()), 16), i + 1});
    }
  }
  // Pairs sort by key and then by id. The key bytes compare as unsigned values from the first byte
  // on, which is the order of big-endian numbers.
  std::sort(expected.begin(), expected.end());
  Bytes section = le32(uint32_t(expected.size()));
  // Each round takes the run from i to j of pairs with the same key and writes the key, the number
  // of ids and the ids. The inner loop moves i up to j, so the outer loop has no step of its own.
  for (size_t i = 0; i < expected.size();) {
    size_t j = i;
    while (j < expected.size() && expected[j].first == expected[i].first) ++j;
    section += expected[i].first + le32(uint32_t(j - i));
    for (; i < j; ++i) section += le32(uint32_t(expected[i].second)) + zeros(4);
  }
  std::unique_ptr<Built> b = build(records);
  auto reader = open_ok(b->path);
  const ArchiveReader::Index& index = *reader->index();
  EXPECT_EQ(index.bytes.substr(36 + index.header.addr_section_offset, index.header.addr_section_length),
            section);
}

// Under the host strategy a packet belongs to both of its addresses. The copy for the second flow
// must lie directly behind the first, at 64 + 16 + the frame's size, and each flow's list must
// name its own copy.
TEST(Builder, TwoKeysStoreAPacketTwiceBackToBack) {
  std::unique_ptr<Built> b = build({{1, 0, kTcpA}, {2, 0, ether(ipv4("10.0.0.7", "10.0.0.7", 6, tcp(1, 2)))}}, "host");
  auto reader = open_ok(b->path);
  ASSERT_EQ(reader->flows().size(), 3u);  // 10.0.0.1, 10.0.0.2, 10.0.0.7
  std::vector<uint64_t> first = *reader->read_offsets(reader->flows()[0]);
  std::vector<uint64_t> second = *reader->read_offsets(reader->flows()[1]);
  EXPECT_EQ(first, std::vector<uint64_t>{64});
  EXPECT_EQ(second, std::vector<uint64_t>{64 + 16 + kTcpA.size()});
  EXPECT_EQ(reader->flows()[2].packet_count, 1u);  // from an address to itself: once
}

TEST(Builder, EveryStrategyRoundTripsToTheSplitsFiles) {
  std::vector<Record> records;
  for (int i = 0; i < 40; ++i) {
    // Both directions of a TCP conversation, an IPv6 flow and a non-IP frame take turns, so the
    // records of each flow lie scattered over the capture.
    const Bytes& f = i % 4 == 0 ? kTcpA : i % 4 == 1 ? kTcpB : i % 4 == 2 ? kUdp : kArp;
    records.push_back({uint32_t(i), uint32_t(i * 3), f});
  }
  for (const char* strategy : {"session", "flow", "host", "hostpair", "mac", "bssid", "nosplit"}) {
    std::unique_ptr<Built> b = build(records, strategy);
    SplitOptions o;
    o.input_path = b->dir / "in.pcap";
    o.output_dir = b->dir / "split";
    o.strategy = strategy;
    ASSERT_TRUE(split_capture(o));
    // Contents are compared without names or order, since flows and files need not be listed
    // alike. A multiset still counts files with equal contents separately, so a missing duplicate
    // would be noticed.
    std::multiset<Bytes> split_files, exported;
    for (const std::string& name : list_dir(o.output_dir)) split_files.insert(read_file(o.output_dir + "/" + name));
    auto reader = open_ok(b->path);
    for (const FlowEntry& e : reader->flows()) exported.insert(*flow_pcap(*reader, e));
    EXPECT_EQ(exported, split_files) << strategy;
  }
}

// Several flows in one file: their records merged by time, each flow's own
// order kept, and on equal times the flow named first goes first.
TEST(Queries, FlowsExportedTogetherAreMergedInTimeOrder) {
  const Bytes kDns = ether(ipv4("10.0.0.9", "10.0.0.8", 17, udp(53, 5353)));
  std::vector<Record> records = {{1, 0, kTcpA}, {2, 0, kDns}, {3, 0, kTcpB}, {3, 0, kDns},
                                 {3, 5, kTcpA}, {4, 0, kDns}};
  std::unique_ptr<Built> b = build(records);
  auto reader = open_ok(b->path);
  ASSERT_EQ(reader->flows().size(), 2u);
  const FlowEntry* tcp_flow = &reader->flows()[0];
  const FlowEntry* dns_flow = &reader->flows()[1];
  Bytes one = *flow_pcap(*reader, *tcp_flow);
  // The first 24 bytes are the pcap file header, which must be the same however many flows are
  // exported, even for none.
  const Bytes header = one.substr(0, 24);
  auto records_of = [](const std::vector<Record>& chosen) { return pcap_file(chosen).substr(24); };
  struct Case {
    std::vector<const FlowEntry*> flows;
    std::vector<Record> expected;
  };
  // At time 3.0 both flows have a packet: records[2] of the TCP flow and records[3] of the DNS
  // flow. Naming the DNS flow first swaps just these two; the other records differ in time and
  // keep their places.
  const Case cases[] = {
      {{tcp_flow}, {records[0], records[2], records[4]}},
      {{tcp_flow, dns_flow}, {records[0], records[1], records[2], records[3], records[4], records[5]}},
      {{dns_flow, tcp_flow}, {records[0], records[1], records[3], records[2], records[4], records[5]}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    Result<std::string> merged = flows_pcap(*reader, c.flows);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->substr(0, 24), header);
    EXPECT_EQ(merged->substr(24), records_of(c.expected)) << c.flows.size() << " flows";
  }
  // Records shared by the lists of two flows exceed what the file holds.
  ExportBudget budget(*reader);
  EXPECT_FALSE(flows_pcap(*reader, std::vector<const FlowEntry*>(20, tcp_flow), &budget));
}

// Flows whose offset lists far outgrow what a flow keeps in memory, their
// packets interleaved unevenly and of many sizes (one- to three-byte
// differences): each list comes back whole and in order, and the spill file
// behind them leaves nothing in the directory.
TEST(Builder, LongOffsetListsComeBackWhole) {
  std::vector<Record> records;
  std::map<uint16_t, std::vector<uint64_t>> expected;  // by the flow's source port
  // Tracks where the builder must put each record: back to back from the end of the file header,
  // 16 bytes of record header before each frame.
  uint64_t position = kHeaderSize;
  for (uint32_t i = 0; i < 6000; ++i) {
    // Three flows arise: port 3000 takes each seventh packet, and 1000 and 1001 share the rest by
    // even and odd i.
    uint16_t port = i % 7 == 0 ? 3000 : 1000 + i % 2;
    // A payload of 20000 bytes pushes a difference past 16383, the largest number two LEB128 bytes
    // hold, so a third byte is needed.
    size_t payload = i % 5 == 0 ? 20000 : i % 300;
    Bytes frame = ether(ipv4("10.0.0.1", "10.0.0.2", 17, udp(port, 53, Bytes(payload, 'x'))));
    expected[port].push_back(position);
    position += 16 + frame.size();
    records.push_back({i, 0, frame});
  }
  std::unique_ptr<Built> b = build(records);
  auto reader = open_ok(b->path);
  ASSERT_EQ(reader->flows().size(), expected.size());
  for (const FlowEntry& e : reader->flows()) {
    Result<std::vector<uint64_t>> offsets = reader->read_offsets(e);
    ASSERT_TRUE(offsets);
    // The comparison is made inside EXPECT_TRUE, so a mismatch reports the port and not the long
    // lists.
    EXPECT_TRUE(*offsets == expected[e.src_port]) << "flow from port " << e.src_port;
    EXPECT_EQ(e.packet_count, expected[e.src_port].size());
  }
  EXPECT_TRUE(list_dir(b->dir.path()) == (std::set<std::string>{"in.pcap", "out.fsieve"}));
}

// The steps share one directory and one set of options and depend on their order: each changes
// what the next one needs, and the last relies on the temporary file that the cut capture left
// behind.
TEST(Builder, FailuresAndWhatTheyLeave) {
  TempDir dir;
  write_file(dir / "in.pcap", pcap_file({{1, 0, kTcpA}}));
  BuildOptions o;
  o.input_path = dir / "in.pcap";
  o.output_path = dir / "missing/out.fsieve";
  Status s = build_archive(o);
  EXPECT_EQ(s.error().kind, ErrorKind::kIO);
  // The temporary file's name is the output path with .tmp added, so a missing directory already
  // shows when that file is created.
  EXPECT_EQ(s.error().message, "Failed to create temp archive file: " + dir / "missing/out.fsieve.tmp");

  o.output_path = dir / "out.fsieve";
  o.strategy = "nope";
  EXPECT_EQ(build_archive(o).error().kind, ErrorKind::kValue);
  // The strategy is made valid again so that the next failure can come only from the missing
  // input.
  o.strategy = "session";
  o.input_path = dir / "absent.pcap";
  EXPECT_EQ(build_archive(o).error().message, "No such file or directory (os error 2)");
  // None of the three failures so far may leave a temporary file, unlike the cut capture below.
  EXPECT_TRUE(list_dir(dir.path()) == std::set<std::string>{"in.pcap"});

  // A capture cut in a packet: the temporary file stays, no archive appears.
  // It is large enough for space to have been reserved ahead of it, and
  // holds none past its end.
  const Bytes large = ether(ipv4("10.0.0.1", "10.0.0.2", 17, udp(5, 6, zeros(1400))));
  // Payload and record header alone make 1500 * 1416 = 2124000 bytes, above the 2 << 20 = 2097152
  // checked below.
  std::vector<Record> many(1500, {1, 0, large});
  many.push_back({2, 0, kTcpB});
  Bytes cut = pcap_file(many);
  // The last record's header still states the full length of kTcpB while five of its bytes are
  // gone, so the error arises only after the 1500 whole records before it.
  cut.resize(cut.size() - 5);
  write_file(dir / "cut.pcap", cut);
  o.input_path = dir / "cut.pcap";
  s = build_archive(o);
  EXPECT_EQ(s.error().kind, ErrorKind::kRuntime);
  EXPECT_TRUE(s.error().message.starts_with("Invalid PCAP format: packet incl_len"));
  EXPECT_TRUE(path_exists(dir / "out.fsieve.tmp"));
  // The size is kept for the last check of the test, which uses it to show that a refused run did
  // not touch this file.
  const uint64_t left = read_file(dir / "out.fsieve.tmp").size();
  EXPECT_GT(left, 2u << 20);
  EXPECT_LT(allocated_bytes(dir / "out.fsieve.tmp"), left + 64 * 1024);
  EXPECT_FALSE(path_exists(dir / "out.fsieve"));

  // A directory at the final name could never be replaced: refused before
  // anything is written, the temporary file of the failed run untouched.
  o.input_path = dir / "in.pcap";
  // The input is valid again here, so the directory in the place of the archive is the only reason
  // left to fail.
  ASSERT_EQ(make_directories(dir / "out.fsieve/x"), 0);
  s = build_archive(o);
  EXPECT_EQ(s.error().kind, ErrorKind::kIO);
  EXPECT_EQ(s.error().message, "Output path is a directory: " + dir / "out.fsieve");
  EXPECT_EQ(read_file(dir / "out.fsieve.tmp").size(), left);
}

TEST(Builder, PrivateTemporaryFileNeverFollowsWhatWasPlanted) {
  TempDir dir;
  write_file(dir / "in.pcap", pcap_file({{1, 0, kTcpA}}));
  write_file(dir / "victim", "precious");
  // The link sits at the name the temporary file would normally have. If the builder opened that
  // name and followed the link, the archive's bytes would replace the contents of victim.
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "out.fsieve.tmp").c_str()), 0);
  BuildOptions o;
  o.input_path = dir / "in.pcap";
  o.output_path = dir / "out.fsieve";
  o.private_temp_file = true;
  ASSERT_TRUE(build_archive(o));
  EXPECT_EQ(read_file(dir / "victim"), "precious");
  struct stat st;
  ASSERT_EQ(stat((dir / "out.fsieve").c_str(), &st), 0);
  // The finished archive keeps the private file's mode, readable and writable for its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(path_exists(dir / "out.fsieve.tmp"));
}

// Runs the build in a child process, because a lowered hard limit and an ignored signal would
// otherwise stay in force for the tests that follow. The capture is written beforehand, so the
// limit does not affect it.
TEST(BuilderDeathTest, AWriteFailureIsReportedWithTheOsText) {
  TempDir dir;
  std::vector<Record> records(2000, Record{1, 0, kTcpA});
  write_file(dir / "in.pcap", pcap_file(records));
  BuildOptions o;
  o.input_path = dir / "in.pcap";
  o.output_path = dir / "out.fsieve";
  auto build_with_small_file_limit = [&] {
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error code, which is what the builder has to report.
    signal(SIGXFSZ, SIG_IGN);
    // The 2000 records need at least 73 bytes each, 146000 in all, so the limit is reached in the
    // middle of the records.
    struct rlimit lim = {50000, 50000};
    setrlimit(RLIMIT_FSIZE, &lim);
    Status s = build_archive(o);
    // The parent sees only the exit code, so the comparison is made here. _exit() skips
    // destructors and exit handlers, which are left to the parent.
    _exit(!s && s.error().message == "File too large (os error 27)" ? 0 : 1);
  };
  EXPECT_EXIT(build_with_small_file_limit(), ::testing::ExitedWithCode(0), "");
}

TEST(Reader, OpenFailures) {
  TempDir dir;
  write_file(dir / "short", zeros(127));
  write_file(dir / "zeros", zeros(128));
  // The table is said to start at 100 and to be 96 bytes long, so it would end at 196 in a file of
  // 128 bytes. The magic is right, which lets this case get past the check that stops the file of
  // zeros.
  Bytes table_past_end = Bytes("FSVEFOOT", 8) + zeros(40) + le32(100) + zeros(4) + le32(96) + zeros(68);
  write_file(dir / "table", table_past_end);
  const std::pair<std::string, std::string> cases[] = {
      {dir / "none", "Failed to open archive"},
      {dir / "short", "File too small to be a valid archive"},
      {dir / "zeros", "Invalid archive footer"},
      {dir / "table", "Flow table extends beyond file"},
  };
  for (const auto& [path, message] : cases) {
    Result<std::shared_ptr<const ArchiveReader>> r = ArchiveReader::open(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, ErrorKind::kIO);
    EXPECT_EQ(r.error().message, message);
  }
}

// Rewrites one 8-byte footer field of an archive's bytes.
Bytes with_footer_field(Bytes archive, size_t field_offset, uint64_t value) {
  size_t at = archive.size() - kFooterSize + field_offset;
  // Writes the lowest byte first, as the format does. archive is a copy, so the caller's bytes
  // stay as they were and calls can be nested to change two fields.
  for (int i = 0; i < 8; ++i) archive[at + i] = char(value >> (8 * i));
  return archive;
}

TEST(Reader, TolerantOfDamagedTablesListsAndIndexes) {
  std::unique_ptr<Built> b = build({{1, 0, kTcpA}, {2, 0, kTcpB}, {3, 0, kUdp}, {4, 0, kArp}});
  const Bytes& a = b->bytes;
  Footer f = footer_of(a);
  auto reopen = [&](const Bytes& bytes) {
    write_file(b->dir / "x.fsieve", bytes);
    return open_ok(b->dir / "x.fsieve");
  };
  // No index (offset 0) or an index past the end: queries scan, same answers.
  auto with_index = open_ok(b->path);
  // Bytes 72 and 80 of the footer hold the index's offset and length. A length of 1 << 20 runs far
  // past the end of this short file.
  for (const Bytes& variant : {with_footer_field(a, 72, 0), with_footer_field(a, 80, 1 << 20)}) {
    auto no_index = reopen(variant);
    EXPECT_FALSE(no_index->index());
    Address16 v4 = parse_search_address("10.0.0.1").value();
    EXPECT_EQ(find_by_address(*no_index, v4).size(), find_by_address(*with_index, v4).size());
    // Only the non-IP flow has port 0.
    EXPECT_EQ(find_by_port(*no_index, 0).size(), 1u);
    EXPECT_EQ(find_by_protocol(*no_index, 17).size(), 1u);
  }
  // The table length alone decides the entries; the footer's count is ignored.
  auto two = reopen(with_footer_field(with_footer_field(a, 56, 200), 64, 99));
  EXPECT_EQ(two->flows().size(), 2u);
  // Header magic and versions are not checked.
  Bytes renamed = a;
  // The 12 bytes cover the 8-byte magic and the 4-byte version behind it.
  renamed.replace(0, 12, "XXXXXXXXXXXX");
  EXPECT_EQ(reopen(renamed)->flows().size(), 3u);
}

TEST(Reader, OffsetListsAreBoundedByTheirBytes) {
  std::unique_ptr<Built> b = build({{1, 0, kTcpA}, {2, 0, kTcpB}, {3, 0, kTcpA}});
  auto reader = open_ok(b->path);
  FlowEntry e = reader->flows()[0];
  EXPECT_EQ(reader->read_offsets(e)->size(), 3u);

  FlowEntry cut = e;
  cut.offset_list_len = 9;  // the second number's only byte, third missing
  EXPECT_EQ(reader->read_offsets(cut)->size(), 2u);
  FlowEntry huge_count = e;
  huge_count.packet_count = UINT32_MAX;  // more than the list can hold
  EXPECT_EQ(reader->read_offsets(huge_count)->size(), 3u);
  FlowEntry zero = e;
  zero.packet_count = 0;
  EXPECT_TRUE(reader->read_offsets(zero)->empty());
  // The first position is the end of the file itself. The second is close to the largest 64-bit
  // number: adding a list of 10 bytes to it wraps round to 6, so a range check that simply added
  // the two would accept it.
  for (uint64_t pos : {uint64_t(b->bytes.size()), UINT64_MAX - 3}) {
    FlowEntry outside = e;
    outside.offset_list_pos = pos;
    Result<std::vector<uint64_t>> r = reader->read_offsets(outside);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Offset list extends beyond file");
  }
}

// The list holds 64, a difference of 5, a ten-byte number and a final 1. Nine bytes supply 63 bits
// and leave room for a single one, but the tenth brings seven, so the number exceeds 64 bits.
// Reading must stop there and keep 64 and 69, without going on to the 1.
TEST(Reader, LebNumbersThatDoNotFitStopTheList) {
  TempDir dir;
  // A hand-made list: first position 64, a truncated number, in a file big
  // enough for the reader's range check.
  Bytes list = le32(64) + zeros(4) + "\x05" + "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f" + "\x01";
  Bytes file = zeros(64) + list;
  FlowEntry e;
  e.id = 1;
  e.offset_list_pos = 64;
  e.offset_list_len = uint32_t(list.size());
  // More than the list can yield, so that the oversized number ends the reading and not the count.
  e.packet_count = 10;
  uint8_t entry[kFlowEntrySize];
  encode_flow_entry(e, entry);
  // Taken before the entry is appended, so it is the entry's position.
  uint64_t table = file.size();
  file += Bytes(reinterpret_cast<char*>(entry), sizeof entry);
  Footer f;
  f.flow_table_offset = table;
  f.flow_table_length = kFlowEntrySize;
  uint8_t footer[kFooterSize];
  encode_footer(f, footer);
  file += Bytes(reinterpret_cast<char*>(footer), sizeof footer);
  write_file(dir / "hand.fsieve", file);
  auto reader = open_ok(dir / "hand.fsieve");
  EXPECT_EQ(*reader->read_offsets(reader->flows()[0]), (std::vector<uint64_t>{64, 69}));
}

TEST(Queries, IdsFindTheFirstEntryEvenInHandMadeTables) {
  std::unique_ptr<Built> b = build({{1, 0, kTcpA}, {2, 0, kUdp}, {3, 0, kArp}});
  Bytes a = b->bytes;
  Footer f = footer_of(a);
  auto set_id = [&](int entry, uint64_t id) {
    for (int i = 0; i < 8; ++i) a[f.flow_table_offset + 96 * entry + i] = char(id >> (8 * i));
  };
  set_id(0, 7);
  set_id(1, 3);  // ids 7, 3, 3: unordered and duplicated
  write_file(b->dir / "odd.fsieve", a);
  auto reader = open_ok(b->dir / "odd.fsieve");
  // In a table written by the builder, id n is entry n - 1. Looking only there would give the last
  // entry for id 3, which also has that id, but the first match in table order is wanted.
  EXPECT_EQ(reader->find_id(3), &reader->flows()[1]);
  EXPECT_EQ(reader->find_id(7), &reader->flows()[0]);
  EXPECT_EQ(reader->find_id(1), nullptr);
  auto clean = open_ok(b->path);
  EXPECT_EQ(clean->find_id(3), &clean->flows()[2]);
  // 0 and 4 lie just outside the ids 1 to 3 on either side.
  EXPECT_EQ(clean->find_id(0), nullptr);
  EXPECT_EQ(clean->find_id(4), nullptr);
}

TEST(Queries, DamagedIndexSectionsGiveEmptyResults) {
  std::unique_ptr<Built> b = build({{1, 0, kTcpA}, {2, 0, kUdp}});
  Footer f = footer_of(b->bytes);
  // Lengths and counts far beyond the section: nothing found, nothing read out of range.
  struct Patch {
    size_t at;
    Bytes bytes;
  };
  // The patches hit, in turn, the length of the address section, its count of groups, the id count
  // of its first group (behind the 4-byte count and a 16-byte key), and the section's offset, set
  // to 1 << 30.
  for (const Patch& p : {Patch{8, le32(0xFFFFFFFF)}, Patch{36, le32(0xFFFFFFFF)},
                         Patch{36 + 4 + 16, le32(0x7FFFFFFF)}, Patch{0, le32(1 << 30) + le32(0)}}) {
    Bytes a = b->bytes;
    a.replace(f.index_offset + p.at, p.bytes.size(), p.bytes);
    write_file(b->dir / "bad.fsieve", a);
    auto reader = open_ok(b->dir / "bad.fsieve");
    // The damage is not noticed on opening: the index is still offered, so the lookups themselves
    // have to check their ranges.
    ASSERT_TRUE(reader->index());
    for (const char* ip : {"::", "10.0.0.1", "10.0.0.2", "2001:db8::1"}) {
      // Either answer is accepted, the one flow with this address or nothing, depending on whether
      // the patch hides the group.
      EXPECT_LE(find_by_address(*reader, *parse_search_address(ip)).size(), 1u);
    }
  }
}

// Replaces an archive's port section with the given groups (port, ids).
Bytes with_port_groups(const Bytes& archive, const std::vector<std::pair<uint16_t, std::vector<uint64_t>>>& groups) {
  Footer f = footer_of(archive);
  Bytes index = archive.substr(f.index_offset, f.index_length);
  IndexHeader h = decode_index_header(u8(index));
  Bytes section = le32(uint32_t(groups.size()));
  for (const auto& [port, ids] : groups) {
    // Groups are written in the order given, without sorting or merging, so callers can make
    // sections that the builder would not write.
    section += le16(port) + le32(uint32_t(ids.size()));
    for (uint64_t id : ids) section += le32(uint32_t(id)) + zeros(4);
  }
  // The address section stays at the front with its length unchanged, so the port section's offset
  // in the header remains right. The protocol section is dropped and gets length 0 below.
  Bytes body = index.substr(36, h.addr_section_length) + section;
  h.port_section_length = uint32_t(section.size());
  h.proto_section_offset = h.addr_section_length + section.size();
  h.proto_section_length = 0;
  Bytes header(36, '\0');
  encode_index_header(h, reinterpret_cast<uint8_t*>(header.data()));
  // All that lies before the index keeps its place, so the positions in the flow table and the
  // footer still hold and only the index length has to be corrected.
  Bytes rebuilt = archive.substr(0, f.index_offset) + header + body;
  f.index_length = rebuilt.size() - f.index_offset;
  uint8_t footer[kFooterSize];
  encode_footer(f, footer);
  return rebuilt + Bytes(reinterpret_cast<char*>(footer), kFooterSize);
}

TEST(Queries, IndexLookupFindsTheFirstMatchingGroupInStoredOrder) {
  std::unique_ptr<Built> b = build({{1, 0, kTcpA}, {2, 0, kUdp}, {3, 0, kArp}});
  auto ids_for = [&](const Bytes& archive, uint16_t port) {
    write_file(b->dir / "hand.fsieve", archive);
    auto reader = open_ok(b->dir / "hand.fsieve");
    std::vector<uint64_t> ids;
    for (const FlowEntry* e : find_by_port(*reader, port)) ids.push_back(e->id);
    return ids;
  };
  using Ids = std::vector<uint64_t>;
  // Ascending keys with a repeated key: the first of the two groups answers.
  Bytes sorted = with_port_groups(b->bytes, {{53, {2}}, {80, {1}}, {80, {3}}, {300, {1, 2}}});
  EXPECT_EQ(ids_for(sorted, 80), Ids{1});
  EXPECT_EQ(ids_for(sorted, 300), (Ids{1, 2}));
  // 54 falls between the stored keys 53 and 80, so a search must end without taking a neighbour
  // for a match.
  EXPECT_EQ(ids_for(sorted, 54), Ids{});
  // Keys out of order: still the first matching group in stored order.
  Bytes unordered = with_port_groups(b->bytes, {{300, {2}}, {80, {3}}, {53, {1}}, {80, {2}}});
  EXPECT_EQ(ids_for(unordered, 80), Ids{3});
  EXPECT_EQ(ids_for(unordered, 53), Ids{1});
  // A group that runs past the section hides every group after it.
  Bytes cut = with_port_groups(b->bytes, {{53, {2}}, {80, {1}}});
  Footer f = footer_of(cut);
  Bytes index = cut.substr(f.index_offset, f.index_length);
  IndexHeader h = decode_index_header(u8(index));
  // Skips the 4-byte group count and the 2-byte port to reach the first group's id count. 1000 ids
  // would take 8000 bytes, far more than the section has.
  cut.replace(f.index_offset + 36 + h.port_section_offset + 4 + 2, 4, le32(1000));
  EXPECT_EQ(ids_for(cut, 80), Ids{});
  // The damaged group gives nothing itself either, although its key matches and its one real id is
  // still there.
  EXPECT_EQ(ids_for(cut, 53), Ids{});
}

TEST(Queries, PacketsAndExportSkipRecordsOutsideTheFile) {
  std::unique_ptr<Built> b = build({{1, 2, kTcpA, 900}, {3, 4, kTcpB}});
  auto reader = open_ok(b->path);
  std::vector<StoredPacket> packets = *read_packets(*reader, reader->flows()[0]);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].ts_sec, 1u);
  EXPECT_EQ(packets[0].ts_usec, 2u);
  EXPECT_EQ(packets[0].orig_len, 900u);
  EXPECT_EQ(packets[0].data.to_string(), kTcpA);

  // The first record claims more bytes than the file holds: it is left out.
  Bytes a = b->bytes;
  // The stored length is the third 4-byte field of the record header, so it lies 8 bytes into the
  // first record, which starts at 64.
  a.replace(64 + 8, 4, le32(0xFFFFFF00));
  write_file(b->dir / "bad.fsieve", a);
  auto damaged = open_ok(b->dir / "bad.fsieve");
  packets = *read_packets(*damaged, damaged->flows()[0]);
  // The second packet is still found because its position comes from the offset list and not from
  // the first record's length.
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].data.to_string(), kTcpB);
  Bytes pcap = *flow_pcap(*damaged, damaged->flows()[0]);
  EXPECT_EQ(pcap.size(), 24 + 16 + kTcpB.size());
}

// The same reader is used before and after the cut. The first read shows that the archive was
// good, so the later errors come from the truncation alone.
TEST(Queries, AnArchiveThatShrinksWhileOpenGivesAnErrorNotACrash) {
  std::vector<Record> records(3000, Record{1, 0, kTcpA});
  std::unique_ptr<Built> b = build(records);
  auto reader = open_ok(b->path);
  ASSERT_TRUE(read_packets(*reader, reader->flows()[0]));
  // The record headers alone take 3000 * 16 = 48000 bytes, so a file of 200 bytes has lost nearly
  // all the positions that the reader's offset lists name.
  ASSERT_EQ(truncate(b->path.c_str(), 200), 0);
  Result<std::vector<StoredPacket>> packets = read_packets(*reader, reader->flows()[0]);
  ASSERT_FALSE(packets);
  EXPECT_EQ(packets.error().message, "Archive file was truncated while it was read");
  EXPECT_FALSE(flow_pcap(*reader, reader->flows()[0]));
  EXPECT_FALSE(check_intact(*reader));
}

TEST(Names, ProtocolsAndAddresses) {
  EXPECT_EQ(*parse_protocol_name("TCP"), 6);
  EXPECT_EQ(*parse_protocol_name("IcmpV6"), 58);
  EXPECT_EQ(parse_protocol_name("Sctp").error().message,
            "Unknown protocol: sctp. Valid: tcp, udp, icmp, icmpv6");
  EXPECT_STREQ(protocol_name(58), "ICMPv6");
  EXPECT_STREQ(protocol_name(47), "?");
  // Both spellings give the same 16-byte key, so the text cannot tell which one was typed and
  // shows the dotted form for both.
  EXPECT_EQ(address_text(*parse_search_address("10.0.0.1")), "10.0.0.1");
  EXPECT_EQ(address_text(*parse_search_address("::ffff:10.0.0.1")), "10.0.0.1");
  EXPECT_EQ(address_text(*parse_search_address("2001:db8::1")),
            "2001:0db8:0000:0000:0000:0000:0000:0001");
  // The all-zero key lacks the two 0xff bytes of a mapped IPv4 address, so it is written as IPv6
  // and not as 0.0.0.0.
  EXPECT_EQ(address_text(Address16{}), "0000:0000:0000:0000:0000:0000:0000:0000");
  // A leading zero in a part of an IPv4 address is refused and not read as 1.
  EXPECT_EQ(parse_search_address("10.0.0.01").error().message, "invalid IP address syntax");
}

}  // namespace
}  // namespace flowsieve::archive
