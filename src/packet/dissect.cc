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
  info->transport_offset = uint32_t(base + t);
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

// qos: also step over a QoS data frame's control field (and the HT control
// after it, when the order bit says so), as the full dissection does.
void decode_80211(Slice data, size_t h, PacketInfo* info, bool qos = false) {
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
    if (qos && (p[0] & 0x80)) header_length += (p[1] & 0x80) ? 6 : 2;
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

void decode_radiotap(Slice data, PacketInfo* info, bool qos = false) {
  if (data.size() < 4 || data[0] != 0) return;
  size_t length = load_le16(data.data() + 2);
  if (length < 4 || length > data.size()) return;
  decode_80211(data, length, info, qos);
}

// The full dissection. Its decoders take the offset where a layer starts;
// every loop advances through the packet's bytes or counts against a bound,
// so no field can make one run past them or on for long.

constexpr uint16_t kEtherTypeQinq = 0x88A8;
constexpr uint16_t kEtherTypeQinqOld = 0x9100;
constexpr uint16_t kEtherTypeMpls = 0x8847;
constexpr uint16_t kEtherTypeMplsMulticast = 0x8848;
constexpr uint16_t kEtherTypePppoeSession = 0x8864;
constexpr uint16_t kEtherTypeTransparentBridging = 0x6558;
constexpr uint16_t kEtherTypeErspan2 = 0x88BE;
constexpr uint16_t kEtherTypeErspan3 = 0x22EB;
constexpr uint16_t kEtherTypePpp = 0x880B;
constexpr uint16_t kPppIpv4 = 0x0021;
constexpr uint16_t kPppIpv6 = 0x0057;
constexpr uint16_t kPppMpls = 0x0281;
constexpr uint16_t kPppMplsMulticast = 0x0283;
constexpr uint8_t kProtoIpInIp = 4;
constexpr uint8_t kProtoIpv6InIp = 41;
constexpr uint8_t kProtoGre = 47;
constexpr uint16_t kPortVxlan = 4789;
constexpr uint16_t kPortGeneve = 6081;
constexpr uint16_t kPortGtpU = 2152;
// Tunnels (and pseudowires) inside each other decoded at most; deeper ones
// key by the last.
constexpr int kMaxTunnelDepth = 8;

// Whether the packet's IP layer may carry a tunnel: decided inline, since
// most packets carry none.
inline bool may_carry_tunnel(const PacketInfo& info) {
  if (!info.ip) return false;
  const IpLayer& ip = *info.ip;
  switch (ip.proto) {
    case kProtoIpInIp:
    case kProtoIpv6InIp:
    case kProtoGre:
      return true;
    case kProtoUdp:
      return ip.dst_port == kPortVxlan || ip.dst_port == kPortGeneve || ip.dst_port == kPortGtpU ||
             ip.src_port == kPortGtpU;
    default:
      return false;
  }
}

struct FullDecoder {
  Slice data;
  bool tunnels;

  void ethernet(size_t at, int depth, PacketInfo* info) const {
    if (depth > kMaxTunnelDepth || !data.has(at, kEthernetHeader)) return;
    info->dst_mac = mac_at(data.data() + at);
    info->src_mac = mac_at(data.data() + at + 6);
    ether_type(load_be16(data.data() + at + 12), at + kEthernetHeader, depth, info);
  }

  // The layer that ether type t names, at `at`: through any number of VLAN
  // tags, an MPLS label stack and a PPPoE session header.
  [[gnu::noinline]] void ether_type(uint16_t t, size_t at, int depth, PacketInfo* info) const {
    for (;;) {
      switch (t) {
        case kEtherTypeIpv4:
        case kEtherTypeIpv6:
          ip(at, depth, info);
          return;
        case kEtherTypeVlan:
        case kEtherTypeQinq:
        case kEtherTypeQinqOld:
          if (!data.has(at, 4)) return;
          t = load_be16(data.data() + at + 2);
          at += 4;
          continue;
        case kEtherTypeMpls:
        case kEtherTypeMplsMulticast:
          mpls(at, depth, info);
          return;
        case kEtherTypePppoeSession:
          // Version and type 0x11, code 0, session id, length; then PPP's
          // two-byte protocol.
          if (!data.has(at, 8) || data[at] != 0x11 || data[at + 1] != 0) return;
          ppp_protocol(load_be16(data.data() + at + 6), at + 8, depth, info);
          return;
        default:
          return;
      }
    }
  }

  void mpls(size_t at, int depth, PacketInfo* info) const {
    // Labels of 4 bytes up to the one with the bottom-of-stack bit.
    for (;;) {
      if (!data.has(at, 4)) return;
      bool bottom = data[at + 2] & 1;
      at += 4;
      if (bottom) break;
    }
    if (!data.has(at, 1)) return;
    switch (data[at] >> 4) {
      case 4:
      case 6:
        ip(at, depth, info);
        break;
      case 0:
        // A pseudowire's control word, then the Ethernet frame it carries.
        ethernet(at + 4, depth + 1, info);
        break;
    }
  }

  void ppp_protocol(uint16_t protocol, size_t at, int depth, PacketInfo* info) const {
    switch (protocol) {
      case kPppIpv4:
      case kPppIpv6:
        ip(at, depth, info);
        break;
      case kPppMpls:
      case kPppMplsMulticast:
        mpls(at, depth, info);
        break;
    }
  }

  // A PPP frame: an optional address and control field (0xFF 0x03), then a
  // protocol field of two bytes, or of one when it was compressed (odd).
  void ppp(size_t at, int depth, PacketInfo* info) const {
    if (data.has(at, 2) && data[at] == 0xFF && data[at + 1] == 0x03) at += 2;
    if (!data.has(at, 1)) return;
    if (data[at] & 1) {
      ppp_protocol(data[at], at + 1, depth, info);
    } else if (data.has(at, 2)) {
      ppp_protocol(load_be16(data.data() + at), at + 2, depth, info);
    }
  }

  void ip(size_t at, int depth, PacketInfo* info) const {
    if (at > data.size()) return;
    decode_ip_at(data, at, info);
    if (tunnels && depth < kMaxTunnelDepth && may_carry_tunnel(*info)) tunnel(depth, info);
  }

  // The packet inside a tunnel that info's IP layer carries, if any: when it
  // decodes to an IP layer, its fields replace the outer ones (and the inner
  // frame's MAC addresses those of the outer one, where it has them).
  // Out of line, as the rest of the stacks: the usual packet's path stays
  // small enough to need no stack frame of its own.
  [[gnu::noinline]] void tunnel(int depth, PacketInfo* info) const {
    if (!info->ip || !info->payload_offset) return;
    const IpLayer& outer = *info->ip;
    // Most packets carry no tunnel: that is decided before anything else.
    void (FullDecoder::*inside)(size_t, int, PacketInfo*) const;
    switch (outer.proto) {
      case kProtoIpInIp:
      case kProtoIpv6InIp:
        inside = &FullDecoder::ip;
        break;
      case kProtoGre:
        inside = &FullDecoder::gre;
        break;
      case kProtoUdp:
        if (outer.dst_port == kPortVxlan) {
          inside = &FullDecoder::vxlan;
        } else if (outer.dst_port == kPortGeneve) {
          inside = &FullDecoder::geneve;
        } else if (outer.dst_port == kPortGtpU || outer.src_port == kPortGtpU) {
          inside = &FullDecoder::gtp_u;
        } else {
          return;
        }
        break;
      default:
        return;
    }
    PacketInfo inner;
    inner.ip_end = uint32_t(data.size());
    (this->*inside)(*info->payload_offset, depth + 1, &inner);
    if (!inner.ip) return;
    info->ip = inner.ip;
    info->payload_offset = inner.payload_offset;
    info->ip_end = inner.ip_end;
    info->transport_offset = inner.transport_offset;
    if (inner.src_mac) {
      info->src_mac = inner.src_mac;
      info->dst_mac = inner.dst_mac;
    }
  }

  void vxlan(size_t at, int depth, PacketInfo* info) const {
    // Flags with the valid-identifier bit, then the identifier.
    if (data.has(at, 8) && (data[at] & 0x08)) ethernet(at + 8, depth, info);
  }

  void gre(size_t at, int depth, PacketInfo* info) const {
    if (!data.has(at, 4)) return;
    uint16_t flags = load_be16(data.data() + at);
    uint16_t protocol = load_be16(data.data() + at + 2);
    bool sequence = flags & 0x1000;
    size_t p = at + 4;
    switch (flags & 7) {
      case 0:
        if (flags & 0x4000) return;  // source routing, obsolete
        if (flags & 0x8000) p += 4;  // checksum and reserved
        if (flags & 0x2000) p += 4;  // key
        if (sequence) p += 4;
        break;
      case 1:
        // PPTP's: a key always, a sequence and an acknowledgement number
        // by their bits.
        p += 4;
        if (sequence) p += 4;
        if (flags & 0x0080) p += 4;
        break;
      default:
        return;
    }
    if (p > data.size()) return;
    switch (protocol) {
      case kEtherTypeTransparentBridging:
        ethernet(p, depth, info);
        break;
      case kEtherTypeErspan2:
        // Type I has no header of its own and no sequence number; type II
        // has both.
        ethernet(sequence ? p + 8 : p, depth, info);
        break;
      case kEtherTypeErspan3:
        // 12 bytes, then 8 more of platform-specific data when its bit is set.
        if (!data.has(p, 12)) return;
        ethernet(p + 12 + ((data[p + 11] & 1) ? 8 : 0), depth, info);
        break;
      case kEtherTypePpp:
        ppp(p, depth, info);
        break;
      default:
        ether_type(protocol, p, depth, info);
    }
  }

  void geneve(size_t at, int depth, PacketInfo* info) const {
    if (!data.has(at, 8) || (data[at] >> 6) != 0) return;
    size_t options = size_t(data[at] & 0x3F) * 4;
    uint16_t protocol = load_be16(data.data() + at + 2);
    size_t p = at + 8 + options;
    if (protocol == kEtherTypeTransparentBridging) {
      ethernet(p, depth, info);
    } else {
      ether_type(protocol, p, depth, info);
    }
  }

  void gtp_u(size_t at, int depth, PacketInfo* info) const {
    // Version 1, protocol type GTP, message type G-PDU.
    if (!data.has(at, 8) || (data[at] >> 5) != 1 || !(data[at] & 0x10) || data[at + 1] != 0xFF) return;
    size_t p = at + 8;
    if (data[at] & 0x07) {
      // Sequence number, N-PDU number and next extension type; then each
      // extension: its length in 4-byte units, ..., the next one's type.
      if (!data.has(at, 12)) return;
      uint8_t next = data[at + 11];
      p = at + 12;
      while (next != 0) {
        if (!data.has(p, 1) || data[p] == 0) return;
        size_t length = size_t(data[p]) * 4;
        if (!data.has(p, length)) return;
        next = data[p + length - 1];
        p += length;
      }
    }
    if (!data.has(p, 1)) return;
    uint8_t version = data[p] >> 4;
    if (version == 4 || version == 6) ip(p, depth, info);
  }

  // Loopback headers: the address family as the capturing host wrote it
  // (BSD null, in its byte order) or in network order (OpenBSD loop).
  void loopback(PacketInfo* info) const {
    if (!data.has(0, 4)) return;
    uint32_t family = load_be32(data.data());
    if (family > 0xFFFF) family = load_le32(data.data());
    switch (family) {
      case 2:  // AF_INET
      case 10:  // AF_INET6 on Linux
      case 24:  // on NetBSD and OpenBSD
      case 28:  // on FreeBSD
      case 30:  // on macOS
        ip(4, 0, info);
        break;
    }
  }

  // Linux cooked headers: the protocol, an ether type, follows the
  // link-layer address (v1), or leads (v2).
  void linux_sll(size_t header, uint16_t protocol, PacketInfo* info) const {
    if (!data.has(0, header)) return;
    ether_type(protocol, header, 0, info);
  }

  // NFLOG: family, version, resource id; then attributes of a length and a
  // type in the host's byte order, each padded to 4 bytes; the packet is
  // the payload attribute (9).
  void nflog(PacketInfo* info) const {
    if (!data.has(0, 8)) return;
    bool little = load_le16(data.data() + 4) >= 4 && load_le16(data.data() + 4) <= data.size() - 4;
    for (size_t at = 4; data.has(at, 4);) {
      size_t length = little ? load_le16(data.data() + at) : load_be16(data.data() + at);
      uint16_t type = little ? load_le16(data.data() + at + 2) : load_be16(data.data() + at + 2);
      if (length < 4 || !data.has(at, length)) return;
      if ((type & 0x7FFF) == 9) {
        Slice packet = data.sub(at + 4, length - 4);
        FullDecoder inner{packet, tunnels};
        PacketInfo found;
        found.ip_end = uint32_t(packet.size());
        inner.ip(0, 0, &found);
        if (!found.ip) return;
        // Offsets into the attribute are offsets into the packet's data.
        info->ip = found.ip;
        if (found.payload_offset) info->payload_offset = uint32_t(*found.payload_offset + at + 4);
        info->ip_end = uint32_t(found.ip_end + at + 4);
        if (found.transport_offset) info->transport_offset = uint32_t(found.transport_offset + at + 4);
        return;
      }
      at += (length + 3) & ~size_t(3);
    }
  }
};

// Out of line: inlined, its many decoders would give the usual packet's
// path (in dissect) a stack frame to build.
[[gnu::noinline]] void dissect_full(Slice data, uint32_t link_type, bool tunnels, PacketInfo* info) {
  FullDecoder d{data, tunnels};
  switch (link_type) {
    case kLinkEthernet:
      d.ethernet(0, 0, info);
      break;
    case kLinkIeee80211:
      decode_80211(data, 0, info, /*qos=*/true);
      if (tunnels) d.tunnel(0, info);
      break;
    case kLinkRadiotap:
      decode_radiotap(data, info, /*qos=*/true);
      if (tunnels) d.tunnel(0, info);
      break;
    case kLinkPrism:
      // A header of msglen bytes (in the capturing host's byte order), then
      // the 802.11 frame.
      if (data.has(0, 8)) {
        uint32_t length = load_le32(data.data() + 4);
        if (length > 0xFFFF) length = load_be32(data.data() + 4);
        decode_80211(data, length, info, /*qos=*/true);
        if (tunnels) d.tunnel(0, info);
      }
      break;
    case kLinkPpi:
      // Version, flags, the header's length and the link type after it.
      if (data.has(0, 8) && data[0] == 0) {
        size_t length = load_le16(data.data() + 2);
        uint32_t inner = load_le32(data.data() + 4);
        if (inner == kLinkIeee80211) {
          decode_80211(data, length, info, /*qos=*/true);
          if (tunnels) d.tunnel(0, info);
        } else if (inner == kLinkEthernet) {
          d.ethernet(length, 0, info);
        }
      }
      break;
    case kLinkPktap:
      // Apple's: the header's length and the link type after it.
      if (data.has(0, 8)) {
        size_t length = load_le32(data.data());
        uint32_t inner = load_le32(data.data() + 4);
        if (inner == kLinkEthernet) d.ethernet(length, 0, info);
        if (inner == kLinkRaw || inner == 12) d.ip(length, 0, info);
      }
      break;
    case kLinkIpOverInfiniband:
      // Destination and source addresses of 20 bytes, then the ether type
      // and two reserved bytes.
      if (data.has(0, 44)) d.ether_type(load_be16(data.data() + 40), 44, 0, info);
      break;
    case kLinkFddi:
      // Frame control and two addresses, then LLC/SNAP with the ether type.
      if (data.has(0, 21) && data[13] == 0xAA && data[14] == 0xAA && data[15] == 0x03) {
        d.ether_type(load_be16(data.data() + 19), 21, 0, info);
      }
      break;
    case kLinkRaw:
    case kLinkIpv4:
    case kLinkIpv6:
      d.ip(0, 0, info);
      break;
    case kLinkNull:
    case kLinkLoop:
      d.loopback(info);
      break;
    case kLinkPpp:
      d.ppp(0, 0, info);
      break;
    case kLinkCiscoHdlc:
      if (data.has(0, 4)) d.ether_type(load_be16(data.data() + 2), 4, 0, info);
      break;
    case kLinkLinuxSll:
      if (data.has(0, 16)) d.linux_sll(16, load_be16(data.data() + 14), info);
      break;
    case kLinkLinuxSll2:
      if (data.has(0, 20)) d.linux_sll(20, load_be16(data.data()), info);
      break;
    case kLinkNflog:
      d.nflog(info);
      break;
    default:
      info->link_decoded = false;
  }
}

}  // namespace

