#include <algorithm>
#include <cstring>

#include "packet/packet.h"
#include "util/coding.h"

namespace flowsieve {
namespace {

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr size_t kEthernetHeader = 14;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr int kMaxExtensionHeaders = 8;

bool is_ip_ethertype(uint16_t t) { return t == kEtherTypeIpv4 || t == kEtherTypeIpv6; }

bool is_ipv6_extension(uint8_t next) {
  return next == 0 || next == 43 || next == 44 || next == 51 || next == 60;
}

// The decoders below fill a PacketInfo in place: this runs for every packet,
// and results passed back through optional temporaries cost more than the
// decoding itself. Offsets within the IP packet (p, n bytes) are stored
// relative to the packet's data by adding base, where the IP header starts.

// Ports and payload offset of a TCP or UDP header at t.
void decode_ports(const uint8_t* p, size_t n, size_t t, size_t base, PacketInfo* info) {
  IpLayer& ip = *info->ip;
  if (n < t + 4) {
    info->payload_offset = uint32_t(base + std::min(n, t));
    return;
  }
  ip.src_port = load_be16(p + t);
  ip.dst_port = load_be16(p + t + 2);
  if (ip.proto == kProtoTcp) {
    if (n >= t + kTcpMinHeader) {
      info->payload_offset = uint32_t(base + std::min(n, t + 4 * size_t(p[t + 12] >> 4)));
    }
  } else {
    info->payload_offset = uint32_t(base + std::min(n, t + kUdpHeader));
  }
}

void decode_ipv4(const uint8_t* p, size_t n, size_t base, PacketInfo* info) {
  if (n < kIpv4MinHeader) return;
  size_t t = size_t(p[0] & 0x0F) * 4;
  if (t < kIpv4MinHeader || n < t) return;
  IpLayer& ip = info->ip.emplace();
  ip.proto = p[9];
  ip.src_addr.set_v4(p + 12);
  ip.dst_addr.set_v4(p + 16);
  // The total-length field is used only to cut link-layer trailers off the
  // application payload; it must at least cover the header to count.
  size_t total_length = load_be16(p + 2);
  info->ip_end = uint32_t(base + (total_length >= t ? std::min(n, total_length) : n));
  switch (ip.proto) {
    case kProtoIcmp:
      break;
    case kProtoTcp:
    case kProtoUdp:
      decode_ports(p, n, t, base, info);
      break;
    default:
      info->payload_offset = uint32_t(base + t);
  }
}

void decode_ipv6(const uint8_t* p, size_t n, size_t base, PacketInfo* info) {
  if (n < kIpv6Header) return;
  uint8_t next = p[6];
  size_t e = kIpv6Header;
  int stepped = 0;
  while (is_ipv6_extension(next) && stepped < kMaxExtensionHeaders) {
    if (n < e + 2) return;
    size_t length_field = p[e + 1];
    // The Authentication Header counts its length in 4-byte units, the
    // others in 8-byte units beyond their first 8 bytes.
    size_t header_bytes = next == 51 ? (length_field + 2) * 4 : 8 + 8 * length_field;
    next = p[e];
    e += header_bytes;
    ++stepped;
  }
  IpLayer& ip = info->ip.emplace();
  ip.src_addr.set_v6(p + 8);
  ip.dst_addr.set_v6(p + 24);
  ip.proto = next;
  size_t payload_length = load_be16(p + 4);
  // Hosts that offload segmentation write 0 here; then the capture decides.
  size_t ip_end = payload_length != 0 ? std::min(n, kIpv6Header + payload_length) : n;
  info->ip_end = uint32_t(base + ip_end);
  bool chain_complete = stepped < kMaxExtensionHeaders;
  if (next == kProtoTcp || next == kProtoUdp) {
    decode_ports(p, n, e, base, info);
  } else if (next == kProtoIcmpV6) {
    // no payload offset
  } else if (chain_complete && (next == 50 || next == 59)) {
    // ESP and "no next header" carry nothing readable
  } else {
    info->payload_offset = uint32_t(base + std::min(n, e));
  }
}

// Decodes an IP header at offset within data and fills the IP fields of info.
void decode_ip_at(Slice data, size_t offset, PacketInfo* info) {
  Slice bytes = data.from(offset);
  if (bytes.empty()) return;
  switch (bytes[0] >> 4) {
    case 4:
      decode_ipv4(bytes.data(), bytes.size(), offset, info);
      break;
    case 6:
      decode_ipv6(bytes.data(), bytes.size(), offset, info);
      break;
  }
}

MacAddress mac_at(const uint8_t* p) {
  MacAddress m;
  std::memcpy(m.bytes.data(), p, 6);
  return m;
}

void decode_ethernet(Slice data, PacketInfo* info) {
  if (data.size() < kEthernetHeader) return;
  info->dst_mac = mac_at(data.data());
  info->src_mac = mac_at(data.data() + 6);
  uint16_t ether_type = load_be16(data.data() + 12);
  if (is_ip_ethertype(ether_type)) {
    decode_ip_at(data, kEthernetHeader, info);
  } else if (ether_type == kEtherTypeVlan && data.size() >= 18 &&
             is_ip_ethertype(load_be16(data.data() + 16))) {
    decode_ip_at(data, 18, info);
  }
}

void decode_80211(Slice data, size_t h, PacketInfo* info) {
  if (!data.has(h, 24)) return;
  const uint8_t* p = data.data() + h;
  unsigned frame_type = (p[0] >> 2) & 3;
  bool to_ds = p[1] & 1, from_ds = p[1] & 2;
  info->dst_mac = mac_at(p + 4);
  info->src_mac = mac_at(p + 10);
  size_t header_length = 24;
  if (frame_type == 2) {
    if (!to_ds && !from_ds) info->bssid = mac_at(p + 16);
    if (to_ds && !from_ds) info->bssid = mac_at(p + 4);
    if (!to_ds && from_ds) info->bssid = mac_at(p + 10);
    if (to_ds && from_ds) header_length = 30;
  } else if (frame_type == 0) {
    info->bssid = mac_at(p + 16);
  }
  static constexpr uint8_t kLlcSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
  size_t s = h + header_length;
  if (data.has(s, 8) && std::memcmp(data.data() + s, kLlcSnap, 6) == 0 &&
      is_ip_ethertype(load_be16(data.data() + s + 6))) {
    decode_ip_at(data, s + 8, info);
  }
}

void decode_radiotap(Slice data, PacketInfo* info) {
  if (data.size() < 4 || data[0] != 0) return;
  size_t length = load_le16(data.data() + 2);
  if (length < 4 || length > data.size()) return;
  decode_80211(data, length, info);
}

}  // namespace

void dissect(Slice data, uint32_t link_type, PacketInfo* info) {
  info->ip.reset();
  info->src_mac.reset();
  info->dst_mac.reset();
  info->bssid.reset();
  info->payload_offset.reset();
  info->ip_end = uint32_t(data.size());
  switch (link_type) {
    case kLinkEthernet:
      decode_ethernet(data, info);
      break;
    case kLinkIeee80211:
      decode_80211(data, 0, info);
      break;
    case kLinkRadiotap:
      decode_radiotap(data, info);
      break;
    default:
      decode_ip_at(data, 0, info);
  }
}

PacketInfo dissect(Slice data, uint32_t link_type) {
  PacketInfo info;
  dissect(data, link_type, &info);
  return info;
}

std::optional<Slice> payload(Slice data, const PacketInfo& info) {
  if (!info.payload_offset) return std::nullopt;
  return data.from(*info.payload_offset);
}

Slice trimmed_payload(Slice data, const PacketInfo& info) {
  if (!info.payload_offset || info.ip_end <= *info.payload_offset) return Slice();
  return data.sub(*info.payload_offset, info.ip_end - *info.payload_offset);
}

}  // namespace flowsieve
