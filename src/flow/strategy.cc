/*
 * Turns a dissected packet into the binary keys of its groups, and a key into the text that names
 * its group. flow_keys() chooses by strategy which packet fields count and has the small key
 * makers write them into the caller's slots; key_text() later works from the key alone, by its
 * kind. A maker and the key_text() case for its kind must therefore agree on which field holds
 * what. One table of names serves parsing, listing and the placeholder texts, so its order has to
 * follow the values of SplitStrategy.
 */
#include "flow/strategy.h"

#include <charconv>
#include <tuple>

#include "util/unicode.h"

namespace flowsieve {
namespace {

struct StrategyName {
  // Must be lower case: parse_strategy() compares it with lowered input.
  std::string_view name;
  std::string_view placeholder;
};

// Indexed by the strategy's number.
constexpr StrategyName kStrategies[] = {
    {"session", "no_session"}, {"flow", "no_flow"}, {"host", "no_host"},
    {"hostpair", "no_hostpair"}, {"mac", "no_mac"}, {"bssid", "no_bssid"},
    {"nosplit", "all"},
};

// The key makers below set every byte of *key; flow_keys makes its keys in
// place.

void placeholder(FlowKey* key, SplitStrategy strategy) {
  KeyKind kind = strategy == SplitStrategy::kNoSplit ? KeyKind::kAll : KeyKind::kPlaceholder;
  // The family is only a filler here, but it must be constant, since equality and hash cover it
  // too.
  key->set_header(kind, strategy, IpFamily::kV4, 0, 0, 0);
  key->addr_a = {};
  key->addr_b = {};
}

void address_key(FlowKey* key, SplitStrategy strategy, const IpAddress& a) {
  key->set_header(KeyKind::kAddress, strategy, a.family, 0, 0, 0);
  key->addr_a = a.bytes;
  key->addr_b = {};
}

void address_pair_key(FlowKey* key, SplitStrategy strategy, const IpAddress& low,
                      const IpAddress& high) {
  // One family field serves both addresses, so the two must be of the same family.
  key->set_header(KeyKind::kAddressPair, strategy, low.family, 0, 0, 0);
  key->addr_a = low.bytes;
  key->addr_b = high.bytes;
}

void mac_key(FlowKey* key, SplitStrategy strategy, const MacAddress& mac) {
  key->set_header(KeyKind::kMac, strategy, IpFamily::kV4, 0, 0, 0);
  // Cleared first because the copy below fills only 6 of the 16 bytes; stale ones would make equal
  // MAC addresses compare as different keys.
  key->addr_a = {};
  std::memcpy(key->addr_a.data(), mac.bytes.data(), mac.bytes.size());
  key->addr_b = {};
}

void endpoints_key(FlowKey* key, SplitStrategy strategy, uint8_t proto, const IpAddress& a,
                   uint16_t port_a, const IpAddress& b, uint16_t port_b) {
  key->set_header(KeyKind::kEndpoints, strategy, a.family, proto, port_a, port_b);
  key->addr_a = a.bytes;
  key->addr_b = b.bytes;
}

void append_decimal(std::string* out, unsigned value) {
  char buf[12];
  // 12 characters hold the largest 32-bit value (10 digits), so the conversion cannot run out of
  // room. It writes no terminator, hence the append up to r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out->append(buf, r.ptr);
}

IpAddress address_of(const FlowKey& key, const std::array<uint8_t, 16>& bytes) {
  IpAddress a;
  a.family = key.family;
  a.bytes = bytes;
  return a;
}

}  // namespace

Result<SplitStrategy> parse_strategy(std::string_view name) {
  std::string lowered = unicode_lower(name);
  for (size_t i = 0; i < std::size(kStrategies); ++i) {
    // The table index is the strategy's number, so "host" at index 2 gives kHost.
    if (lowered == kStrategies[i].name) return SplitStrategy(i);
  }
  return fail(ErrorKind::kValue, "Unknown strategy: " + std::string(name));
}

std::string strategy_names() {
  std::string names;
  for (const StrategyName& s : kStrategies) names += (names.empty() ? "" : ", ") + std::string(s.name);
  return names;
}

void flow_keys(SplitStrategy strategy, const PacketInfo& info, FlowKeys* out) {
  out->count = 0;
  // Claims the next slot and counts it at once. There are two slots, so no strategy may call this
  // more than twice for a packet.
  auto next = [out] { return &out->keys[out->count++]; };
  const std::optional<IpLayer>& ip = info.ip;
  switch (strategy) {
    case SplitStrategy::kSession:
      if (!ip) {
        placeholder(next(), strategy);
      } else if (std::tie(ip->src_addr, ip->src_port) < std::tie(ip->dst_addr, ip->dst_port)) {
        endpoints_key(next(), strategy, ip->proto, ip->src_addr, ip->src_port, ip->dst_addr,
                      ip->dst_port);
      } else {
        // The lower endpoint goes first, so both directions share a key. Ports decide when the
        // addresses are equal: ports 999 to 443 on one address are stored as 443, 999, as the
        // reply's are.
        endpoints_key(next(), strategy, ip->proto, ip->dst_addr, ip->dst_port, ip->src_addr,
                      ip->src_port);
      }
      break;
    case SplitStrategy::kFlow:
      if (!ip) {
        placeholder(next(), strategy);
      } else {
        endpoints_key(next(), strategy, ip->proto, ip->src_addr, ip->src_port, ip->dst_addr,
                      ip->dst_port);
      }
      break;
    case SplitStrategy::kHost:
      if (!ip) {
        placeholder(next(), strategy);
      } else {
        address_key(next(), strategy, ip->src_addr);
        // A packet from an address to itself gets one key, or it would count twice in the same
        // group.
        if (ip->dst_addr != ip->src_addr) address_key(next(), strategy, ip->dst_addr);
      }
      break;
    case SplitStrategy::kHostPair:
      if (!ip) {
        placeholder(next(), strategy);
      } else {
        address_pair_key(next(), strategy, std::min(ip->src_addr, ip->dst_addr),
                         std::max(ip->src_addr, ip->dst_addr));
      }
      break;
    case SplitStrategy::kMac:
      if (info.src_mac) mac_key(next(), strategy, *info.src_mac);
      // The destination also stands alone when the source is absent; only a present, equal source
      // suppresses it.
      if (info.dst_mac && !(info.src_mac && *info.src_mac == *info.dst_mac)) {
        mac_key(next(), strategy, *info.dst_mac);
      }
      if (out->count == 0) placeholder(next(), strategy);
      break;
    case SplitStrategy::kBssid:
      if (info.bssid) {
        mac_key(next(), strategy, *info.bssid);
      } else {
        placeholder(next(), strategy);
      }
      break;
    case SplitStrategy::kNoSplit:
      placeholder(next(), strategy);
      break;
  }
}

std::string key_text(const FlowKey& key) {
  std::string out;
  switch (key.kind) {
    case KeyKind::kPlaceholder:
    case KeyKind::kAll:
      out = kStrategies[size_t(key.strategy)].placeholder;
      break;
    case KeyKind::kEndpoints:
      // Both addresses come before both ports, unlike the field order in the key.
      append_decimal(&out, key.proto);
      out.push_back('_');
      append_ip_text(&out, address_of(key, key.addr_a));
      out.push_back('_');
      append_ip_text(&out, address_of(key, key.addr_b));
      out.push_back('_');
      append_decimal(&out, key.port_a);
      out.push_back('_');
      append_decimal(&out, key.port_b);
      break;
    case KeyKind::kAddress:
      append_ip_text(&out, address_of(key, key.addr_a));
      break;
    case KeyKind::kAddressPair:
      append_ip_text(&out, address_of(key, key.addr_a));
      out.push_back('_');
      append_ip_text(&out, address_of(key, key.addr_b));
      break;
    case KeyKind::kMac: {
      MacAddress mac;
      std::memcpy(mac.bytes.data(), key.addr_a.data(), mac.bytes.size());
      append_mac_text(&out, mac);
      break;
    }
  }
  return out;
}

}  // namespace flowsieve
