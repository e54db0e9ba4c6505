#include "input/decompress.h"

#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>
#define LZ4F_STATIC_LINKING_ONLY  // LZ4F_getErrorCode(), exported by every liblz4 since 1.8
#include <lz4frame.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstring>
#include <new>
#include <span>
#include <string>

namespace flowsieve {
namespace {

// Compressed bytes read from the inner source at a time.
constexpr size_t kInputBlockBytes = 256 << 10;
// ISA-L counts output in 32 bits; a read asks for no more than this.
constexpr size_t kMostOutputPerRead = size_t(1) << 30;
// zstd's own default: frames that need a larger window (as zstd --long=28
// and up writes for large inputs) are refused, as `zstd -d` refuses them
// without --memory.
constexpr int kZstdWindowLogMax = 27;
constexpr uint64_t kXzMemoryLimit = uint64_t(512) << 20;

// A byte of a magic number; mask picks the bits that must match.
struct MagicByte {
  uint8_t value;
  uint8_t mask = 0xFF;
};
using Magic = std::span<const MagicByte>;

constexpr MagicByte kGzipMagic[] = {{0x1F}, {0x8B}};
constexpr MagicByte kZstdMagic[] = {{0x28}, {0xB5}, {0x2F}, {0xFD}};
// 0x184D2A50..5F little-endian: frames that decoders skip, in both zstd and
// the lz4 frame format.
constexpr MagicByte kSkippableMagic[] = {{0x50, 0xF0}, {0x2A}, {0x4D}, {0x18}};
constexpr MagicByte kLz4Magic[] = {{0x04}, {0x22}, {0x4D}, {0x18}};
constexpr MagicByte kXzMagic[] = {{0xFD}, {0x37}, {0x7A}, {0x58}, {0x5A}, {0x00}};
constexpr size_t kLongestMagic = sizeof kXzMagic / sizeof kXzMagic[0];

constexpr Magic kGzipStarts[] = {kGzipMagic};
constexpr Magic kZstdStarts[] = {kZstdMagic, kSkippableMagic};
constexpr Magic kLz4Starts[] = {kLz4Magic, kSkippableMagic};
constexpr Magic kXzStarts[] = {kXzMagic};

// The magics a member, frame or stream of c begins with.
std::span<const Magic> starts_of(Compression c) {
  switch (c) {
    case Compression::kGzip: return kGzipStarts;
    case Compression::kZstd: return kZstdStarts;
    case Compression::kLz4: return kLz4Starts;
    case Compression::kXz: return kXzStarts;
    case Compression::kNone: break;
  }
  return {};
}

enum class Match { kNo, kPrefix, kWhole };

// kPrefix when head ends before the magic does, matching so far.
Match match(Slice head, Magic magic) {
  size_t n = std::min(head.size(), magic.size());
  for (size_t i = 0; i < n; ++i) {
    if ((head[i] & magic[i].mask) != magic[i].value) return Match::kNo;
  }
  return n == magic.size() ? Match::kWhole : Match::kPrefix;
}

Match match_start(Compression c, Slice head) {
  Match best = Match::kNo;
  for (Magic magic : starts_of(c)) best = std::max(best, match(head, magic));
  return best;
}

std::string name_of(Compression c) { return std::string(compression_name(c)); }

std::unexpected<Error> damaged(Compression c, std::string_view what) {
  return fail(ErrorKind::kRuntime, name_of(c) + " data is damaged: " + std::string(what));
}

std::unexpected<Error> ends_early(Compression c) {
  return fail(ErrorKind::kRuntime, name_of(c) + " data ends early");
}

std::unexpected<Error> followed_by_other_bytes(Compression c) {
  return fail(ErrorKind::kRuntime,
              name_of(c) + " data is followed by bytes that are not " + name_of(c) + " data");
}

std::unexpected<Error> needs_memory(Compression c, uint64_t limit) {
  std::string mib = std::to_string(limit >> 20);
  return fail(ErrorKind::kRuntime,
              name_of(c) + " data needs more than " + mib + " MiB of memory to decompress");
}

// What one call of a decoder did.
struct Step {
  size_t consumed = 0;
  size_t produced = 0;
  // A member, frame or stream ended with this call, all its bytes given out.
  bool member_ended = false;
};

// One library's streaming decoder. It takes compressed bytes as they come,
// in any pieces, and writes decompressed ones straight to the caller's
// buffer; it keeps what does not fit for the next call.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // input_ended: no compressed bytes follow in. REQUIRES: n > 0.
  virtual Result<Step> decode(Slice in, uint8_t* out, size_t n, bool input_ended) = 0;
  // Gets ready for the next member once one has ended.
  virtual Status restart() = 0;
};

const char* isal_error_text(int code) {
  switch (code) {
    case ISAL_INVALID_BLOCK: return "invalid block";
    case ISAL_INVALID_SYMBOL: return "invalid symbol";
    case ISAL_INVALID_LOOKBACK: return "invalid back-reference distance";
    case ISAL_INVALID_WRAPPER: return "invalid header";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "checksum mismatch";
    default: return "undecodable data";
  }
}

// Each member's header is read with isal_read_gzip_header() into a header
// kept here, and isal_inflate() then decodes the deflate data and checks the
// trailer (ISAL_GZIP_NO_HDR_VER). isal_inflate() reading the header itself
// (ISAL_GZIP) forgets the header's flags between calls, and so misreads a
// header that arrives in pieces (ISA-L issue 224).
class GzipDecoder final : public Decoder {
 public:
  GzipDecoder() {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_GZIP_NO_HDR_VER;
    isal_gzip_header_init(&header_);
  }

