// Decompressing sources: what the libraries' own encoders write comes back
// whole, in any pieces; damaged, cut short or trailed data fails with the
// error that says so, and never passes for shorter data.
#include "input/decompress.h"

#include <gtest/gtest.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "test_util.h"

namespace flowsieve {
namespace {

using namespace flowsieve::testing;
using namespace std::string_literals;

constexpr Compression kFormats[] = {Compression::kGzip, Compression::kZstd, Compression::kLz4,
                                    Compression::kXz};

// Runs of text-like bytes that compress well, between runs of noise that
// does not, so that every format writes both kinds of block.
Bytes sample(size_t n, uint32_t seed) {
  Bytes bytes(n, '\0');
  uint32_t state = seed;
  for (size_t i = 0; i < n; ++i) {
    // Arithmetic modulo 2^32 from a given seed yields the same bytes on every run. The noise takes
    // the top byte, as the low bits of such a generator repeat after short periods.
    state = state * 1664525u + 1013904223u;
    // Blocks of 4096 bytes go text, text, noise, so the first noise is bytes 8192 to 12287.
    bool noise = (i / 4096) % 3 == 2;
    bytes[i] = noise ? char(state >> 24) : "flow sieve packet "[(i + i / 977) % 18];
  }
  return bytes;
}

Bytes noise(size_t n) {
  Bytes bytes = sample(3 * n, 7);
  Bytes out;
  // Picks the noise block out of each three in sample. n must be a multiple of 4096: 64 KiB takes
  // 16 blocks from 192 KiB of sample, while for other sizes the offset can run past its end, where
  // substr throws.
  for (size_t i = 2 * 4096; out.size() < n; i += 3 * 4096) out += bytes.substr(i, 4096);
  return out.substr(0, n);
}

Bytes gzip_member(const Bytes& data) {
  isal_zstream stream;
  isal_deflate_stateless_init(&stream);
  std::vector<uint8_t> level_buffer(ISAL_DEF_LVL1_DEFAULT);
  // The call below compresses everything in one go and cannot come back for more room, so the
  // output must have space for noise that does not shrink and, for empty data, still for the
  // header and trailer.
  Bytes out(data.size() + data.size() / 8 + 1024, '\0');
  stream.level = 1;
  stream.level_buf = level_buffer.data();
  stream.level_buf_size = uint32_t(level_buffer.size());
  stream.gzip_flag = IGZIP_GZIP;
  stream.end_of_stream = 1;
  stream.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
  stream.avail_in = uint32_t(data.size());
  stream.next_out = reinterpret_cast<uint8_t*>(out.data());
  stream.avail_out = uint32_t(out.size());
  EXPECT_EQ(isal_deflate_stateless(&stream), COMP_OK);
  out.resize(stream.total_out);
  return out;
}

Bytes zstd_frame(const Bytes& data) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);  // as the zstd command writes them
  Bytes out(ZSTD_compressBound(data.size()), '\0');
  size_t size = ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(context);
  // The return value is either the compressed size or an error code, so it must be tested before
  // it is used as a size.
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

Bytes lz4_frame(const Bytes& data) {
  LZ4F_preferences_t preferences{};
  // Without this the frame would end with no checksum of the data, and the damage tests would have
  // none to hit.
  preferences.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;  // as lz4 writes them
  Bytes out(LZ4F_compressFrameBound(data.size(), &preferences), '\0');
  size_t size = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &preferences);
  EXPECT_FALSE(LZ4F_isError(size));
  out.resize(size);
  return out;
}

Bytes xz_stream(const Bytes& data) {
  Bytes out(lzma_stream_buffer_bound(data.size()), '\0');
  // The encoder writes from this position on and moves it forward, so it has to start at 0.
  size_t size = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr,
                                    reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                    reinterpret_cast<uint8_t*>(out.data()), &size, out.size()),
            LZMA_OK);
  out.resize(size);
  return out;
}

Bytes compress(Compression c, const Bytes& data) {
  switch (c) {
    case Compression::kGzip: return gzip_member(data);
    case Compression::kZstd: return zstd_frame(data);
    case Compression::kLz4: return lz4_frame(data);
    case Compression::kXz: return xz_stream(data);
    case Compression::kNone: break;
  }
  return data;
}

