/*
 * Checks what dissect() finds in a single frame: MAC addresses, BSSID, IP endpoints and the offset
 * where the payload starts. Frames are put together from header helpers, passed through run() with
 * a link type, and compared field by field. Fields that a frame cannot supply have to be absent,
 * not guessed, also when it is cut short or its lengths are wrong. The last test goes on to
 * payload() and trimmed_payload(), which turn the offset back into bytes.
 */
#include <gtest/gtest.h>

#include "packet/packet.h"
#include "test_util.h"

namespace flowsieve {
namespace {

using namespace flowsieve::testing;

// The result holds an offset and not the payload, so payload() and trimmed_payload() have to be
// given the same frame again.
PacketInfo run(const Bytes& frame, uint32_t link_type = kLinkEthernet) {
  return dissect(slice(frame), link_type);
}

TEST(Dissect, EthernetIpv4Tcp) {
  Bytes frame = ether(ipv4("10.0.0.1", "10.0.0.2", 6, tcp(1234, 80, "hello")));
  PacketInfo info = run(frame);
  ASSERT_TRUE(info.ip);
  EXPECT_EQ(ip_text(info.ip->src_addr), "10.0.0.1");
  EXPECT_EQ(ip_text(info.ip->dst_addr), "10.0.0.2");
  EXPECT_EQ(info.ip->src_port, 1234);
  EXPECT_EQ(info.ip->dst_port, 80);
  EXPECT_EQ(info.ip->proto, 6);
  EXPECT_EQ(info.payload_offset, 14u + 20 + 20);
  EXPECT_EQ(payload(slice(frame), info)->as_text(), "hello");
  ASSERT_TRUE(info.src_mac && info.dst_mac);
  EXPECT_EQ(info.src_mac->bytes[0], 0x00);
  EXPECT_EQ(info.dst_mac->bytes[0], 0xff);
  EXPECT_FALSE(info.bssid);
}

struct Shape {
  const char* name;
  Bytes frame;
  uint32_t link_type;
  bool macs, ip;
  // Compared only when ip is true; the zeros in the other rows are placeholders.
  int proto, src_port, dst_port;
  int payload_offset;  // -1: absent
};

TEST(Dissect, OutcomeTable) {
  const Bytes tcp_v4 = ipv4("10.0.0.1", "10.0.0.2", 6, tcp(1, 2));
  // Offsets count from the start of the frame. One VLAN tag adds 4 bytes: 14 + 4 + 20 + 20 = 58; a
  // second tag is not stepped over. TCP cut to 10 bytes still has its ports but not the header
  // length, so no payload offset. An AH length of 4 means (4 + 2) * 4 = 24 bytes. The hop-by-hop
  // length of 10 claims 88 bytes where 8 are left, so the offset stops at the frame's end, 14 + 48
  // = 62.
  const Shape cases[] = {
      {"arp", ether(zeros(28), 0x0806), 1, true, false, 0, 0, 0, -1},
      {"13 bytes", zeros(13), 1, false, false, 0, 0, 0, -1},
      {"vlan tcp", ether(be16(100) + be16(0x0800) + tcp_v4, 0x8100), 1, true, true, 6, 1, 2, 58},
      {"vlan arp", ether(be16(100) + be16(0x0806) + zeros(28), 0x8100), 1, true, false, 0, 0, 0, -1},
      {"double vlan", ether(be16(100) + be16(0x8100) + be16(5) + be16(0x0800) + tcp_v4, 0x8100), 1,
       true, false, 0, 0, 0, -1},
      {"ihl 4", ether(Bytes{0x44} + tcp_v4.substr(1)), 1, true, false, 0, 0, 0, -1},
      {"icmp", ether(ipv4("10.0.0.1", "10.0.0.2", 1, zeros(8))), 1, true, true, 1, 0, 0, -1},
      {"tcp no payload", ether(tcp_v4), 1, true, true, 6, 1, 2, 54},
      {"udp 6 bytes", ether(ipv4("10.0.0.1", "10.0.0.2", 17, zeros(6))).substr(0, 40), 1, true,
       true, 17, 0, 0, 40},
      {"tcp 10 bytes", ether(ipv4("10.0.0.1", "10.0.0.2", 6, tcp(7, 8))).substr(0, 44), 1, true,
       true, 6, 7, 8, -1},
      {"gre", ether(ipv4("10.0.0.1", "10.0.0.2", 47, zeros(8))), 1, true, true, 47, 0, 0, 34},
      {"esp v4", ether(ipv4("10.0.0.1", "10.0.0.2", 50, zeros(8))), 1, true, true, 50, 0, 0, 34},
      {"esp v6", ether(ipv6("::1", "::2", 50, zeros(8)), 0x86DD), 1, true, true, 50, 0, 0, -1},
      {"icmpv6", ether(ipv6("::1", "::2", 58, zeros(8)), 0x86DD), 1, true, true, 58, 0, 0, -1},
      {"v6 hop-by-hop tcp",
       ether(ipv6("::1", "::2", 0, Bytes{6, 0} + zeros(6) + tcp(443, 500)), 0x86DD), 1, true, true,
       6, 443, 500, 14 + 40 + 8 + 20},
      {"v6 AH len 4 udp",
       ether(ipv6("::1", "::2", 51, Bytes{17, 4} + zeros(22) + udp(53, 54)), 0x86DD), 1, true,
       true, 17, 53, 54, 14 + 40 + 24 + 8},
      {"v6 cut in ext header", ether(ipv6("::1", "::2", 0, zeros(1)), 0x86DD), 1, true, false, 0,
       0, 0, -1},
      {"v6 hbh past end", ether(ipv6("::1", "::2", 0, Bytes{6, 10} + zeros(6)), 0x86DD), 1, true,
       true, 6, 0, 0, 14 + 48},
      {"raw ip 101", ipv4("10.0.0.1", "10.0.0.2", 17, udp(5, 6, "x")), 101, false, true, 17, 5,
       6, 28},
      {"raw ip 228", ipv4("10.0.0.1", "10.0.0.2", 17, udp(5, 6, "x")), 228, false, true, 17, 5,
       6, 28},
      {"linux cooked", Bytes{0, 0} + ipv4("10.0.0.1", "10.0.0.2", 6, tcp(1, 2)), 113, false,
       false, 0, 0, 0, -1},
      {"radiotap version 1", Bytes{1, 0, 8, 0} + zeros(40), 127, false, false, 0, 0, 0, -1},
      {"version 5", Bytes{0x50} + zeros(40), 101, false, false, 0, 0, 0, -1},
  };
  for (const Shape& c : cases) {
    SCOPED_TRACE(c.name);
    PacketInfo info = run(c.frame, c.link_type);
    EXPECT_EQ(bool(info.src_mac), c.macs);
    EXPECT_EQ(bool(info.dst_mac), c.macs);
    ASSERT_EQ(bool(info.ip), c.ip);
    if (c.ip) {
      EXPECT_EQ(info.ip->proto, c.proto);
      EXPECT_EQ(info.ip->src_port, c.src_port);
      EXPECT_EQ(info.ip->dst_port, c.dst_port);
    }
    if (c.payload_offset < 0) {
      EXPECT_FALSE(info.payload_offset);
    } else {
      ASSERT_TRUE(info.payload_offset);
      EXPECT_EQ(*info.payload_offset, uint32_t(c.payload_offset));
      // Equality is allowed: "tcp no payload" has offset 54 in a 54-byte frame, which is an empty
      // payload and not an absent one.
      EXPECT_LE(*info.payload_offset, c.frame.size());
    }
  }
}

TEST(Dissect, Ipv6ExtensionChainStopsAfterEight) {
  // Eight destination-options headers, then ESP: after eight stepped-over
  // headers ESP is no longer singled out and gets a payload offset.
  Bytes chain;
  // The first byte of an extension header names the next header and a length byte of 0 means 8
  // bytes. Seven of these and the one naming 50 make 8 * 8 = 64 bytes after the 40-byte IPv6
  // header.
  for (int i = 0; i < 7; ++i) chain += Bytes{60, 0} + zeros(6);
  chain += Bytes{50, 0} + zeros(6);
  PacketInfo info = run(ipv6("::1", "::2", 60, chain + zeros(8)), 101);
  ASSERT_TRUE(info.ip);
  EXPECT_EQ(info.ip->proto, 50);
  EXPECT_EQ(info.payload_offset, 40u + 64);

  // A ninth extension header is not stepped over either.
  Bytes nine;
  for (int i = 0; i < 8; ++i) nine += Bytes{60, 0} + zeros(6);
  info = run(ipv6("::1", "::2", 60, nine + zeros(8)), 101);
  // The protocol reported is that of the ninth header itself, and the payload starts where that
  // header does.
  EXPECT_EQ(info.ip->proto, 60);
  EXPECT_EQ(info.payload_offset, 40u + 64);
}

// Builds a 24-byte header. The frame type sits in bits 2 and 3 of the first byte, so type 2 (data)
// gives 0x08. The addresses start with 1, 2 and 3, which lets a test tell from one byte which was
// picked.
Bytes wifi_header(uint8_t type_bits, uint8_t flags) {
  return Bytes{char(type_bits << 2), char(flags), 0, 0} + mac({1, 1, 1, 1, 1, 1}) +
         mac({2, 2, 2, 2, 2, 2}) + mac({3, 3, 3, 3, 3, 3}) + zeros(2);
}

TEST(Dissect, Ieee80211BssidByDirection) {
  struct Case {
    uint8_t type, flags;
    int bssid;  // which address (1..3), 0: absent
  };
  const Case cases[] = {{2, 0, 3}, {2, 1, 1}, {2, 2, 2}, {2, 3, 0}, {0, 3, 3}, {1, 0, 0}, {3, 2, 0}};
  for (const Case& c : cases) {
    // Six more bytes make 30, the header size when both direction bits are set, so a missing BSSID
    // is not caused by a short frame.
    PacketInfo info = run(wifi_header(c.type, c.flags) + zeros(6), kLinkIeee80211);
    ASSERT_TRUE(info.src_mac && info.dst_mac);
    EXPECT_EQ(info.dst_mac->bytes[0], 1);
    EXPECT_EQ(info.src_mac->bytes[0], 2);
    EXPECT_EQ(bool(info.bssid), c.bssid != 0);
    if (c.bssid) EXPECT_EQ(info.bssid->bytes[0], c.bssid);
  }
}

TEST(Dissect, Ieee80211LlcSnapIpAndRadiotap) {
  const Bytes snap = Bytes{char(0xAA), char(0xAA), 3, 0, 0, 0} + be16(0x0800);
  const Bytes packet = ipv4("10.0.0.1", "10.0.0.2", 17, udp(1, 2, "abc"));
  Bytes frame = wifi_header(2, 0) + snap + packet;
  PacketInfo info = run(frame, kLinkIeee80211);
  ASSERT_TRUE(info.ip);
  EXPECT_EQ(info.payload_offset, 24u + 8 + 28);

  // Both direction bits: a 30-byte header, so the SNAP header is read at 30.
  Bytes wds = wifi_header(2, 3) + zeros(6) + snap + packet;
  info = run(wds, kLinkIeee80211);
  ASSERT_TRUE(info.ip);
  EXPECT_FALSE(info.bssid);

  // A QoS data frame shifts the SNAP header: MAC fields only.
  info = run(Bytes{char(0x88), 0} + wifi_header(2, 0).substr(2) + zeros(2) + snap + packet,
             kLinkIeee80211);
  EXPECT_TRUE(info.bssid);
  EXPECT_FALSE(info.ip);

  Bytes radiotap = Bytes{0, 0} + le16(12) + zeros(8) + frame;
  info = run(radiotap, kLinkRadiotap);
  ASSERT_TRUE(info.ip);
  // The offset counts from the start of the radiotap header, not from the 802.11 frame inside.
  EXPECT_EQ(info.payload_offset, 12u + 24 + 8 + 28);
  EXPECT_FALSE(run(Bytes{0, 0} + le16(200) + frame, kLinkRadiotap).src_mac);  // length past end
}

TEST(Dissect, TrimmedPayloadEndsWithTheIpPacket) {
  // A short TCP segment padded to the Ethernet minimum: the padding is not payload.
  Bytes padded = ether(ipv4("10.0.0.1", "10.0.0.2", 6, tcp(1, 2, "ab"))) + Bytes(4, 'P');
  // The IP packet is 20 + 20 + 2 = 42 bytes and ends at 14 + 42 = 56, two bytes past the payload
  // offset of 54; the frame runs on to 60.
  PacketInfo info = run(padded);
  EXPECT_EQ(payload(slice(padded), info)->as_text(), "abPPPP");
  EXPECT_EQ(trimmed_payload(slice(padded), info).as_text(), "ab");

  // A total length shorter than the headers leaves an empty payload; one
  // below the IPv4 header length is ignored.
  Bytes short_total = ether(ipv4("10.0.0.1", "10.0.0.2", 6, tcp(1, 2, "ab"), 30));
  // The packet would end at 14 + 30 = 44, before the payload starts at 54. The size has to stop at
  // 0 and not wrap around.
  EXPECT_EQ(trimmed_payload(slice(short_total), run(short_total)).size(), 0u);
  Bytes bogus_total = ether(ipv4("10.0.0.1", "10.0.0.2", 6, tcp(1, 2, "ab"), 10));
  EXPECT_EQ(trimmed_payload(slice(bogus_total), run(bogus_total)).as_text(), "ab");

  // IPv6: a payload length of 0 (segmentation offload) is ignored.
  Bytes v6 = ether(ipv6("::1", "::2", 17, udp(1, 2, "xyz")) + "FCS!", 0x86DD);
  EXPECT_EQ(trimmed_payload(slice(v6), run(v6)).as_text(), "xyz");
  Bytes offload = ether(ipv6("::1", "::2", 17, udp(1, 2, "xyz"), 0) + "FCS!", 0x86DD);
  EXPECT_EQ(trimmed_payload(slice(offload), run(offload)).as_text(), "xyzFCS!");

  // No payload offset, no payload.
  Bytes icmp = ether(ipv4("10.0.0.1", "10.0.0.2", 1, zeros(8)));
  EXPECT_EQ(trimmed_payload(slice(icmp), run(icmp)).size(), 0u);
}

}  // namespace
}  // namespace flowsieve
