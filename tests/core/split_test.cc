/*
 * Splits small generated captures in temporary directories, and exercises the parts beneath a
 * split: name helpers, the channel between threads and the file creator. A typical split test
 * writes a pcap_file to disk, points options_for at it, and compares read_dir's map with the
 * expected names and bytes. The producer failure test instead hands run_split a ScriptedReader, so
 * that reading can end in a chosen error or exception. Tests of failed runs also look at what
 * stays on disk, because output is written under dotted ".tmp" names and gets its final name when
 * the run succeeds.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <stdexcept>

#include "flow/channel.h"
#include "split/driver.h"
#include "split/file_creator.h"
#include "split/writer.h"
#include "test_util.h"
#include "util/os.h"

namespace flowsieve {
namespace {

using namespace flowsieve::testing;

// A session's packet: client 10.0.0.<n> port 1000+n talking to 10.9.9.9:80.
Bytes session_frame(int n, bool reply, const Bytes& payload = "") {
  // With no payload the frame is 54 bytes: 14 of Ethernet, 20 of IPv4 and 20 of TCP. The size
  // checks below count on this.
  std::string client = "10.0.0." + std::to_string(n);
  return reply ? ether(ipv4("10.9.9.9", client, 6, tcp(80, uint16_t(1000 + n), payload)))
               : ether(ipv4(client, "10.9.9.9", 6, tcp(uint16_t(1000 + n), 80, payload)));
}

// Interleaved packets of `sessions` sessions, `rounds` each.
std::vector<Record> interleaved(int sessions, int rounds) {
  std::vector<Record> records;
  for (int r = 0; r < rounds; ++r) {
    for (int s = 0; s < sessions; ++s) {
      // Odd rounds are replies. Payload length and letter depend on round and session, so a record
      // in the wrong file or order changes the bytes: session 2 in round 1 sends 9 times 'c',
      // while session 0 in round 0 sends nothing.
      records.push_back({uint32_t(r), uint32_t(s),
                         session_frame(s, r % 2, std::string(size_t(r * 7 + s), char('a' + s % 26)))});
    }
  }
  return records;
}

// Comparing the whole map checks names, number of files and contents at once, so an extra or
// leftover file fails a test just as a wrong byte does.
std::map<std::string, Bytes> read_dir(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const std::string& name : list_dir(dir)) files[name] = read_file(dir + "/" + name);
  return files;
}

SplitOptions options_for(const std::string& input, const std::string& out) {
  SplitOptions o;
  o.input_path = input;
  o.output_dir = out;
  return o;
}

TEST(FilePrefix, Table) {
  // Only the last extension goes, so "a.b.pcapng" gives "a.b", and the leading dot of ".pcap" does
  // not start one. A path without a usable last part, or with one that is not valid UTF-8 such as
  // the byte ff, falls back to "unknown".
  const std::pair<std::string, std::string> cases[] = {
      {"/data/trace.pcap", "trace"}, {"a.b.pcapng", "a.b"}, {".pcap", ".pcap"},
      {"dir/noext", "noext"},        {"-", "-"},            {"dir/..", "unknown"},
      {"/", "unknown"},              {"x/\xff.pcap", "unknown"},
  };
  for (const auto& [path, prefix] : cases) EXPECT_EQ(file_prefix(path), prefix) << path;
}

TEST(SanitizeKey, ReplacesPathAndControlCharacters) {
  // Each replaced character becomes one underscore and runs are not merged: "::" turns into "__".
  // Different keys can therefore end up with the same name, which the collision test below relies
  // on.
  EXPECT_EQ(sanitize_key("6_2001:db8::1_10.0.0.1_443_500"), "6_2001_db8__1_10_0_0_1_443_500");
  EXPECT_EQ(sanitize_key(std::string("a\x01\x7f\"*./:<>?\\|b", 14)), "a____________b");
}

TEST(ParseOutputType, LowerCasesTheMessage) {
  EXPECT_EQ(*parse_output_type("PCAP"), OutputType::kPcap);
  EXPECT_EQ(*parse_output_type("L7"), OutputType::kL7);
  // Matching ignores case, and the message shows the lower-cased word, not the caller's spelling.
  Result<OutputType> r = parse_output_type("Json");
  EXPECT_EQ(r.error().kind, ErrorKind::kValue);
  EXPECT_EQ(r.error().message, "Unknown output_type: json. Valid: pcap, l7");
}

TEST(SplitCapture, OnePacketGivesTheExactPcapOutputForm) {
  TempDir dir;
  Bytes frame = session_frame(1, false) + zeros(6);  // 60 bytes
  ASSERT_EQ(frame.size(), 60u);
  // The input is big-endian, yet the output must be little-endian with a fixed 24-byte header:
  // magic, version 2.4, eight zero bytes, snapshot length 65535 and link type 1. In the record the
  // fraction 8 comes out as 0, and the original length 1500 survives beside the 60 bytes captured.
  write_file(dir / "in.pcap", pcap_file({{7, 8, frame, 1500}}, 1, /*big_endian=*/true, true));
  ASSERT_TRUE(split_capture(options_for(dir / "in.pcap", dir / "out")));
  std::map<std::string, Bytes> files = read_dir(dir / "out");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, "in_6_10_0_0_1_10_9_9_9_1001_80.pcap");
  const Bytes& out = files.begin()->second;
  EXPECT_EQ(out, Bytes("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8) + zeros(8) + le32(65535) + le32(1) +
                     le32(7) + le32(0) + le32(60) + le32(1500) + frame);
}

