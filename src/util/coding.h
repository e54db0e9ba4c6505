// Fixed-width little/big-endian loads and stores and unsigned LEB128 varints.
// Every byte layout in the project is read and written through these.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/slice.h"

namespace flowsieve {

// The loads below copy host-order words; every supported host is little-endian.
static_assert(std::endian::native == std::endian::little);

inline uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint16_t load_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t load_be32(const uint8_t* p) { return __builtin_bswap32(load_le32(p)); }
inline uint64_t load_be64(const uint8_t* p) { return __builtin_bswap64(load_le64(p)); }

// Loads in a byte order chosen at run time (capture files declare theirs).
inline uint16_t load16(const uint8_t* p, bool big_endian) {
  return big_endian ? load_be16(p) : load_le16(p);
}
inline uint32_t load32(const uint8_t* p, bool big_endian) {
  return big_endian ? load_be32(p) : load_le32(p);
}

inline void store_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void store_le32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_le64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Unsigned LEB128: seven bits per byte, least significant group first, 0x80
// on every byte but the last. At most 10 bytes for a 64-bit value.
constexpr int kMaxVarint64Bytes = 10;

// Number of bytes of the shortest encoding of v (1 for zero).
inline int varint_length(uint64_t v) {
  int n = 1;
  while (v >= 128) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the shortest encoding of v at p and returns the byte past it.
inline uint8_t* encode_varint(uint8_t* p, uint64_t v) {
  while (v >= 128) {
    *p++ = uint8_t(v | 0x80);
    v >>= 7;
  }
  *p++ = uint8_t(v);
  return p;
}

inline void append_varint(std::string* out, uint64_t v) {
  uint8_t b[kMaxVarint64Bytes];
  uint8_t* end = encode_varint(b, v);
  out->append(reinterpret_cast<const char*>(b), size_t(end - b));
}

// Decodes one varint from [p, limit). Returns false when the number runs past
// limit or does not fit in 64 bits (a tenth byte of 2 or more).
inline bool decode_varint(const uint8_t* p, const uint8_t* limit, uint64_t* value) {
  uint64_t result = 0;
  for (int shift = 0, i = 0; p < limit; ++i, shift += 7) {
    uint8_t byte = *p++;
    if (i == kMaxVarint64Bytes - 1 && byte > 1) return false;
    result |= uint64_t(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
    if (i == kMaxVarint64Bytes - 1) return false;
  }
  return false;
}

}  // namespace flowsieve
