// Streamed inputs: records put together across chunk boundaries, failures of
// the source, and chunks used again once their packets are done with.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "input/cursor.h"
#include "parser/merged_reader.h"
#include "split/driver.h"
#include "parser/reader.h"
#include "test_util.h"

namespace flowsieve {
namespace {

using namespace flowsieve::testing;

std::shared_ptr<const InputBuffer> streamed(std::string bytes, size_t piece, bool fail_at_end = false) {
  Result<std::shared_ptr<const InputBuffer>> input =
      InputBuffer::from_source(std::make_unique<StringSource>(std::move(bytes), piece, fail_at_end));
  EXPECT_TRUE(input.has_value());
  return *input;
}

// A byte sequence in which every byte says where it is.
std::string numbered_bytes(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = char((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// Reads the input through a cursor in records of the given sizes, in turn,
// checking each one's bytes and position; returns the bytes read.
size_t read_records(const std::shared_ptr<const InputBuffer>& input, const std::string& expected,
                    const std::vector<size_t>& sizes) {
  InputCursor cursor(input);
  size_t at = 0;
  for (size_t i = 0; at < expected.size(); ++i) {
    size_t n = std::min(sizes[i % sizes.size()], expected.size() - at);
    EXPECT_EQ(cursor.position(), at);
    Slice w = cursor.window(n);
    EXPECT_GE(w.size(), n) << "at " << at;
    if (w.size() < n) return at;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data()), n), expected.substr(at, n))
        << "record at " << at << " of " << n << " bytes";
    *cursor.kept_mark() = true;  // every record is kept: its bytes must survive the next windows
    cursor.advance(n);
    at += n;
  }
  EXPECT_EQ(cursor.window(1).size(), 0u);
  EXPECT_EQ(cursor.failure(), nullptr);
  return at;
}

// With the default chunks, and with the larger ones of a source that
// decodes whole blocks into its reads.
TEST(StreamInput, RecordsAcrossChunksComeWhole) {
  for (ChunkStream::Geometry geometry : {ChunkStream::Geometry{}, ChunkStream::for_reads_of(256 << 10)}) {
    const size_t chunk = geometry.chunk_bytes;
    SCOPED_TRACE(std::to_string(chunk) + "-byte chunks");
    const std::string bytes = numbered_bytes(5 * chunk + 12345);
    struct Case {
      const char* name;
      size_t piece;
      std::vector<size_t> sizes;
    };
    const Case cases[] = {
        {"small records, whole reads", chunk, {16, 1500, 60, 9000}},
        {"small records, 1000 bytes at a time", 1000, {16, 700}},
        {"a record as long as a chunk", 4096, {100, chunk}},
        {"records longer than the headroom", 65536, {ChunkStream::kChunkHeadroom + 1, 10}},
        {"one record of everything", 65536, {bytes.size()}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto source = std::make_unique<StringSource>(bytes, c.piece, /*fail_at_end=*/false);
      Result<std::shared_ptr<const InputBuffer>> input = InputBuffer::from_source(std::move(source), geometry);
      ASSERT_TRUE(input);
      EXPECT_EQ(read_records(*input, bytes, c.sizes), bytes.size());
    }
  }
  // One byte at a time, with the default chunks only: the larger ones would
  // take a million reads.
  const std::string bytes = numbered_bytes(5 * ChunkStream::kChunkBytes + 12345);
  EXPECT_EQ(read_records(streamed(bytes, 1), bytes, {16, 700}), bytes.size());
}

TEST(StreamInput, KeptBytesStayUntilReleased) {
  const std::string bytes = numbered_bytes(40 * ChunkStream::kChunkBytes);
  std::shared_ptr<const InputBuffer> input = streamed(bytes, 65536);
  InputCursor cursor(input);
  // Keep one record early on, read everything else without keeping it.
  Slice first = cursor.window(100);
  *cursor.kept_mark() = true;
  const std::string first_copy(reinterpret_cast<const char*>(first.data()), 100);
  const uint8_t* kept = first.data();
  cursor.advance(100);
  size_t at = 100;
  while (cursor.window(1000).size() >= 1000) {
    cursor.advance(1000);
    at += 1000;
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept), 100), first_copy);
  // Chunks without kept packets went back to the pool as they were left: far
  // fewer are held than the input has.
  const size_t held = input->stream()->chunk_bytes_held();
  const size_t chunk_memory = ChunkStream::kChunkBytes + ChunkStream::kChunkHeadroom;
  EXPECT_LE(held, (ChunkStream::kChunksAhead + 4) * chunk_memory);
  // Released, the kept chunk is used again.
  input->stream()->release_before(cursor.window(1).data());
  EXPECT_GT(at, bytes.size() - 1000);
}

TEST(StreamInput, ASourceFailureEndsTheBytesWithIt) {
  const std::string bytes = numbered_bytes(3 * ChunkStream::kChunkBytes + 10);
  std::shared_ptr<const InputBuffer> input = streamed(bytes, 4000, /*fail_at_end=*/true);
  InputCursor cursor(input);
  size_t at = 0;
  while (cursor.window(1).size() > 0) {
    size_t n = cursor.window(1).size();
    cursor.advance(n);
    at += n;
  }
  EXPECT_EQ(at, bytes.size());
  ASSERT_NE(cursor.failure(), nullptr);
  EXPECT_EQ(cursor.failure()->message, "the source broke");
}

TEST(StreamInput, FirstBytesAreReadBeforeAnythingElse) {
  // The head is read at once, the rest only once a cursor asks for it.
  std::shared_ptr<const InputBuffer> input = streamed(std::string(1 << 20, '\0'), 3);
  EXPECT_EQ(input->head().size(), InputBuffer::kHeadBytes);
  EXPECT_EQ(input->stream()->chunk_bytes_held(), 0u);
  Result<std::unique_ptr<CaptureReader>> reader = open_reader(input);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().message, "Unsupported file format (unknown magic number)");
  EXPECT_EQ(input->stream()->chunk_bytes_held(), 0u);
}