TEST(SplitCapture, WriterLimitsAndBuffersNeverChangeTheBytes) {
  TempDir dir;
  write_file(dir / "in.pcap", pcap_file(interleaved(5, 12)));
  std::map<std::string, Bytes> reference;
  for (const char* type : {"pcap", "l7"}) {
    SplitOptions base = options_for(dir / "in.pcap", dir / (std::string("ref-") + type));
    base.output_type = type;
    // The run with default limits is the reference for this output type; the variants below must
    // reproduce it byte for byte.
    ASSERT_TRUE(split_capture(base));
    std::map<std::string, Bytes> want = read_dir(base.output_dir);
    ASSERT_EQ(want.size(), 5u);
    struct Variant {
      uint32_t max_sessions;
      uint64_t buffer_bytes;
    };
    // With five sessions, limits of 1, 2 and 3 open files force files to be closed and reopened
    // between rounds. Zero for both limits must still work, and UINT64_MAX would expose a sum that
    // overflows when buffer sizes are added up.
    for (Variant v : {Variant{1, 10000}, Variant{0, 0}, Variant{2, 1}, Variant{3, 40},
                      Variant{100, UINT64_MAX}}) {
      SplitOptions o = base;
      o.output_dir = dir / ("v-" + std::to_string(v.max_sessions) + "-" +
                            std::to_string(v.buffer_bytes) + type);
      o.max_sessions = v.max_sessions;
      o.buffer_bytes = v.buffer_bytes;
      ASSERT_TRUE(split_capture(o));
      EXPECT_EQ(read_dir(o.output_dir), want) << type << " " << v.max_sessions << " "
                                              << v.buffer_bytes;
    }
  }
}

// Stream output asks for each side's file when its first bytes come, and
// writes on while the file is made. Hundreds of sessions, their sides first
// written in the reverse order of their sessions and some never, ask for
// more files than may wait; under low limits files are also closed while
// still being made, and reopened.
TEST(SplitCapture, StreamSidesAskedForLateEachGetTheirOwnBytes) {
  TempDir dir;
  constexpr int kSessions = 300;
  auto frame = [](int n, bool reply, const Bytes& payload) {
    std::string client = "10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
    return reply ? ether(ipv4("10.9.9.9", client, 17, udp(53, uint16_t(2000 + n), payload)))
                 : ether(ipv4(client, "10.9.9.9", 17, udp(uint16_t(2000 + n), 53, payload)));
  };
  std::vector<Record> records;
  std::map<std::string, Bytes> want;
  // The first packet of every session has no payload: its files come later.
  for (int n = 0; n < kSessions; ++n) records.push_back({0, uint32_t(n), frame(n, false, "")});
  for (int round = 1; round <= 3; ++round) {
    for (int n = kSessions - 1; n >= 0; --n) {
      std::string base = "in_17_10_1_" + std::to_string(n / 250) + "_" + std::to_string(n % 250 + 1) +
                         "_10_9_9_9_" + std::to_string(2000 + n) + "_53_";
      for (bool reply : {false, true}) {
        // Sessions with n % 3 == 0 send both ways, 1 only replies and 2 only requests. Session 298
        // (remainder 1) thus has just a server_to_client file. The silent sides get no entry in
        // want, so creating an empty file for one fails the comparison.
        if (n % 3 == (reply ? 2 : 1)) continue;  // a third of each side never sends
        Bytes payload = std::to_string(n) + (reply ? "r" : "q") + std::to_string(round);
        records.push_back({uint32_t(round), uint32_t(n), frame(n, reply, payload)});
        // Payloads of later rounds are appended, so session 0's client side ends as "0q10q20q3".
        // The session number, side and round in each payload make a swap between files visible.
        want[base + (reply ? "server_to_client" : "client_to_server") + ".stream"] += payload;
      }
    }
  }
  write_file(dir / "in.pcap", pcap_file(records));
  struct Limits {
    uint32_t max_sessions;
    uint64_t buffer_bytes;
  };
  // The pairs go from ample limits, through few open files and then small buffers, to one open
  // file with no buffering.
  for (Limits limits : {Limits{10000, 10000}, Limits{7, 10000}, Limits{10000, 20}, Limits{1, 0}}) {
    SplitOptions o = options_for(dir / "in.pcap", dir / ("out" + std::to_string(limits.max_sessions) + "-" +
                                                         std::to_string(limits.buffer_bytes)));
    o.behaviour = Behaviour::kFull;
    o.output_type = "stream";
    o.max_sessions = limits.max_sessions;
    o.buffer_bytes = limits.buffer_bytes;
    ASSERT_TRUE(split_capture(o)) << o.output_dir;
    EXPECT_EQ(read_dir(o.output_dir), want) << o.output_dir;
  }
}

