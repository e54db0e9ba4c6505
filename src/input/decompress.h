// Compressed captures, read as the bytes they hold: gzip (through ISA-L's
// igzip, by far the fastest streaming inflater measured on captures), zstd,
// lz4 frames and xz. The format is told by the data's magic bytes alone.
#pragma once

#include <memory>
#include <string_view>

#include "input/byte_source.h"
#include "util/error.h"
#include "util/slice.h"

namespace flowsieve {

enum class Compression { kNone, kGzip, kZstd, kLz4, kXz };

// The compression of data that begins with head (up to 8 bytes), by its magic
// bytes, never by a file name: gzip 1F 8B, zstd frame 28 B5 2F FD (and zstd
// skippable frames 0x184D2A50..5F little-endian), lz4 frame 04 22 4D 18, xz
// FD 37 7A 58 5A 00. kNone otherwise, and for a head too short to hold the
// whole magic.
Compression compression_of(Slice head);

// "gzip", "zstd", "lz4", "xz" ("" for kNone).
std::string_view compression_name(Compression c);

// Reads of at least this many bytes let the decoder of c write whole blocks
// straight into them: lz4 frames' blocks (up to 4 MiB, lz4's default) are
// otherwise decoded into the library's own buffer and copied out. 0: any
// read size does.
size_t direct_read_bytes(Compression c);

// A source of the decompressed bytes of `compressed`, which holds data of
// that format: several gzip members, zstd frames, lz4 frames or xz streams one
// after another are decompressed one after another (as `cat a.gz b.gz` and
// bgzip make them).
//
// Reads fail (ErrorKind::kRuntime, never a silently shorter result) with
//   "<name> data is damaged: <what is wrong>"
//   "<name> data ends early"                 (inside a member, frame or stream)
//   "<name> data is followed by bytes that are not <name> data"
//   "<name> data needs more than <n> MiB of memory to decompress"
// (zstd windows over 128 MiB, xz streams over 512 MiB), out_of_memory(), or
// the failure of `compressed` itself, unchanged. The messages name no file:
// the caller puts that in front.
//
// REQUIRES: c != kNone. interrupt() is passed on to `compressed`.
Result<std::unique_ptr<ByteSource>> decompressing_source(Compression c,
                                                         std::unique_ptr<ByteSource> compressed);

}  // namespace flowsieve