  Result<Step> decode(Slice in, uint8_t* out, size_t n, bool /*input_ended*/) override {
    state_.next_in = const_cast<uint8_t*>(in.data());
    state_.avail_in = uint32_t(in.size());
    if (in_header_) {
      // Skips the name, comment and extra field: no buffers are given for them.
      int ret = isal_read_gzip_header(&state_, &header_);
      if (ret == ISAL_INCORRECT_CHECKSUM) {
        return damaged(Compression::kGzip, "header checksum mismatch");
      }
      if (ret < 0) return damaged(Compression::kGzip, isal_error_text(ret));
      if (ret != ISAL_DECOMP_OK) return Step{in.size() - state_.avail_in, 0, false};
      in_header_ = false;
    }
    state_.next_out = out;
    state_.avail_out = uint32_t(n);
    int ret = isal_inflate(&state_);
    if (ret < 0) return damaged(Compression::kGzip, isal_error_text(ret));
    return Step{in.size() - state_.avail_in, n - state_.avail_out,
                state_.block_state == ISAL_BLOCK_FINISH};
  }

  Status restart() override {
    isal_inflate_reset(&state_);  // keeps crc_flag
    isal_gzip_header_init(&header_);
    in_header_ = true;
    return {};
  }

 private:
  inflate_state state_;
  isal_gzip_header header_;
  bool in_header_ = true;
};

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(ZSTD_DCtx* context) : context_(context) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