// Packets of one group whose records follow each other in the input go to
// its file in pieces of many records. Bursts of two sessions alternate,
// from one packet to more than a batch and more than a piece holds, and a
// third session that the filter drops cuts some of them; with either one
// file or a file per session, and with one file open at a time, every kept
// record arrives once and in order.
TEST(SplitCapture, BurstsOfOneGroupKeepEveryRecordInOrder) {
  TempDir dir;
  std::vector<Record> all;
  std::vector<Record> kept;
  std::vector<Record> of_session[2];
  uint32_t time = 0;
  int burst = 0;
  // Even positions go to session 0 and odd ones to session 1, so their totals are 1558 and 1005
  // records. The single-packet bursts between long ones make the writer switch groups right before
  // and after a large piece.
  for (int length : {1, 700, 2, 1, 450, 3, 1100, 1, 5, 300}) {
    int s = burst++ % 2;
    for (int i = 0; i < length; ++i, ++time) {
      // Multiplication and remainder go left to right, so the payload is 200 to 1199 bytes long:
      // time 1 gives 237. The changing lengths keep record boundaries from lining up with buffer
      // sizes.
      Bytes payload(size_t(200 + time * 37 % 1000), char('a' + s));
      Record r{time, uint32_t(i), session_frame(s + 1, i % 2, payload)};
      all.push_back(r);
      kept.push_back(r);
      of_session[s].push_back(r);
      // Neither address of this packet matches the filter. It comes right after the kept record of
      // the same time, at times 50, 147, 244 and so on, and so breaks a run of neighbouring
      // records within a burst.
      if (time % 97 == 50) all.push_back({time, 0, session_frame(3, false, "dropped")});
    }
  }
  // pcap_file in its default form has the same layout as the run's output, so it builds both the
  // input and the expected files.
  write_file(dir / "in.pcap", pcap_file(all));
  const std::map<std::string, std::map<std::string, Bytes>> want = {
      {"nosplit", {{"in_all.pcap", pcap_file(kept)}}},
      {"session",
       {{"in_6_10_0_0_1_10_9_9_9_1001_80.pcap", pcap_file(of_session[0])},
        {"in_6_10_0_0_2_10_9_9_9_1002_80.pcap", pcap_file(of_session[1])}}}};
  for (const auto& [strategy, files] : want) {
    // With a limit of 1 the session strategy has to change files at each burst, while nosplit has
    // a single file and should behave alike under both limits.
    for (uint32_t max_sessions : {10000u, 1u}) {
      SplitOptions o =
          options_for(dir / "in.pcap", dir / (strategy + std::to_string(max_sessions)));
      o.strategy = strategy;
      o.max_sessions = max_sessions;
      o.ip_filters = {"10.0.0.1", "10.0.0.2"};
      ASSERT_TRUE(split_capture(o));
      EXPECT_EQ(read_dir(o.output_dir), files) << strategy << " " << max_sessions;
      // The one file of the nosplit run gets space reserved ahead of it; no
      // file holds any past its end.
      for (const auto& [name, bytes] : files) {
        // The 64 KiB of slack allows for the file system rounding up to whole blocks; reserved
        // space left behind beyond that fails here.
        EXPECT_LT(allocated_bytes(o.output_dir + "/" + name), bytes.size() + 64 * 1024) << name;
      }
    }
  }
}

// More groups than the first blocks of the reading thread's key store hold,
// with the writing thread looking keys up while new ones are stored.
TEST(SplitCapture, EachOfThousandsOfGroupsIsNamedAfterItsOwnKey) {
  TempDir dir;
  constexpr int kGroups = 5000;
  auto frame = [](int n) {
    std::string client = "10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
    return ether(ipv4(client, "10.9.9.9", 17, udp(uint16_t(2000 + n), 53, "x")));
  };
  std::vector<Record> records;
  // The second round brings each key back after all 5000 are stored, so a lookup that finds the
  // wrong group puts a record into the wrong file.
  for (int round = 0; round < 2; ++round) {
    for (int n = 0; n < kGroups; ++n) records.push_back({uint32_t(round), uint32_t(n), frame(n)});
  }
  write_file(dir / "in.pcap", pcap_file(records));
  SplitOptions o = options_for(dir / "in.pcap", dir / "out");
  RunCounters counters;
  o.counters = &counters;
  ASSERT_TRUE(split_capture(o));
  std::map<std::string, Bytes> files = read_dir(dir / "out");
  // The count has to be checked before the loop below, because files[name] adds an empty entry for
  // a name that is not there. That entry then fails the comparison.
  ASSERT_EQ(files.size(), size_t(kGroups));
  // The last phase, which the command's progress line shows, counted them all.
  EXPECT_EQ(RunPhase(RunCounters::read(counters.phase)), RunPhase::kNamingFiles);
  EXPECT_EQ(RunCounters::read(counters.files_named), uint64_t(kGroups));
  for (int n = 0; n < kGroups; ++n) {
    std::string name = "in_17_10_0_" + std::to_string(n / 250) + "_" +
                       std::to_string(n % 250 + 1) + "_10_9_9_9_" + std::to_string(2000 + n) +
                       "_53.pcap";
    ASSERT_EQ(files[name], pcap_file({{0, uint32_t(n), frame(n)}, {1, uint32_t(n), frame(n)}}))
        << name;
  }
}