// A member as other writers make them: gzip with an extra field (bgzip's),
// a name, a comment and a header checksum; zstd and lz4 after a skippable
// frame; xz followed by stream padding.
Bytes dressed(Compression c, const Bytes& data) {
  Bytes member = compress(c, data);
  switch (c) {
    case Compression::kGzip: {
      Bytes header = member.substr(0, 10);
      // The flags announce, from the lowest bit up, a header checksum, an extra field, a name and
      // a comment. The extra field's length of 6 covers the two letters, a two-byte length and two
      // bytes of data.
      header[3] = char(0x02 | 0x04 | 0x08 | 0x10);
      header += le16(6) + "BC" + le16(2) + le16(0);
      header += Bytes("capture.pcap") + '\0' + "a comment" + '\0';
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(header.data());
      // The header checksum is the low 16 bits of the CRC-32 over all header bytes before it, so
      // it is computed last. The rest of the member is taken from byte 10, where a header without
      // optional fields ends.
      uint32_t crc = crc32_gzip_refl(0, bytes, header.size());
      return header + le16(uint16_t(crc)) + member.substr(10);
    }
    case Compression::kZstd:
    // Skippable frames have magics from 0x184D2A50 to 0x184D2A5F, then a length, here 5 for the
    // text after it. A decoder has to step over them without giving out the text.
    case Compression::kLz4: return le32(0x184D2A5B) + le32(5) + "notes" + member;
    case Compression::kXz: return member + zeros(8);
    case Compression::kNone: break;
  }
  return member;
}

// Both can be set: bytes then holds what was given out before the error.
struct Outcome {
  Bytes bytes;
  std::optional<Error> error;
};

// Everything source gives, read out_size bytes at a time, up to its end or
// its failure.
Outcome read_all(ByteSource& source, size_t out_size) {
  Outcome outcome;
  std::vector<uint8_t> out(out_size);
  for (;;) {
    Result<size_t> n = source.read(out.data(), out.size());
    if (!n) {
      outcome.error = n.error();
      return outcome;
    }
    EXPECT_LE(*n, out_size);
    // Zero bytes mean the end, so a source must not return 0 while more data is to come, for
    // instance after taking in a piece too small to decode.
    if (*n == 0) return outcome;
    outcome.bytes.append(reinterpret_cast<const char*>(out.data()), *n);
  }
}

Outcome decompress(Compression c, const Bytes& compressed, size_t piece, size_t out_size,
                   bool fail_at_end = false) {
  Result<std::unique_ptr<ByteSource>> source =
      decompressing_source(c, std::make_unique<StringSource>(compressed, piece, fail_at_end));
  EXPECT_TRUE(source.has_value());
  if (!source) return {};
  return read_all(**source, out_size);
}

TEST(Decompress, RoundTripsInAnyPieces) {
  const Bytes a = sample(100 << 10, 1);
  const Bytes b = sample(50 << 10, 2);
  const Bytes big = sample(6 << 20, 3);
  for (Compression c : kFormats) {
    // Members that follow one another must decode as one stream. The empty one must not pass for
    // the end, and the dressed one puts its extras between two plain members.
    const Bytes several = compress(c, a) + compress(c, "") + dressed(c, b) + compress(c, a);
    struct Case {
      const char* name;
      Bytes compressed;
      Bytes expected;
      size_t piece;     // bytes the compressed source gives at a time
      size_t out_size;  // bytes asked for at a time
    };
    // A piece of 1 puts a boundary inside every header, checksum and block, and 4093 shares no
    // factor with power-of-two buffer sizes, so its boundaries drift across them. The case with
    // one byte out at a time needs 256,000 reads for a, b and a.
    const Case cases[] = {
        {"one member", compress(c, a), a, 1 << 20, 64 << 10},
        {"one member, a byte at a time", compress(c, a), a, 1, 64 << 10},
        {"no data", compress(c, ""), "", 1 << 20, 64 << 10},
        {"several members, one empty", several, a + "" + b + a, 7, 1000},
        {"several members, a byte in and out at a time", several, a + b + a, 1, 1},
        {"several MiB", compress(c, big), big, 1 << 20, 3 << 20},
        {"several MiB in small pieces", compress(c, big), big, 4093, 64 << 10},
    };
    for (const Case& t : cases) {
      SCOPED_TRACE(std::string(compression_name(c)) + ": " + t.name);
      Outcome outcome = decompress(c, t.compressed, t.piece, t.out_size);
      EXPECT_FALSE(outcome.error.has_value()) << outcome.error->message;
      EXPECT_EQ(outcome.bytes.size(), t.expected.size());
      // Compared as a truth value, so a mismatch does not print megabytes of data.
      EXPECT_TRUE(outcome.bytes == t.expected);
    }
  }
}

