// Builders for frames and capture files, and a scratch directory, for the
// core tests.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "input/byte_source.h"
#include "packet/ip_address.h"
#include "util/coding.h"

namespace flowsieve::testing {

using Bytes = std::string;

// Casting to char keeps only the low eight bits, so the shift picks the high byte and the plain
// cast the low one: 0x0800 gives 08 00.
inline Bytes be16(uint16_t v) { return Bytes{char(v >> 8), char(v)}; }
inline Bytes be32(uint32_t v) { return be16(uint16_t(v >> 16)) + be16(uint16_t(v)); }
inline Bytes le16(uint16_t v) { return Bytes{char(v), char(v >> 8)}; }
inline Bytes le32(uint32_t v) { return le16(uint16_t(v)) + le16(uint16_t(v >> 16)); }
inline Bytes zeros(size_t n) { return Bytes(n, '\0'); }

// Text that does not parse aborts the test program. ipv4() and ipv6() do not check the family, so
// the caller must pass addresses of the right one.
inline Bytes addr(const std::string& text) {
  std::optional<IpAddress> a = parse_ip_address(text);
  if (!a) std::abort();
  return Bytes(reinterpret_cast<const char*>(a->bytes.data()), a->size());
}

inline Bytes mac(std::initializer_list<int> octets) {
  Bytes out;
  for (int o : octets) out.push_back(char(o));
  return out;
}

inline const Bytes kMacA = mac({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
inline const Bytes kMacB = mac({0xff, 0xff, 0xff, 0xff, 0xff, 0xff});

inline Bytes ether(const Bytes& payload, uint16_t ether_type = 0x0800, const Bytes& src = kMacA,
                   const Bytes& dst = kMacB) {
  // On the wire the destination comes first, the reverse of the parameter order.
  return dst + src + be16(ether_type) + payload;
}

inline Bytes ipv4(const std::string& src, const std::string& dst, uint8_t proto,
                  const Bytes& payload, int total_length = -1) {
  // A negative total_length means the true one, the 20-byte header plus the payload. Any other
  // value is written as given, so a test can make the header disagree with the bytes that follow.
  uint16_t length = total_length < 0 ? uint16_t(20 + payload.size()) : uint16_t(total_length);
  return Bytes{0x45, 0} + be16(length) + zeros(4) + Bytes{64, char(proto)} + zeros(2) + addr(src) +
         addr(dst) + payload;
}

inline Bytes ipv6(const std::string& src, const std::string& dst, uint8_t next_header,
                  const Bytes& payload, int payload_length = -1) {
  // Unlike the IPv4 field, this length leaves out the header: a 100-byte payload gives 100 here
  // and 120 in ipv4().
  uint16_t length = payload_length < 0 ? uint16_t(payload.size()) : uint16_t(payload_length);
  return Bytes{0x60, 0, 0, 0} + be16(length) + Bytes{char(next_header), 64} + addr(src) +
         addr(dst) + payload;
}

inline Bytes tcp(uint16_t sport, uint16_t dport, const Bytes& payload = "", uint8_t offset = 5) {
  // The offset counts 32-bit words in the high four bits, so 5 becomes 0x50, a 20-byte header. A
  // larger offset adds no option bytes; they must lead the payload.
  return be16(sport) + be16(dport) + zeros(8) + Bytes{char(offset << 4), 0x18} + zeros(6) + payload;
}

inline Bytes udp(uint16_t sport, uint16_t dport, const Bytes& payload = "") {
  return be16(sport) + be16(dport) + be16(uint16_t(8 + payload.size())) + zeros(2) + payload;
}

struct Record {
  uint32_t sec = 0, frac = 0;
  Bytes data;
  int64_t orig_len = -1;  // -1: the captured length
};

inline Bytes pcap_file(const std::vector<Record>& records, uint32_t link_type = 1,
                       bool big_endian = false, bool nanos = false) {
  auto u32 = [&](uint32_t v) { return big_endian ? be32(v) : le32(v); };
  auto u16 = [&](uint16_t v) { return big_endian ? be16(v) : le16(v); };
  // The magic number goes through u32 too, which is how a reader learns the byte order. nanos
  // changes only this number: each frac is written unscaled, so the caller gives it in the
  // matching unit.
  Bytes out = u32(nanos ? 0xA1B23C4D : 0xA1B2C3D4) + u16(2) + u16(4) + u32(0) + u32(0) +
              u32(65535) + u32(link_type);
  for (const Record& r : records) {
    uint32_t orig = r.orig_len < 0 ? uint32_t(r.data.size()) : uint32_t(r.orig_len);
    out += u32(r.sec) + u32(r.frac) + u32(uint32_t(r.data.size())) + u32(orig) + r.data;
  }
  return out;
}

// pcapng blocks, little-endian unless big_endian.
struct PcapNg {
  bool big_endian = false;
  Bytes u32(uint32_t v) const { return big_endian ? be32(v) : le32(v); }
  Bytes u16(uint16_t v) const { return big_endian ? be16(v) : le16(v); }
  // The body is taken by value because it is padded in place to a multiple of four.
  Bytes block(uint32_t type, Bytes body) const {
    while (body.size() % 4) body.push_back(0);
    // The 12 bytes are the type and the two copies of the length. A 5-byte body is padded to 8 and
    // gives a length of 20.
    uint32_t length = uint32_t(12 + body.size());
    return u32(type) + u32(length) + body + u32(length);
  }
  Bytes shb() const { return block(0x0A0D0D0A, u32(0x1A2B3C4D) + u16(1) + u16(0) + zeros(8)); }
  Bytes idb(uint16_t link_type, int tsresol = -1) const {
    Bytes body = u16(link_type) + u16(0) + u32(0);
    // Option 9 holds one byte, padded to four, and an end-of-options entry follows. Without it the
    // standard's default of microseconds applies.
    if (tsresol >= 0) body += u16(9) + u16(1) + Bytes{char(tsresol), 0, 0, 0} + u16(0) + u16(0);
    return block(1, body);
  }
  Bytes epb(const Bytes& data, uint64_t ticks, uint32_t interface = 0, int64_t orig = -1) const {
    uint32_t o = orig < 0 ? uint32_t(data.size()) : uint32_t(orig);
    // The captured length is that of the data before block() pads it, so a reader can tell the
    // padding from the packet.
    return block(6, u32(interface) + u32(uint32_t(ticks >> 32)) + u32(uint32_t(ticks)) +
                        u32(uint32_t(data.size())) + u32(o) + data);
  }
  // This block type has no captured length field; a reader works it out from orig_len and the
  // block's length.
  Bytes spb(const Bytes& data, uint32_t orig_len) const { return block(3, u32(orig_len) + data); }
};

// The bytes of a string, given out in pieces of at most `piece` bytes, then
// a failure when fail_at_end.
class StringSource final : public ByteSource {
 public:
  // piece must not be 0, or each read before the end would return 0 bytes, which looks like the
  // end. interrupts is not owned and must outlive the source.
  StringSource(std::string bytes, size_t piece, bool fail_at_end = false, int* interrupts = nullptr)
      : bytes_(std::move(bytes)),
        piece_(piece),
        fail_at_end_(fail_at_end),
        interrupts_(interrupts) {}

  Result<size_t> read(uint8_t* out, size_t n) override {
    // The failure comes only on a read after the last byte was given out. With 10 bytes and a
    // piece of 4, reads of ample size return 4, 4 and 2, then fail, or return 0 without
    // fail_at_end.
    if (at_ == bytes_.size() && fail_at_end_) return fail(ErrorKind::kIO, "the source broke");
    size_t take = std::min({n, piece_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, take, out);
    at_ += take;
    return take;
  }
  void interrupt() override {
    if (interrupts_) ++*interrupts_;
  }

 private:
  std::string bytes_;
  size_t piece_;
  bool fail_at_end_;
  int* interrupts_;
  size_t at_ = 0;
};

// A scratch directory removed (with its contents) at the end of the test.
class TempDir {
 public:
  TempDir() {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/flowsieve-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const Bytes& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the caller opens the file.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Disk space held by the file at path, in bytes; 0 when it cannot be read.
inline uint64_t allocated_bytes(const std::string& path) {
  struct stat st;
  // st_blocks counts units of 512 bytes whatever the file system's block size, and includes space
  // reserved past the end of the file, which st_size does not show.
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The set puts the names in order, whatever order readdir gives. A directory that cannot be opened
// gives an empty set.
inline std::set<std::string> list_dir(const std::string& path) {
  std::set<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

inline Slice slice(const Bytes& b) { return Slice(b); }

}  // namespace flowsieve::testing