TEST(SplitCapture, HostKeysWriteAPacketTwiceSourceFirst) {
  TempDir dir;
  write_file(dir / "h.pcap", pcap_file({{1, 0, session_frame(1, false)},
                                        {2, 0, session_frame(1, true)}}));
  SplitOptions o = options_for(dir / "h.pcap", dir / "out");
  // Strategy names are accepted in upper case too. One packet goes each way between two hosts, so
  // each host's file holds both: 24 + 2 * (16 + 54) = 164 bytes.
  o.strategy = "HOST";
  ASSERT_TRUE(split_capture(o));
  std::map<std::string, Bytes> files = read_dir(dir / "out");
  ASSERT_EQ(files.size(), 2u);
  for (const auto& [name, bytes] : files) EXPECT_EQ(bytes.size(), 24 + 2 * (16 + 54u)) << name;
}

TEST(SplitCapture, CollidingSanitizedNamesGetNumberedSuffixes) {
  TempDir dir;
  // The keys differ only in where the first address ends: "2001:db8::1:2" with "3::" against
  // "2001:db8::1" with "2:3::". Once ':' becomes '_', both read 2001_db8__1_2_3__.
  Bytes a = ether(ipv6("2001:db8::1:2", "3::", 6, tcp(1000, 80, "first")), 0x86DD);
  Bytes b = ether(ipv6("2001:db8::1", "2:3::", 6, tcp(1000, 80, "second")), 0x86DD);
  // The third packet belongs to the first group again. It must be found by its key and not by its
  // file name, so the plain name holds two records and the name ending in _2, given to the later
  // group, holds one.
  write_file(dir / "c.pcap", pcap_file({{1, 0, a}, {2, 0, b}, {3, 0, a}}));
  SplitOptions o = options_for(dir / "c.pcap", dir / "out");
  o.strategy = "flow";
  ASSERT_TRUE(split_capture(o));
  std::map<std::string, Bytes> files = read_dir(dir / "out");
  ASSERT_EQ(files.size(), 2u);
  const Bytes& first = files["c_6_2001_db8__1_2_3___1000_80.pcap"];
  const Bytes& second = files["c_6_2001_db8__1_2_3___1000_80_2.pcap"];
  EXPECT_EQ(first.size(), 24 + 2 * (16 + a.size()));
  EXPECT_EQ(second.size(), 24 + 16 + b.size());
}

TEST(SplitCapture, PayloadOutputSkipsEmptyGroupsAndPadding) {
  TempDir dir;
  // The zeros lie beyond the length the IP header states, as in a short frame padded to 60 bytes.
  // Counting them as payload would create a file for this session, and would put zeros between
  // "GET" and "OK" in the other.
  Bytes handshake_only = session_frame(2, false) + zeros(6);  // padded, no payload
  Bytes request = session_frame(1, false, "GET") + zeros(3);  // padded short frame
  Bytes response = session_frame(1, true, "OK");
  Bytes icmp = ether(ipv4("10.0.0.1", "10.0.0.2", 1, zeros(8)));
  write_file(dir / "p.pcap",
             pcap_file({{1, 0, handshake_only}, {2, 0, request}, {3, 0, icmp}, {4, 0, response}}));
  SplitOptions o = options_for(dir / "p.pcap", dir / "out");
  o.output_type = "l7";
  ASSERT_TRUE(split_capture(o));
  EXPECT_EQ(read_dir(dir / "out"),
            (std::map<std::string, Bytes>{{"p_6_10_0_0_1_10_9_9_9_1001_80.l7", "GETOK"}}));
}

