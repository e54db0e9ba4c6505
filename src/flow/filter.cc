/*
 * Parses the address texts once, at construction, so that testing a packet takes only a linear
 * scan comparing ready values.
 */
#include "flow/filter.h"

#include <algorithm>

namespace flowsieve {

PacketFilter::PacketFilter(const std::vector<std::string>& ip_filters,
                           std::vector<uint16_t> port_filters)
    : ports_(std::move(port_filters)) {
  for (const std::string& text : ip_filters) {
    if (std::optional<IpAddress> a = parse_ip_address(text)) addresses_.push_back(*a);
  }
}

bool PacketFilter::matches(const PacketInfo& info) const {
  if (!addresses_.empty()) {
    // Must come before the scan, whose lambda dereferences info.ip.
    if (!info.ip) return false;
    bool found = std::any_of(addresses_.begin(), addresses_.end(), [&](const IpAddress& a) {
      return a == info.ip->src_addr || a == info.ip->dst_addr;
    });
    if (!found) return false;
  }
  if (!ports_.empty()) {
    if (!info.ip) return false;
    bool found = std::any_of(ports_.begin(), ports_.end(), [&](uint16_t p) {
      return p == info.ip->src_port || p == info.ip->dst_port;
    });
    if (!found) return false;
  }
  return true;
}

}  // namespace flowsieve
