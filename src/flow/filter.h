// The IP-address and port filter that decides which packets take part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packet/packet.h"

namespace flowsieve {

class PacketFilter {
 public:
  // Entries of ip_filters that do not parse as addresses are left out.
  PacketFilter(const std::vector<std::string>& ip_filters, std::vector<uint16_t> port_filters);

  // True when the packet passes: an empty list imposes no condition; a
  // non-empty one needs an IP layer with a listed address (or port) on
  // either side.
  bool matches(const PacketInfo& info) const;

  // True when both lists are empty: every packet passes, whatever it holds.
  bool passes_everything() const { return addresses_.empty() && ports_.empty(); }

 private:
  std::vector<IpAddress> addresses_;
  std::vector<uint16_t> ports_;
};

}  // namespace flowsieve