void dissect(Slice data, uint32_t link_type, const DissectOptions& options, PacketInfo* info) {
  info->ip.reset();
  info->src_mac.reset();
  info->dst_mac.reset();
  info->bssid.reset();
  info->payload_offset.reset();
  info->ip_end = uint32_t(data.size());
  info->transport_offset = 0;
  info->link_decoded = true;
  if (options.full) {
    // The usual frames (IP, untagged or behind one tag) as the module reads
    // them; the rest through the stacks.
    if (link_type == kLinkEthernet) {
      decode_ethernet(data, info);
      if (info->ip) {
        if (options.tunnels && may_carry_tunnel(*info)) FullDecoder{data, true}.tunnel(0, info);
        return;
      }
    }
    dissect_full(data, link_type, options.tunnels, info);
    return;
  }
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

void dissect(Slice data, uint32_t link_type, PacketInfo* info) { dissect(data, link_type, DissectOptions{}, info); }

PacketInfo dissect(Slice data, uint32_t link_type, const DissectOptions& options) {
  PacketInfo info;
  dissect(data, link_type, options, &info);
  return info;
}

PacketInfo dissect(Slice data, uint32_t link_type) { return dissect(data, link_type, DissectOptions{}); }

std::optional<Slice> payload(Slice data, const PacketInfo& info) {
  if (!info.payload_offset) return std::nullopt;
  return data.from(*info.payload_offset);
}

Slice trimmed_payload(Slice data, const PacketInfo& info) {
  if (!info.payload_offset || info.ip_end <= *info.payload_offset) return Slice();
  return data.sub(*info.payload_offset, info.ip_end - *info.payload_offset);
}

}  // namespace flowsieve