// The packets of a reader over a stream and over the same bytes whole are the
// same, and so is the error that ends them.
TEST(StreamInput, ReadersGiveWhatTheyGiveOverWholeBytes) {
  std::vector<Record> records;
  for (uint32_t i = 0; i < 3000; ++i) {
    records.push_back({i, i * 3, ether(ipv4("10.0.0.1", "10.0.0.2", 17, udp(1, 2, zeros(i % 1400))))});
  }
  records.push_back({1, 1, zeros(300 << 10)});  // longer than the headroom
  const Bytes pcap = pcap_file(records);
  PcapNg ng;
  Bytes pcapng = ng.shb() + ng.idb(1);
  for (const Record& r : records) pcapng += ng.epb(r.data, uint64_t(r.sec) * 1000000 + r.frac);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"pcap", pcap},
      {"pcap cut in a record", pcap.substr(0, pcap.size() - 200000)},
      {"pcapng", pcapng},
      {"pcapng cut in a block", pcapng.substr(0, pcapng.size() - 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = [](std::shared_ptr<const InputBuffer> input) {
      std::vector<std::string> out;
      Result<std::unique_ptr<CaptureReader>> reader = open_reader(std::move(input));
      if (!reader) return std::vector<std::string>{"open: " + reader.error().message};
      for (;;) {
        PacketView p;
        Result<bool> got = (*reader)->next_packet(&p);
        if (!got) {
          out.push_back("error: " + got.error().message);
          break;
        }
        if (!*got) break;
        (*reader)->keep_last_packet();
        out.push_back(std::to_string(p.ts_sec) + "." + std::to_string(p.ts_usec) + " " +
                      std::to_string(p.orig_len) + " " +
                      std::string(reinterpret_cast<const char*>(p.data.data()), p.data.size()));
      }
      out.push_back("position " + std::to_string((*reader)->position()));
      return out;
    };
    std::vector<std::string> whole = read(InputBuffer::from_bytes(c.bytes));
    EXPECT_EQ(read(streamed(c.bytes, 1000)), whole);
    EXPECT_EQ(read(streamed(c.bytes, 1 << 20)), whole);
  }
}

}  // namespace
}  // namespace flowsieve

