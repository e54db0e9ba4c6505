#include "flow/strategy.h"

#include <charconv>
#include <tuple>

#include "util/unicode.h"

namespace flowsieve {
namespace {

struct StrategyName {
  std::string_view name;
  std::string_view placeholder;
};

// Indexed by the strategy's number.
constexpr StrategyName kStrategies[] = {
    {"session", "no_session"}, {"flow", "no_flow"}, {"host", "no_host"},
    {"hostpair", "no_hostpair"}, {"mac", "no_mac"}, {"bssid", "no_bssid"},
    {"nosplit", "all"},
};

FlowKey placeholder(SplitStrategy strategy) {
  FlowKey key;
  key.kind = strategy == SplitStrategy::kNoSplit ? KeyKind::kAll : KeyKind::kPlaceholder;
  key.strategy = strategy;
  return key;
}

FlowKey address_key(SplitStrategy strategy, const IpAddress& a) {
  FlowKey key;
  key.kind = KeyKind::kAddress;
  key.strategy = strategy;
  key.family = a.family;
  key.addr_a = a.bytes;
  return key;
}

FlowKey mac_key(SplitStrategy strategy, const MacAddress& mac) {
  FlowKey key;
  key.kind = KeyKind::kMac;
  key.strategy = strategy;
  std::memcpy(key.addr_a.data(), mac.bytes.data(), mac.bytes.size());
  return key;
}

FlowKey endpoints_key(SplitStrategy strategy, uint8_t proto, const IpAddress& a, uint16_t port_a,
                      const IpAddress& b, uint16_t port_b) {
  FlowKey key;
  key.kind = KeyKind::kEndpoints;
  key.strategy = strategy;
  key.family = a.family;
  key.proto = proto;
  key.addr_a = a.bytes;
  key.addr_b = b.bytes;
  key.port_a = port_a;
  key.port_b = port_b;
  return key;
}

void append_decimal(std::string* out, unsigned value) {
  char buf[12];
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
    if (lowered == kStrategies[i].name) return SplitStrategy(i);
  }
  return fail(ErrorKind::kValue, "Unknown strategy: " + std::string(name));
}

void flow_keys(SplitStrategy strategy, const PacketInfo& info, FlowKeys* out) {
  out->count = 0;
  auto add = [out](const FlowKey& key) {
    HashedKey& slot = out->keys[out->count++];
    slot.key = key;
    slot.hash = hash_key(key);
  };
  const std::optional<IpLayer>& ip = info.ip;
  switch (strategy) {
    case SplitStrategy::kSession:
      if (!ip) {
        add(placeholder(strategy));
      } else if (std::tie(ip->src_addr, ip->src_port) < std::tie(ip->dst_addr, ip->dst_port)) {
        add(endpoints_key(strategy, ip->proto, ip->src_addr, ip->src_port, ip->dst_addr,
                          ip->dst_port));
      } else {
        add(endpoints_key(strategy, ip->proto, ip->dst_addr, ip->dst_port, ip->src_addr,
                          ip->src_port));
      }
      break;
    case SplitStrategy::kFlow:
      if (!ip) {
        add(placeholder(strategy));
      } else {
        add(endpoints_key(strategy, ip->proto, ip->src_addr, ip->src_port, ip->dst_addr,
                          ip->dst_port));
      }
      break;
    case SplitStrategy::kHost:
      if (!ip) {
        add(placeholder(strategy));
      } else {
        add(address_key(strategy, ip->src_addr));
        if (ip->dst_addr != ip->src_addr) add(address_key(strategy, ip->dst_addr));
      }
      break;
    case SplitStrategy::kHostPair:
      if (!ip) {
        add(placeholder(strategy));
      } else {
        const IpAddress& low = std::min(ip->src_addr, ip->dst_addr);
        const IpAddress& high = std::max(ip->src_addr, ip->dst_addr);
        FlowKey key;
        key.kind = KeyKind::kAddressPair;
        key.strategy = strategy;
        key.family = low.family;
        key.addr_a = low.bytes;
        key.addr_b = high.bytes;
        add(key);
      }
      break;
    case SplitStrategy::kMac:
      if (info.src_mac) add(mac_key(strategy, *info.src_mac));
      if (info.dst_mac && !(info.src_mac && *info.src_mac == *info.dst_mac)) {
        add(mac_key(strategy, *info.dst_mac));
      }
      if (out->count == 0) add(placeholder(strategy));
      break;
    case SplitStrategy::kBssid:
      add(info.bssid ? mac_key(strategy, *info.bssid) : placeholder(strategy));
      break;
    case SplitStrategy::kNoSplit:
      add(placeholder(strategy));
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