  static Result<std::unique_ptr<Decoder>> create() {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (context == nullptr) return std::unexpected(out_of_memory());
    std::unique_ptr<Decoder> decoder(new (std::nothrow) ZstdDecoder(context));
    if (!decoder) {
      ZSTD_freeDCtx(context);
      return std::unexpected(out_of_memory());
    }
    // Cannot fail: 27 lies within the bounds of every version.
    (void)ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, kZstdWindowLogMax);
    return decoder;
  }

  Result<Step> decode(Slice in, uint8_t* out, size_t n, bool /*input_ended*/) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out, n, 0};
    size_t r = ZSTD_decompressStream(context_, &output, &input);
    if (ZSTD_isError(r)) return failure(r);
    // 0: a frame (a skippable one too) ended and all of it was given out.
    // The next call starts the next frame on its own.
    return Step{input.pos, output.pos, r == 0};
  }

  Status restart() override { return {}; }

 private:
  static std::unexpected<Error> failure(size_t r) {
    switch (ZSTD_getErrorCode(r)) {
      case ZSTD_error_memory_allocation: return std::unexpected(out_of_memory());
      case ZSTD_error_frameParameter_windowTooLarge:
        return needs_memory(Compression::kZstd, uint64_t(1) << kZstdWindowLogMax);
      case ZSTD_error_checksum_wrong: return damaged(Compression::kZstd, "checksum mismatch");
      default: {
        // The library's words ("Data corruption detected"), in the middle of a sentence.
        std::string what = ZSTD_getErrorName(r);
        if (!what.empty()) what[0] = char(std::tolower(static_cast<unsigned char>(what[0])));
        return damaged(Compression::kZstd, what);
      }
    }
  }

  ZSTD_DCtx* const context_;
};

class Lz4Decoder final : public Decoder {
 public:
  explicit Lz4Decoder(LZ4F_dctx* context) : context_(context) {}
  ~Lz4Decoder() override { LZ4F_freeDecompressionContext(context_); }

  static Result<std::unique_ptr<Decoder>> create() {
    LZ4F_dctx* context = nullptr;
    // Fails only when it cannot allocate.
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
      return std::unexpected(out_of_memory());
    }
    std::unique_ptr<Decoder> decoder(new (std::nothrow) Lz4Decoder(context));
    if (!decoder) {
      LZ4F_freeDecompressionContext(context);
      return std::unexpected(out_of_memory());
    }
    return decoder;
  }

  Result<Step> decode(Slice in, uint8_t* out, size_t n, bool /*input_ended*/) override {
    size_t produced = n;
    size_t consumed = in.size();
    size_t r = LZ4F_decompress(context_, out, &produced, in.data(), &consumed, nullptr);
    if (LZ4F_isError(r)) return failure(r);
    // 0: a frame ended and all of it was given out; the next call starts
    // the next one.
    return Step{consumed, produced, r == 0};
  }

  Status restart() override { return {}; }

 private:
  static std::unexpected<Error> failure(size_t r) {
    const char* what;
    switch (LZ4F_getErrorCode(r)) {
      case LZ4F_ERROR_allocation_failed: return std::unexpected(out_of_memory());
      case LZ4F_ERROR_contentChecksum_invalid: what = "checksum mismatch"; break;
      case LZ4F_ERROR_blockChecksum_invalid: what = "block checksum mismatch"; break;
      case LZ4F_ERROR_headerChecksum_invalid: what = "header checksum mismatch"; break;
      case LZ4F_ERROR_frameSize_wrong: what = "the content size differs from the header's"; break;
      case LZ4F_ERROR_decompressionFailed: what = "invalid block"; break;
      case LZ4F_ERROR_maxBlockSize_invalid: what = "invalid block size"; break;
      case LZ4F_ERROR_headerVersion_wrong: what = "unknown frame version"; break;
      default: what = "invalid frame header"; break;
    }
    return damaged(Compression::kLz4, what);
  }

  LZ4F_dctx* const context_;
};

// One stream at a time (not LZMA_CONCATENATED): liblzma then reports bytes
// after a stream that do not start another one as damage of the stream,
// where they are in fact something else after it.
class XzDecoder final : public Decoder {
 public:
  ~XzDecoder() override { lzma_end(&stream_); }

