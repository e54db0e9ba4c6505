/*
 * Converts between text and the keys stored in an archive, in both directions: IPv4 and IPv6
 * addresses share one 16-byte form, IPv4 in its mapped range, so searching and showing need no
 * separate types.
 */
#include "archive/search_keys.h"

#include <cstdio>

#include "packet/ip_address.h"
#include "util/unicode.h"

namespace flowsieve::archive {

Result<Address16> parse_search_address(std::string_view text) {
  std::optional<IpAddress> address = parse_ip_address(text);
  if (!address) return fail(ErrorKind::kValue, "invalid IP address syntax");
  return address->mapped16();
}

Result<uint8_t> parse_protocol_name(std::string_view text) {
  std::string lowered = unicode_lower(text);
  if (lowered == "tcp") return kProtoTcp;
  if (lowered == "udp") return kProtoUdp;
  if (lowered == "icmp") return kProtoIcmp;
  if (lowered == "icmpv6") return kProtoIcmpV6;
  return fail(ErrorKind::kValue, "Unknown protocol: " + lowered + ". Valid: tcp, udp, icmp, icmpv6");
}

const char* protocol_name(uint8_t proto) {
  switch (proto) {
    case kProtoIcmp:
      return "ICMP";
    case kProtoTcp:
      return "TCP";
    case kProtoUdp:
      return "UDP";
    case kProtoIcmpV6:
      return "ICMPv6";
    default:
      return "?";
  }
}

std::string address_text(const Address16& a) {
  // Exactly the longest text: 8 groups of 4 digits, 7 colons and the terminator.
  char buf[40];
  if (is_ipv4_mapped(a.data())) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
  } else {
    char* p = buf;
    for (int i = 0; i < 16; i += 2) {
      // p stops on the terminator just written, so the next group overwrites it.
      p += std::snprintf(p, size_t(buf + sizeof buf - p), i ? ":%02x%02x" : "%02x%02x", a[i], a[i + 1]);
    }
  }
  return buf;
}

}  // namespace flowsieve::archive