TEST(SplitCapture, ReplacesOldFinalFilesTruncatesOldTempFilesLeavesTheRest) {
  TempDir dir;
  write_file(dir / "t.pcap", pcap_file({{1, 0, session_frame(1, false)}}));
  ASSERT_EQ(make_directories(dir / "out"), 0);
  const std::string name = "t_6_10_0_0_1_10_9_9_9_1001_80";
  // This is the very name the run writes to before committing. Its 5000 bytes far exceed the 94 of
  // the new file (24 + 16 + 54), so a tail left over from it would show in the size check.
  write_file(dir / ("out/." + name + ".pcap.tmp"), Bytes(5000, 'x'));
  write_file(dir / ("out/" + name + ".pcap"), "old");
  write_file(dir / "out/notes.txt", "mine");
  ASSERT_TRUE(split_capture(options_for(dir / "t.pcap", dir / "out")));
  std::map<std::string, Bytes> files = read_dir(dir / "out");
  // Two files means the temporary one is gone as well: it took the final name and replaced "old".
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files[name + ".pcap"].size(), 24 + 16 + 54u);
  EXPECT_EQ(files["notes.txt"], "mine");
}

TEST(SplitCapture, SetUpFailuresLeaveNothingOnDisk) {
  TempDir dir;
  write_file(dir / "text.pcap", "just some text, not a capture");
  struct Case {
    std::string input, strategy, output_type;
    ErrorKind kind;
    std::string message;
  };
  // The order of checks matters here. The first two cases name a missing input, yet the bad option
  // is what gets reported, so options are checked before the input is opened.
  const Case cases[] = {
      {dir / "missing", "Bogus", "pcap", ErrorKind::kValue, "Unknown strategy: Bogus"},
      {dir / "missing", "session", "Json", ErrorKind::kValue,
       "Unknown output_type: json. Valid: pcap, l7"},
      {dir / "missing", "session", "pcap", ErrorKind::kIO, "No such file or directory (os error 2)"},
      {dir / "text.pcap", "session", "pcap", ErrorKind::kRuntime,
       "Unsupported file format (unknown magic number)"},
  };
  for (const Case& c : cases) {
    SplitOptions o = options_for(c.input, dir / "out/deeper");
    o.strategy = c.strategy;
    o.output_type = c.output_type;
    Status s = split_capture(o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, c.kind);
    EXPECT_EQ(s.error().message, c.message);
    // The parent "out" is tested, not just "out/deeper", so a run that fails this early may not
    // leave even part of the path behind.
    EXPECT_FALSE(path_exists(dir / "out"));
  }
}

