// The text forms of what is searched and shown of an archive's flows: the
// address and protocol texts a search takes (parsed as the packet layer
// parses addresses), and the names and address texts a flow is shown with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/format.h"
#include "util/error.h"

namespace flowsieve::archive {

// The search key of an address text (IPv4 in its mapped form); ValueError
// "invalid IP address syntax" for anything that is not an address.
Result<Address16> parse_search_address(std::string_view text);

// "tcp", "udp", "icmp" or "icmpv6" in any letter case; ValueError
// "Unknown protocol: {lower-cased}. Valid: tcp, udp, icmp, icmpv6" otherwise.
Result<uint8_t> parse_protocol_name(std::string_view text);

// "ICMP", "TCP", "UDP", "ICMPv6", or "?" for any other number.
const char* protocol_name(uint8_t proto);

// A stored address as text: dotted decimal for the IPv4-mapped range, else
// eight groups of four hex digits (no shortening).
std::string address_text(const Address16& address);

}  // namespace flowsieve::archive
