// What dissection finds in one captured packet, and the dissector itself.
#pragma once

#include <cstdint>
#include <optional>

#include "packet/ip_address.h"
#include "util/behaviour.h"
#include "util/slice.h"

namespace flowsieve {

// Link-layer type numbers that dissection decodes specially.
constexpr uint32_t kLinkNull = 0;
constexpr uint32_t kLinkEthernet = 1;
constexpr uint32_t kLinkFddi = 10;
constexpr uint32_t kLinkPpp = 9;
constexpr uint32_t kLinkRaw = 101;
constexpr uint32_t kLinkCiscoHdlc = 104;
constexpr uint32_t kLinkIeee80211 = 105;
constexpr uint32_t kLinkLoop = 108;
constexpr uint32_t kLinkLinuxSll = 113;
constexpr uint32_t kLinkPrism = 119;
constexpr uint32_t kLinkRadiotap = 127;
constexpr uint32_t kLinkPpi = 192;
constexpr uint32_t kLinkNflog = 239;
constexpr uint32_t kLinkIpv4 = 228;
constexpr uint32_t kLinkIpv6 = 229;
constexpr uint32_t kLinkIpOverInfiniband = 242;
constexpr uint32_t kLinkPktap = 258;
constexpr uint32_t kLinkLinuxSll2 = 276;

// What dissection decodes. The module's: Ethernet with one VLAN tag,
// 802.11 and radiotap, and IP at the start of any other link type. The
// full behaviour's (Behaviour::kFull): also Linux cooked (v1, v2), BSD and
// OpenBSD loopback, PPP, PPPoE, NFLOG, raw IP, Cisco HDLC, FDDI, IP over
// InfiniBand, Apple's PKTAP, 802.11 behind Prism and PPI headers and with
// QoS control fields; any number of
// VLAN tags and MPLS labels; other link types not at all (the packet is
// counted as not decoded); and, with tunnels, the packet inside GRE
// (ERSPAN, PPTP), VXLAN, Geneve, GTP-U and IP in IP, whose innermost IP
// header and transport ports are then the packet's.
struct DissectOptions {
  bool full = false;
  bool tunnels = true;  // full only; false keys by the outer header

  static DissectOptions of(Behaviour behaviour, bool outer_tunnels) {
    return {.full = behaviour == Behaviour::kFull, .tunnels = !outer_tunnels};
  }
};

// One captured packet as a reader gives it, where its bytes lie in the
// input, and what the writers need of it.
struct PacketView {
  Slice data;
  uint32_t ts_sec = 0;
  uint32_t ts_usec = 0;
  uint32_t orig_len = 0;
  uint32_t link_type = 0;  // of the packet's interface (pcapng has one per interface)
  // The application payload without link-layer trailers (trimmed_payload),
  // where it lies in data; set only for a consumer that asks for it
  // (KeyedStream::keep_payloads). Kept as offsets, so that the packet fits
  // a cache line with what the stream adds to it.
  uint32_t payload_begin = 0;
  uint32_t payload_size = 0;
  // The input's interface (pcapng's, numbered on across its sections; 0
  // for pcap), and the nanoseconds past ts_usec (0-999): for outputs that
  // keep them.
  uint16_t interface = 0;
  uint16_t ts_nsec = 0;

  Slice payload() const { return data.sub(payload_begin, payload_size); }
  // REQUIRES: payload lies in data, or is empty.
  void set_payload(Slice payload) {
    payload_begin = payload.empty() ? 0 : uint32_t(payload.data() - data.data());
    payload_size = uint32_t(payload.size());
  }

  // The packet's output record where it lies in the input: the header_size
  // bytes of its record header before data. REQUIRES: the reader's
  // records_in_output_form(), whose records have headers of that size.
  Slice input_record(size_t header_size) const {
    return Slice(data.data() - header_size, header_size + data.size());
  }
};

struct IpLayer {
  IpAddress src_addr;
  IpAddress dst_addr;
  uint16_t src_port = 0;  // 0 when the packet carries no decodable ports
  uint16_t dst_port = 0;
  uint8_t proto = 0;  // IPv6: the next header reached after extension headers
};

struct PacketInfo {
  std::optional<IpLayer> ip;
  std::optional<MacAddress> src_mac;
  std::optional<MacAddress> dst_mac;
  std::optional<MacAddress> bssid;
  // Where the application payload begins in the packet's data; never past
  // its end.
  std::optional<uint32_t> payload_offset;
  // Where the IP packet ends by its own length field, or the captured length
  // when there is no usable field. Link-layer trailers (Ethernet padding, an
  // 802.11 FCS) lie past it; only the application-payload output uses it.
  uint32_t ip_end = 0;
  // Where the TCP or UDP header begins, when payload_offset lies after one.
  uint32_t transport_offset = 0;
  // False when the full dissection does not read the packet's link type.
  bool link_decoded = true;
};

// Decodes the link, network and transport headers of one packet. Never fails
// and never reads outside data: malformed frames just yield fewer fields.
PacketInfo dissect(Slice data, uint32_t link_type);

// The same, filling *info in place (every field is set): the form for the
// per-packet path.
void dissect(Slice data, uint32_t link_type, PacketInfo* info);
void dissect(Slice data, uint32_t link_type, const DissectOptions& options, PacketInfo* info);
PacketInfo dissect(Slice data, uint32_t link_type, const DissectOptions& options);

// The application payload of a dissected packet: data from payload_offset to
// the end, or nothing when there is no payload offset.
std::optional<Slice> payload(Slice data, const PacketInfo& info);

// The payload without link-layer trailers: it ends where the IP packet ends
// (or at the end of the captured bytes, whichever comes first).
Slice trimmed_payload(Slice data, const PacketInfo& info);

}  // namespace flowsieve