TEST(SplitCapture, OutputDirectoryBlockedByAFile) {
  TempDir dir;
  write_file(dir / "t.pcap", pcap_file({{1, 0, session_frame(1, false)}}));
  write_file(dir / "file", "x");
  Status s = split_capture(options_for(dir / "t.pcap", dir / "file/out"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::kIO);
  EXPECT_EQ(s.error().message, "Not a directory (os error 20)");
}

TEST(SplitCapture, CaptureCutShortKeepsTemporaryFilesWithEveryEarlierPacket) {
  TempDir dir;
  Bytes file = pcap_file(interleaved(3, 3));
  // A record header promising 100 bytes is followed by 10. The reported offset is where the data
  // starts, just after the 16-byte header, hence file.size() - 10.
  file += le32(9) + le32(0) + le32(100) + le32(100) + zeros(10);
  write_file(dir / "cut.pcap", file);
  Status s = split_capture(options_for(dir / "cut.pcap", dir / "out"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::kRuntime);
  EXPECT_EQ(s.error().message, "Invalid PCAP format: packet incl_len 100 exceeds remaining data "
                               "at offset " + std::to_string(file.size() - 10));
  std::map<std::string, Bytes> files = read_dir(dir / "out");
  ASSERT_EQ(files.size(), 3u);
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(name.front(), '.');
    EXPECT_TRUE(name.ends_with(".pcap.tmp"));
    // Each session sent three packets of at least 54 bytes, so a file holds at least 24 + 3 * (16
    // + 54) = 234 bytes. Packets still buffered when the error came up must have been written out
    // too.
    EXPECT_GT(bytes.size(), 24 + 3 * (16 + 54u) - 1);
  }
}

TEST(SplitCapture, AFileThatCannotBeCreatedFailsTheRunWithTheOsText) {
  TempDir dir;
  // Session 2 comes first so that its file is asked for before the one that fails. Afterwards it
  // must still be under its temporary name, since a failed run commits nothing.
  write_file(dir / "t.pcap", pcap_file({{1, 0, session_frame(2, false)}, {2, 0, session_frame(1, false)}}));
  ASSERT_EQ(make_directories(dir / "out/.t_6_10_0_0_1_10_9_9_9_1001_80.pcap.tmp"), 0);
  Status s = split_capture(options_for(dir / "t.pcap", dir / "out"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::kRuntime);
  EXPECT_EQ(s.error().message, "Is a directory (os error 21)");
  EXPECT_TRUE(path_exists(dir / "out/.t_6_10_0_0_2_10_9_9_9_1002_80.pcap.tmp"));
  EXPECT_FALSE(path_exists(dir / "out/t_6_10_0_0_2_10_9_9_9_1002_80.pcap"));
}

// Runs fn in a child process whose files may not grow beyond `limit` bytes.
template <class Fn>
void with_file_size_limit(rlim_t limit, Fn fn) {
  // Passing the limit raises SIGXFSZ, which by default ends the process. With the signal ignored,
  // write fails with EFBIG instead, and that is the error under test.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = {limit, limit};
  setrlimit(RLIMIT_FSIZE, &lim);
  fn();
}

TEST(SplitCaptureDeathTest, ALostWriteWhileClosingAnIdleFileIsReported) {
  // With one file open at a time, writing the second session's packet first
  // writes out the first session's buffer; that failure must end the run.
  TempDir dir;
  // The first file needs 24 + 16 + 254 = 294 bytes and breaks the limit of 100; the second needs
  // 94 and fits. The error can thus only come from writing the first session's data.
  write_file(dir / "t.pcap", pcap_file({{1, 0, session_frame(1, false, Bytes(200, 'a'))},
                                        {2, 0, session_frame(2, false)}}));
  SplitOptions o = options_for(dir / "t.pcap", dir / "out");
  o.max_sessions = 1;
  EXPECT_EXIT(with_file_size_limit(100,
                                   [&] {
                                     Status s = split_capture(o);
                                     bool reported = !s && s.error().message ==
                                                               "File too large (os error 27)";
                                     // The parent sees just the exit code of the child, so the
                                     // outcome is packed into it: 0 if the error was reported with
                                     // the expected text, 1 otherwise.
                                     _exit(reported ? 0 : 1);
                                   }),
              ::testing::ExitedWithCode(0), "");
}

// A capture reader without a file: it hands out the given frames in order, then ends as the script
// says, by a clean end, a returned error or an exception. frames_ is not changed after
// construction, so the data of packets handed out earlier stays in place while the reader lives.
class ScriptedReader : public CaptureReader {
 public:
  enum class End { kClean, kError, kOutOfMemory, kThrow };
  ScriptedReader(std::vector<Bytes> frames, End end) : frames_(std::move(frames)), end_(end) {}
  uint32_t link_type() const override { return 1; }
  Result<bool> next_packet(PacketView* packet) override {
    if (next_ < frames_.size()) {
      // The index serves as the time, so timestamps rise by one second a packet.
      packet->ts_sec = uint32_t(next_);
      packet->ts_usec = 0;
      packet->orig_len = uint32_t(frames_[next_].size());
      packet->link_type = 1;
      packet->data = slice(frames_[next_]);
      ++next_;
      return true;
    }
    // next_ no longer moves here, so calling again after the end gives the same outcome.
    if (end_ == End::kError) return std::unexpected(invalid_pcap("scripted"));
    if (end_ == End::kOutOfMemory) throw std::bad_alloc();
    if (end_ == End::kThrow) throw std::logic_error("scripted fault");
    return false;
  }
  // Counts frames handed out, not bytes.
  uint64_t position() const override { return next_; }
  const std::shared_ptr<const InputBuffer>& input() const override { return input_; }

 private:
  std::vector<Bytes> frames_;
  End end_;
  size_t next_ = 0;
  // input() returns a reference, so the pointer has to be a member that lives as long as the
  // reader.
  std::shared_ptr<const InputBuffer> input_ = InputBuffer::from_bytes("");
};

TEST(RunSplit, ProducerFailuresEndTheRunAfterWritingEverythingRead) {
  std::vector<Bytes> frames;
  // The frames spread over seven sessions and carry no payload, so each record takes exactly 16 +
  // 54 bytes. That lets the loop below work out the number of records from file sizes alone.
  for (int i = 0; i < 5000; ++i) frames.push_back(session_frame(i % 7, i % 2));
  struct Case {
    ScriptedReader::End end;
    std::string message;
  };
  for (const Case& c : {Case{ScriptedReader::End::kError, "Invalid PCAP format: scripted"},
                        // Running out of memory keeps its cause; only a real
                        // fault of the thread is a panic.
                        Case{ScriptedReader::End::kOutOfMemory, "Out of memory"},
                        Case{ScriptedReader::End::kThrow, "Producer thread panicked"}}) {
    TempDir dir;
    SplitOptions o = options_for("x.pcap", dir / "out");
    // The reader is passed in directly, so "x.pcap" need not exist. Each case gets its own copy of
    // the frames.
    Status s = run_split(o, SplitStrategy::kSession, OutputType::kPcap,
                         std::make_unique<ScriptedReader>(frames, c.end));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::kRuntime);
    EXPECT_EQ(s.error().message, c.message);
    size_t records = 0;
    for (const auto& [name, bytes] : read_dir(dir / "out")) {
      // The run failed, so no file may have its final name, yet the records must add up to all
      // 5000 frames that were read before the failure.
      EXPECT_TRUE(name.ends_with(".tmp")) << name;
      records += (bytes.size() - 24) / (16 + 54);
    }
    EXPECT_EQ(records, frames.size());
  }
}

TEST(Channel, DeliversInOrderAcrossThreadsAndStopsASenderWhenTheReceiverLeaves) {
  Channel<PacketView> channel(8);
  std::vector<PacketView> sent(100);
  for (size_t i = 0; i < sent.size(); ++i) sent[i].ts_sec = uint32_t(i);
  std::thread producer([&] {
    // Sixty items do not fit a channel of 8, so this one call has to wait for the receiver several
    // times. The single sends after it must queue up behind those items.
    channel.send(sent.data(), 60);
    for (size_t i = 60; i < sent.size(); ++i) channel.send(&sent[i], 1);
    // receive() returns 0 once the sender has closed and the channel is empty. Without this call
    // the loop below would wait for ever.
    channel.close_sender();
  });
  std::vector<uint32_t> got;
  PacketView batch[5];
  while (size_t n = channel.receive(batch, 5)) {
    for (size_t i = 0; i < n; ++i) got.push_back(batch[i].ts_sec);
  }
  producer.join();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i);

  Channel<PacketView> abandoned(4);
  // Fifty items can never fit a channel of 4 that nobody reads. The receiver may leave before this
  // send starts or while it waits; in both cases send must return false, or the join below would
  // hang.
  std::thread blocked([&] { EXPECT_FALSE(abandoned.send(sent.data(), 50)); });
  abandoned.close_receiver();
  blocked.join();
}

