// IP and MAC addresses: the values dissection extracts, their text forms and
// the strict text parser used by filters and searches.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "util/coding.h"

namespace flowsieve {

enum class IpFamily : uint8_t { kV4 = 4, kV6 = 6 };

// IP protocol numbers that the rest of the system names.
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoIcmpV6 = 58;

// The first twelve bytes of an IPv4 address written as IPv6: ::ffff:a.b.c.d
// (RFC 4291, 2.5.5.2).
constexpr std::array<uint8_t, 12> kIpv4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
inline bool is_ipv4_mapped(const uint8_t* p16) {
  return std::memcmp(p16, kIpv4MappedPrefix.data(), kIpv4MappedPrefix.size()) == 0;
}

// Family plus the address bytes in network order. IPv4 uses bytes[0..3]; the
// unused bytes stay zero so that whole-struct comparison is exact.
struct IpAddress {
  IpFamily family = IpFamily::kV4;
  std::array<uint8_t, 16> bytes{};

  static IpAddress v4(const uint8_t* p) {
    IpAddress a;
    a.set_v4(p);
    return a;
  }
  static IpAddress v6(const uint8_t* p) {
    IpAddress a;
    a.set_v6(p);
    return a;
  }

  // The same in place, for the per-packet path: all bytes are written in
  // whole words, so that reading them back as words soon after does not wait
  // for narrower stores to drain.
  void set_v4(const uint8_t* p) {
    family = IpFamily::kV4;
    store_le64(bytes.data(), load_le32(p));
    store_le64(bytes.data() + 8, 0);
  }
  void set_v6(const uint8_t* p) {
    family = IpFamily::kV6;
    std::memcpy(bytes.data(), p, 16);
  }

  bool is_v4() const { return family == IpFamily::kV4; }
  size_t size() const { return is_v4() ? 4 : 16; }

  // Equal when family and bytes are equal; IPv4 orders before IPv6, and within
  // a family addresses order as unsigned big-endian numbers.
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  // The unused IPv4 bytes are zero, so both families compare as two
  // big-endian words; no call to memcmp for every packet.
  friend std::strong_ordering operator<=>(const IpAddress& a, const IpAddress& b) {
    if (a.family != b.family) return a.family <=> b.family;
    uint64_t a_high = load_be64(a.bytes.data()), b_high = load_be64(b.bytes.data());
    if (a_high != b_high) return a_high <=> b_high;
    return load_be64(a.bytes.data() + 8) <=> load_be64(b.bytes.data() + 8);
  }

  // The 16-byte stored form: IPv6 as is, IPv4 as ::ffff:a.b.c.d.
  std::array<uint8_t, 16> mapped16() const;
  // The address whose mapped16() is p16.
  static IpAddress from_mapped16(const uint8_t* p16) {
    return is_ipv4_mapped(p16) ? v4(p16 + kIpv4MappedPrefix.size()) : v6(p16);
  }
};

struct MacAddress {
  std::array<uint8_t, 6> bytes{};
  friend bool operator==(const MacAddress&, const MacAddress&) = default;
};

// Canonical text: dotted decimal for IPv4; RFC 5952 for IPv6, with the
// IPv4-mapped range written as ::ffff:a.b.c.d.
std::string ip_text(const IpAddress& address);

// Appends ip_text(address) to out without allocating a temporary.
void append_ip_text(std::string* out, const IpAddress& address);

// Twelve lower-case hex digits, no separators.
void append_mac_text(std::string* out, const MacAddress& mac);

// Parses dotted-decimal IPv4 (no leading zeros) or an RFC 4291 IPv6 text
// (with "::" for one or more zero groups and an optional dotted IPv4 tail).
// No spaces, brackets, prefix lengths or zone ids.
std::optional<IpAddress> parse_ip_address(std::string_view text);

}  // namespace flowsieve