TEST(Decompress, FailuresSayWhatIsWrong) {
  const Bytes data = sample(100 << 10, 4);
  for (Compression c : kFormats) {
    const std::string name(compression_name(c));
    const std::string ends_early = name + " data ends early";
    const std::string damaged = name + " data is damaged: ";
    const std::string followed = name + " data is followed by bytes that are not " + name + " data";
    const Bytes whole = compress(c, data);
    const Bytes next = compress(c, "more");
    const Bytes noisy = compress(c, noise(64 << 10));
    auto flipped = [](Bytes bytes, size_t at) {
      bytes[at] = char(bytes[at] ^ 0x10);
      return bytes;
    };
    // A byte of the checksum at the end: of the data (gzip's size with it),
    // and of xz's stream footer.
    const size_t checksum_at = c == Compression::kXz ? noisy.size() - 12 : noisy.size() - 1;
    // The xz stream footer is 12 bytes long and begins with its own CRC, which is the byte hit at
    // size - 12. Damage there is reported as corrupt data and not as a checksum of the content.
    const std::string checksum_failure =
        damaged + (c == Compression::kXz ? "compressed data is corrupt" : "checksum mismatch");
    struct Case {
      const char* name;
      Bytes compressed;
      std::string message;  // exact, or its start when it ends in ": "
      // Whether the bytes given out before the failure must be the data's
      // start: not where a flipped byte passes for data until a checksum.
      bool sound_before_failure = true;
      ErrorKind kind = ErrorKind::kRuntime;
      bool source_fails_at_end = false;
    };
    // Offset 9 is inside xz's 12-byte stream header, while 5 lies past the magic of the other
    // formats but still inside their headers.
    const size_t inside_header = c == Compression::kXz ? 9 : 5;  // past xz's 6-byte magic
    // What follows a whole member decides the message: the first byte of a magic counts as a
    // member cut short, while a newline, which starts no member, counts as foreign bytes.
    std::vector<Case> cases = {
        {"no bytes at all", "", ends_early},
        {"cut inside the magic", whole.substr(0, 1), ends_early},
        {"cut inside the header", whole.substr(0, inside_header), ends_early},
        {"cut inside the data", whole.substr(0, whole.size() / 2), ends_early},
        {"cut inside the trailer", whole.substr(0, whole.size() - 2), ends_early},
        {"cut inside the second member", whole + next.substr(0, next.size() / 2), ends_early},
        {"cut inside the second member's magic", whole + next.substr(0, 1), ends_early},
        {"a flipped byte in the data", flipped(noisy, noisy.size() / 2), damaged, false},
        {"a flipped byte in the trailer's checksum", flipped(noisy, checksum_at), checksum_failure,
         false},
        {"followed by text", whole + "not compressed\n", followed},
        {"followed by one byte", whole + next + "\n", followed},
        {"the source fails after a member", whole, "the source broke", true, ErrorKind::kIO, true},
        {"the source fails inside a member", whole.substr(0, whole.size() / 2), "the source broke",
         true, ErrorKind::kIO, true},
    };
    if (c == Compression::kGzip) {
      // gzip's trailer is the CRC-32 and then the size, 4 bytes each, so size - 8 is the CRC's
      // first byte, while checksum_at hits the size.
      cases.push_back({"a flipped byte in the data's CRC", flipped(whole, whole.size() - 8),
                       damaged + "checksum mismatch", false});
      cases.push_back({"followed by null bytes", whole + zeros(4), followed});
    }
    if (c == Compression::kXz) {
      cases.push_back({"followed by padding that is not four bytes", whole + zeros(3),
                       damaged + "stream padding is not a multiple of four bytes"});
      // Four null bytes are valid padding, so here the text is at fault, while the three above
      // already fail as padding.
      cases.push_back({"padding, then other bytes", whole + zeros(4) + "text", followed});
    }
    for (const Case& t : cases) {
      SCOPED_TRACE(name + ": " + t.name);
      Outcome outcome = decompress(c, t.compressed, 4093, 64 << 10, t.source_fails_at_end);
      ASSERT_TRUE(outcome.error.has_value());
      EXPECT_EQ(outcome.error->kind, t.kind);
      // These messages go on with detail on the damage, so the start is compared and something has
      // to follow it.
      if (t.message.ends_with(": ")) {
        EXPECT_TRUE(outcome.error->message.starts_with(t.message)) << outcome.error->message;
        EXPECT_GT(outcome.error->message.size(), t.message.size());
      } else {
        EXPECT_EQ(outcome.error->message, t.message);
      }
      // What came before the failure is the start of the data, where it is
      // not damaged.
      if (t.sound_before_failure) {
        // Cases with a second member may give out the first one whole and part of the second,
        // whose content is the word added here.
        EXPECT_TRUE((data + "more").starts_with(outcome.bytes)) << outcome.bytes.size() << " bytes";
      }
    }
  }
}