// Both ends copy outside the lock: under load, with batch sizes that wrap
// the ring at every offset, no item may arrive torn, twice, or out of turn.
TEST(Channel, ItemsArriveWholeWhenBothEndsCopyAtOnce) {
  Channel<PacketView> channel(64);
  constexpr uint32_t kItems = 200'000;
  std::thread producer([&] {
    std::vector<PacketView> batch(50);
    uint32_t next = 0;
    for (uint32_t round = 0; next < kItems; ++round) {
      // Batch sizes run from 1 to 50 and start over; the minimum trims the last batch so that
      // exactly kItems are sent.
      size_t n = std::min<size_t>(1 + round % 50, kItems - next);
      for (size_t i = 0; i < n; ++i, ++next) {
        // Three fields derived from one number let the receiver spot an item put together from
        // two: for 5 they are 5, ~5 and 35.
        batch[i].ts_sec = next;
        batch[i].ts_usec = ~next;
        batch[i].orig_len = next * 7;
      }
      if (!channel.send(batch.data(), n)) return;
    }
    channel.close_sender();
  });
  std::vector<PacketView> copies(37);
  uint32_t expected = 0;
  bool whole = true;
  for (size_t round = 0;; ++round) {
    // The receiver's sizes cycle through 1 to 37 against the sender's 1 to 50, so the two ends
    // keep meeting at different places in the ring of 64.
    size_t max = 1 + round % copies.size();
    size_t n = channel.receive(copies.data(), max);
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i, ++expected) {
      const PacketView& p = copies[i];
      // The result is gathered in one flag instead of an expectation per item. As expected rises
      // by one each time, a lost, repeated or reordered item clears the flag too.
      whole = whole && p.ts_sec == expected && p.ts_usec == ~expected && p.orig_len == expected * 7;
    }
  }
  producer.join();
  EXPECT_TRUE(whole);
  // Catches items missing at the very end, which the checks in the loop cannot see.
  EXPECT_EQ(expected, kItems);
}

}  // namespace
}  // namespace flowsieve