  Result<Step> decode(Slice in, uint8_t* out, size_t n, bool input_ended) override {
    stream_.next_in = in.data();
    stream_.avail_in = in.size();
    stream_.next_out = out;
    stream_.avail_out = n;
    lzma_ret ret = lzma_code(&stream_, input_ended ? LZMA_FINISH : LZMA_RUN);
    Step step{in.size() - stream_.avail_in, n - stream_.avail_out, false};
    switch (ret) {
      case LZMA_OK: return step;
      // No progress, twice over: the caller sees that in the step.
      case LZMA_BUF_ERROR: return step;
      case LZMA_STREAM_END: step.member_ended = true; return step;
      case LZMA_MEM_ERROR: return std::unexpected(out_of_memory());
      case LZMA_MEMLIMIT_ERROR: return needs_memory(Compression::kXz, kXzMemoryLimit);
      case LZMA_FORMAT_ERROR: return damaged(Compression::kXz, "invalid stream header");
      case LZMA_OPTIONS_ERROR: return damaged(Compression::kXz, "unsupported options");
      case LZMA_DATA_ERROR: return damaged(Compression::kXz, "compressed data is corrupt");
      default: return damaged(Compression::kXz, "undecodable data");
    }
  }

  // Initialising a stream that was in use reuses its memory.
  Status restart() override {
    lzma_ret ret = lzma_stream_decoder(&stream_, kXzMemoryLimit, 0);
    if (ret == LZMA_OK) return {};
    if (ret == LZMA_MEM_ERROR) return std::unexpected(out_of_memory());
    return damaged(Compression::kXz, "the decoder cannot start");
  }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

Result<std::unique_ptr<Decoder>> make_decoder(Compression c) {
  std::unique_ptr<Decoder> decoder;
  switch (c) {
    case Compression::kGzip: decoder.reset(new (std::nothrow) GzipDecoder()); break;
    case Compression::kZstd: return ZstdDecoder::create();
    case Compression::kLz4: return Lz4Decoder::create();
    case Compression::kXz: decoder.reset(new (std::nothrow) XzDecoder()); break;
    case Compression::kNone: break;
  }
  if (!decoder) return std::unexpected(out_of_memory());
  if (c == Compression::kXz) {
    if (Status s = decoder->restart(); !s) return std::unexpected(s.error());
  }
  return decoder;
}

class DecompressingSource final : public ByteSource {
 public:
  DecompressingSource(Compression compression, std::unique_ptr<ByteSource> compressed,
                      std::unique_ptr<Decoder> decoder, std::unique_ptr<uint8_t[]> buffer)
      : compression_(compression),
        compressed_(std::move(compressed)),
        decoder_(std::move(decoder)),
        buffer_(std::move(buffer)),
        next_(buffer_.get()),
        end_(buffer_.get()) {}

  Result<size_t> read(uint8_t* out, size_t n) override {
    n = std::min(n, kMostOutputPerRead);
    for (;;) {
      if (between_members_) {
        Result<bool> another = start_next_member();
        if (!another) return std::unexpected(another.error());
        if (!*another) return 0;
        between_members_ = false;
      }
      Slice in(next_, size_t(end_ - next_));
      Result<Step> step = decoder_->decode(in, out, n, input_ended_);
      if (!step) return std::unexpected(step.error());
      next_ += step->consumed;
      between_members_ = step->member_ended;
      if (step->produced > 0) return step->produced;
      if (step->consumed == 0 && !step->member_ended) {
        // The decoder is stuck on what it has: it needs more bytes.
        if (input_ended_) return ends_early(compression_);
        if (Status s = read_more(1); !s) return std::unexpected(s.error());
      }
    }
  }

  void interrupt() override { compressed_->interrupt(); }

 private:
  uint8_t* buffer_end() const { return buffer_.get() + kInputBlockBytes; }