TEST(Decompress, CompressionIsToldByMagicBytes) {
  struct Case {
    Bytes head;
    Compression expected;
  };
  // The s suffix keeps the null bytes, at which a plain literal would end. The skippable magics
  // are little-endian, so they differ in their first byte: 0x50 to 0x5f belong to the range, and
  // the table tries both ends and the values just outside.
  const Case cases[] = {
      {"\x1f\x8b\x08\x00\x00\x00\x00\x00"s, Compression::kGzip},
      {"\x1f\x8b"s, Compression::kGzip},
      {"\x1f"s, Compression::kNone},
      {"\x1f\x8c\x08\x00"s, Compression::kNone},
      {"\x28\xb5\x2f\xfd\x24\x00"s, Compression::kZstd},
      {"\x28\xb5\x2f"s, Compression::kNone},
      {"\x50\x2a\x4d\x18\x05\x00\x00\x00"s, Compression::kZstd},  // skippable frames
      {"\x5f\x2a\x4d\x18"s, Compression::kZstd},
      {"\x60\x2a\x4d\x18"s, Compression::kNone},
      {"\x4f\x2a\x4d\x18"s, Compression::kNone},
      {"\x04\x22\x4d\x18\x64\x40"s, Compression::kLz4},
      {"\x02\x21\x4c\x18"s, Compression::kNone},  // lz4's legacy format
      {"\xfd\x37\x7a\x58\x5a\x00\x00\x04"s, Compression::kXz},
      {"\xfd\x37\x7a\x58\x5a"s, Compression::kNone},
      {"\xfd\x37\x7a\x58\x5a\x01"s, Compression::kNone},
      {"\x5d\x00\x00\x80"s, Compression::kNone},                 // lzma, not xz
      {pcap_file({}).substr(0, 8), Compression::kNone},          // pcap, microseconds
      {"\x4d\x3c\xb2\xa1\x02\x00\x04\x00"s, Compression::kNone},  // pcap, nanoseconds
      {"\xa1\xb2\xc3\xd4\x00\x02\x00\x04"s, Compression::kNone},  // pcap, big-endian
      {"\x0a\x0d\x0d\x0a\x1c\x00\x00\x00"s, Compression::kNone},  // pcapng
      {""s, Compression::kNone},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(compression_of(slice(t.head)), t.expected) << ::testing::PrintToString(t.head);
  }
  for (Compression c : kFormats) {
    EXPECT_EQ(compression_of(slice(compress(c, "x").substr(0, 8))), c) << compression_name(c);
  }
  EXPECT_EQ(compression_name(Compression::kNone), "");
  EXPECT_EQ(compression_name(Compression::kGzip), "gzip");
  EXPECT_EQ(compression_name(Compression::kZstd), "zstd");
  EXPECT_EQ(compression_name(Compression::kLz4), "lz4");
  EXPECT_EQ(compression_name(Compression::kXz), "xz");
}

TEST(Decompress, InterruptReachesTheCompressedSource) {
  for (Compression c : kFormats) {
    int interrupts = 0;
    // The StringSource counts the calls it gets in interrupts. The decompressing source owns it,
    // so this count is how the test sees that the call was passed on, and passed on once.
    Result<std::unique_ptr<ByteSource>> source = decompressing_source(
        c, std::make_unique<StringSource>(compress(c, "x"), 1, false, &interrupts));
    ASSERT_TRUE(source.has_value());
    (*source)->interrupt();
    EXPECT_EQ(interrupts, 1) << compression_name(c);
  }
}

}  // namespace
}  // namespace flowsieve