namespace flowsieve {
namespace {

using namespace flowsieve::testing;

// A file is made afresh in place of what stood at its name, never through
// it: a leftover file and a link are replaced (the link's target stays as it
// was), a directory is not.
TEST(FileCreator, CreatesFilesAfreshAndRemovesTheOnesNobodyTook) {
  TempDir dir;
  write_file(dir / "old", "left by an earlier run");
  write_file(dir / "target", "someone else's");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(make_directories(dir / "blocked"), 0);
  Result<std::unique_ptr<OutputDir>> out = OutputDir::open(dir.path(), {});
  ASSERT_TRUE(out);
  {
    // Lives in its own block because its destructor is part of the test: the file of the request
    // nobody took must be gone before the directory is listed.
    FileCreator files(**out);
    // (name, created?) in request order; the last one is never taken.
    const std::pair<std::string, bool> requests[] = {
        {"a", true}, {"old", true}, {"link", true}, {"blocked", false}, {"missing/x", false}, {"b", true}};
    // The later names are only looked up: "target" stays as it is, the
    // others never appear.
    std::vector<uint64_t> tickets;
    for (const auto& [name, created] : requests) {
      tickets.push_back(files.request(name, name + ".later", 0));
      // A ticket says only that the request was queued. "blocked" and "missing/x" get one as well,
      // and their failure shows up later as a negative fd from take().
      ASSERT_NE(tickets.back(), FileCreator::kRefused);
    }
    ASSERT_NE(files.request("untaken", "target", 0), FileCreator::kRefused);
    // Taken in another order than asked.
    for (size_t i : {5, 0, 3, 1, 4, 2}) {
      const auto& [name, created] = requests[i];
      OutputDir::NewFile file = files.take(tickets[i]);
      EXPECT_EQ(file.fd >= 0, created) << name;
      if (file.fd < 0) continue;
      struct stat st;
      ASSERT_EQ(::fstat(file.fd, &st), 0);
      EXPECT_EQ(uint64_t(st.st_ino), file.stamp.inode) << name;
      // Each file gets its requested name as content, so the reads at the end prove that every
      // ticket led to its own file and that nothing was written through the link.
      EXPECT_EQ(write_all(file.fd, Slice(name)), 0);
      EXPECT_EQ(close_fd(file.fd), 0);
    }
  }
  EXPECT_EQ(list_dir(dir.path()),
            (std::set<std::string>{"a", "b", "blocked", "link", "old", "target"}));
  EXPECT_EQ(read_file(dir / "a"), "a");
  EXPECT_EQ(read_file(dir / "old"), "old");
  EXPECT_EQ(read_file(dir / "link"), "link");
  EXPECT_EQ(read_file(dir / "target"), "someone else's");
}

// A request waits in its slot until taken: once every slot is held, the
// oldest untaken request has to go before another is granted, whatever
// was taken after it.
TEST(FileCreator, RefusesRequestsUntilTheOldestIsTaken) {
  TempDir dir;
  Result<std::unique_ptr<OutputDir>> out = OutputDir::open(dir.path(), {});
  ASSERT_TRUE(out);
  FileCreator files(**out);
  std::vector<uint64_t> tickets;
  for (uint32_t i = 0; i < FileCreator::kMaxPending; ++i) {
    // The third argument is the owner that oldest_owner() reports back; 1000 + i keeps owners
    // apart from slot numbers.
    tickets.push_back(files.request(std::to_string(i), "", 1000 + i));
    ASSERT_NE(tickets.back(), FileCreator::kRefused);
  }
  EXPECT_EQ(files.request("one too many", "", 0), FileCreator::kRefused);
  // Taking ticket 7 frees no room, because ticket 0 is older and still waiting.
  EXPECT_EQ(close_fd(files.take(tickets[7]).fd), 0);
  EXPECT_EQ(files.request("one too many", "", 0), FileCreator::kRefused);
  EXPECT_EQ(files.oldest_owner(), std::optional<uint32_t>(1000));
  EXPECT_EQ(close_fd(files.take(tickets[0]).fd), 0);
  // With ticket 0 taken, exactly one request fits again. Then ticket 1, with owner 1001, is the
  // oldest and blocks the next one.
  uint64_t again = files.request("room again", "", 0);
  ASSERT_NE(again, FileCreator::kRefused);
  EXPECT_EQ(files.request("one too many", "", 0), FileCreator::kRefused);
  EXPECT_EQ(files.oldest_owner(), std::optional<uint32_t>(1001));
  for (size_t i = 1; i < FileCreator::kMaxPending; ++i) {
    if (i != 7) EXPECT_EQ(close_fd(files.take(tickets[i]).fd), 0);
  }
  EXPECT_EQ(close_fd(files.take(again).fd), 0);
  EXPECT_FALSE(path_exists(dir / "one too many"));
  // The first kMaxPending files plus "room again"; the refused requests left none.
  EXPECT_EQ(list_dir(dir.path()).size(), FileCreator::kMaxPending + 1);
}

TEST(Paths, ANulCharacterIsRefusedNotCutShort) {
  TempDir dir;
  write_file(dir / "t.pcap", pcap_file({{1, 0, ether(ipv4("10.0.0.1", "10.0.0.2", 6, tcp(1, 2)))}}));
  SplitOptions o;
  // The length 10 keeps the part after the NUL: 6 characters, the NUL and "zzz". Cut at the NUL,
  // the path would name the capture that does exist, and the run would wrongly succeed.
  o.input_path = dir / std::string("t.pcap\0zzz", 10);
  o.output_dir = dir / "out";
  Status s = split_capture(o);
  EXPECT_EQ(s.error().kind, ErrorKind::kIO);
  EXPECT_EQ(s.error().message, "Invalid argument (os error 22)");
  o.input_path = dir / "t.pcap";
  // Cut short, this would be a valid "out". The listing at the end shows that no such directory
  // was made.
  o.output_dir = dir / std::string("out\0x", 5);
  s = split_capture(o);
  EXPECT_EQ(s.error().kind, ErrorKind::kIO);
  EXPECT_EQ(s.error().message, "Invalid argument (os error 22)");
  EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"t.pcap"});
}

}  // namespace
}  // namespace flowsieve