  // Reads compressed bytes behind those not yet decoded, moving these to the
  // front of the buffer first when fewer than `room` bytes are free behind
  // them (or none are left, so that reads fill whole blocks).
  Status read_more(size_t room) {
    size_t left = size_t(end_ - next_);
    if (left == 0 || size_t(buffer_end() - end_) < room) {
      std::memmove(buffer_.get(), next_, left);
      next_ = buffer_.get();
      end_ = next_ + left;
    }
    // Only a decoder that takes nothing from a full buffer gets here.
    if (end_ == buffer_end()) return damaged(compression_, "the decoder makes no progress");
    Result<size_t> got = compressed_->read(end_, size_t(buffer_end() - end_));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) input_ended_ = true;
    end_ += *got;
    return {};
  }

  // The next n undecoded bytes, or all there are when the input ends first.
  Result<Slice> peek(size_t n) {
    while (size_t(end_ - next_) < n && !input_ended_) {
      if (Status s = read_more(n); !s) return std::unexpected(s.error());
    }
    return Slice(next_, std::min(n, size_t(end_ - next_)));
  }

  // After a member, frame or stream: whether another one follows (and the
  // decoder is ready for it), or the data ends.
  Result<bool> start_next_member() {
    if (compression_ == Compression::kXz) {
      if (Status s = skip_stream_padding(); !s) return std::unexpected(s.error());
    }
    Result<Slice> head = peek(kLongestMagic);
    if (!head) return std::unexpected(head.error());
    if (head->empty()) return false;
    switch (match_start(compression_, *head)) {
      case Match::kNo: return followed_by_other_bytes(compression_);
      case Match::kPrefix: return ends_early(compression_);  // the input ended inside the magic
      case Match::kWhole: break;
    }
    if (Status s = decoder_->restart(); !s) return std::unexpected(s.error());
    return true;
  }

  // xz streams may be followed by null bytes, four at a time.
  Status skip_stream_padding() {
    uint64_t zeros = 0;
    for (;;) {
      while (next_ < end_ && *next_ == 0) {
        ++next_;
        ++zeros;
      }
      if (next_ < end_ || input_ended_) break;
      if (Status s = read_more(1); !s) return s;
    }
    if (zeros % 4 != 0) {
      return damaged(compression_, "stream padding is not a multiple of four bytes");
    }
    return {};
  }

  const Compression compression_;
  std::unique_ptr<ByteSource> compressed_;
  std::unique_ptr<Decoder> decoder_;
  std::unique_ptr<uint8_t[]> buffer_;  // kInputBlockBytes
  uint8_t* next_;                      // [next_, end_): compressed bytes not yet decoded
  uint8_t* end_;
  bool input_ended_ = false;
  bool between_members_ = false;
};

}  // namespace

Compression compression_of(Slice head) {
  // A skippable frame may begin zstd data or lz4 data; zstd, whose tools
  // write them (pzstd, the seekable format), claims it.
  for (Compression c :
       {Compression::kGzip, Compression::kZstd, Compression::kLz4, Compression::kXz}) {
    if (match_start(c, head) == Match::kWhole) return c;
  }
  return Compression::kNone;
}

std::string_view compression_name(Compression c) {
  switch (c) {
    case Compression::kGzip: return "gzip";
    case Compression::kZstd: return "zstd";
    case Compression::kLz4: return "lz4";
    case Compression::kXz: return "xz";
    case Compression::kNone: break;
  }
  return "";
}

size_t direct_read_bytes(Compression c) { return c == Compression::kLz4 ? size_t(4) << 20 : 0; }

Result<std::unique_ptr<ByteSource>> decompressing_source(Compression c,
                                                         std::unique_ptr<ByteSource> compressed) {
  assert(c != Compression::kNone);
  Result<std::unique_ptr<Decoder>> decoder = make_decoder(c);
  if (!decoder) return std::unexpected(decoder.error());
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kInputBlockBytes]);
  if (!buffer) return std::unexpected(out_of_memory());
  std::unique_ptr<ByteSource> source(new (std::nothrow) DecompressingSource(
      c, std::move(compressed), std::move(*decoder), std::move(buffer)));
  if (!source) return std::unexpected(out_of_memory());
  return source;
}

}  // namespace flowsieve