namespace flowsieve {
namespace {

// Two streamed captures merged by time, every packet kept and done with as
// a consumer would be: the packets come in time order, and the chunks of
// both inputs are used again, so that they stay few.
TEST(MergedReaderTest, MergesStreamsAndLetsGoOfTheirChunks) {
  auto capture = [](uint32_t first_sec) {
    std::vector<Record> records;
    for (uint32_t i = 0; i < 20000; ++i) records.push_back({first_sec + 2 * i, 0, zeros(1000)});
    return pcap_file(records);
  };
  std::vector<MergedReader::Input> inputs;
  std::vector<std::shared_ptr<const InputBuffer>> streams;
  for (uint32_t first : {1u, 2u}) {
    std::shared_ptr<const InputBuffer> input = streamed(capture(first), 65536);
    streams.push_back(input);
    MergedReader::Input in;
    in.name = "input " + std::to_string(first);
    Result<std::unique_ptr<CaptureReader>> reader = open_reader(input);
    ASSERT_TRUE(reader.has_value());
    PacketView p;
    ASSERT_TRUE(*(*reader)->next_packet(&p));
    in.opened = std::move(*reader);
    in.opened_first = p;
    in.whole = false;
    inputs.push_back(std::move(in));
  }
  MergedReader merged(std::move(inputs), MergedReader::Order::kByTime);
  EXPECT_FALSE(merged.bytes_stay());
  std::vector<const uint8_t*> in_flight;
  uint32_t expected_sec = 1;
  size_t most_held = 0;
  for (;;) {
    PacketView p;
    Result<bool> got = merged.next_packet(&p);
    ASSERT_TRUE(got.has_value());
    if (!*got) break;
    merged.keep_last_packet();
    ASSERT_EQ(p.ts_sec, expected_sec++);
    in_flight.push_back(p.data.data());
    if (in_flight.size() == 256) {
      // Handed over, then done with but for the last.
      merged.note_read();
      merged.consumed_before(in_flight.back());
      in_flight.clear();
      for (const auto& s : streams) most_held = std::max(most_held, s->stream()->chunk_bytes_held());
    }
  }
  EXPECT_EQ(expected_sec, 40001u);
  const size_t chunk_memory = ChunkStream::kChunkBytes + ChunkStream::kChunkHeadroom;
  EXPECT_LE(most_held, (ChunkStream::kChunksAhead + ChunkStream::kChunksPerRead + 8) * chunk_memory);
}

}  // namespace
}  // namespace flowsieve

namespace flowsieve {
namespace {

// The full behaviour's reader of several inputs under the stream's threads
// (ThreadSanitizer runs this): a split of two captures equals the split of
// their records in one.
TEST(MergedReaderTest, SplitsSeveralInputsAsOne) {
  TempDir dir;
  std::vector<Record> first, second, both;
  for (uint32_t i = 0; i < 3000; ++i) {
    Record r{i, 0, ether(ipv4("10.0.0." + std::to_string(1 + i % 7), "10.0.1.1", 17, udp(1, 2, zeros(i % 900))))};
    (i % 2 ? second : first).push_back(r);
    both.push_back(r);
  }
  write_file(dir / "a.pcap", pcap_file(first));
  write_file(dir / "b.pcap", pcap_file(second));
  write_file(dir / "all.pcap", pcap_file(both));
  auto split = [&](std::vector<std::string> inputs, const std::string& out) {
    SplitOptions o;
    o.behaviour = Behaviour::kFull;
    o.input_path = inputs[0];
    o.inputs.paths = inputs;
    o.output_dir = out;
    o.file_prefix = "t";
    Status s = split_capture(o);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    std::map<std::string, std::string> files;
    for (const std::string& name : list_dir(out)) files[name] = read_file(out + "/" + name);
    return files;
  };
  EXPECT_EQ(split({dir / "a.pcap", dir / "b.pcap"}, dir / "two"), split({dir / "all.pcap"}, dir / "one"));
}

}  // namespace
}  // namespace flowsieve
