// Capture input, dissection, key derivation and filters, fed arbitrary bytes
// as a capture file. The bytes alone decide the format (pcap, pcapng or
// neither), as they do for a real input.
//
// Every packet the reader yields is dissected again from an exact-size heap
// copy under each decoded link type, in the module's dissection and the
// full one, so that AddressSanitizer sees any read past its end; its keys are derived under all seven strategies and checked
// for the properties every key has; and filters built from the packet's own
// addresses and ports must let it through.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "flow/filter.h"
#include "flow/strategy.h"
#include "packet/ip_address.h"
#include "packet/packet.h"
#include "parser/reader.h"
#include "util/coding.h"

using namespace flowsieve;

namespace {

constexpr SplitStrategy kStrategies[] = {
    SplitStrategy::kSession, SplitStrategy::kFlow, SplitStrategy::kHost,    SplitStrategy::kHostPair,
    SplitStrategy::kMac,     SplitStrategy::kBssid, SplitStrategy::kNoSplit,
};

// Link types with a decoder of their own, and two that fall back to raw IP.
constexpr uint32_t kLinkTypes[] = {kLinkEthernet, kLinkIeee80211, kLinkRadiotap, 101, 113};
// Those the full dissection reads, and one it does not.
constexpr uint32_t kFullLinkTypes[] = {kLinkNull,      kLinkEthernet, kLinkPpp,       kLinkRaw,
                                       kLinkCiscoHdlc, kLinkIeee80211, kLinkLoop,     kLinkLinuxSll,
                                       kLinkRadiotap,  kLinkNflog,    kLinkIpv4,      kLinkIpv6,
                                       kLinkLinuxSll2, kLinkFddi,     kLinkPrism,     kLinkPpi,
                                       kLinkPktap,    kLinkIpOverInfiniband, 230};

bool inside(Slice inner, Slice outer) {
  if (inner.empty()) return true;
  return inner.data() >= outer.data() && inner.data() <= outer.data() + outer.size() &&
         inner.size() <= size_t(outer.data() + outer.size() - inner.data());
}

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == ':';
}

void check_info(Slice data, const PacketInfo& info) {
  if (info.payload_offset) FUZZ_CHECK(*info.payload_offset <= data.size());
  FUZZ_CHECK(info.ip_end <= data.size());
  if (std::optional<Slice> p = payload(data, info)) {
    FUZZ_CHECK(inside(*p, data));
    FUZZ_CHECK(p->data() + p->size() == data.data() + data.size());
  } else {
    FUZZ_CHECK(!info.payload_offset);
  }
  Slice t = trimmed_payload(data, info);
  FUZZ_CHECK(inside(t, data));
  if (!t.empty()) FUZZ_CHECK(t.data() == data.data() + *info.payload_offset);
}

bool same_info(const PacketInfo& a, const PacketInfo& b) {
  auto same_ip = [](const std::optional<IpLayer>& x, const std::optional<IpLayer>& y) {
    if (x.has_value() != y.has_value()) return false;
    if (!x) return true;
    return x->src_addr == y->src_addr && x->dst_addr == y->dst_addr &&
           x->src_port == y->src_port && x->dst_port == y->dst_port && x->proto == y->proto;
  };
  return same_ip(a.ip, b.ip) && a.src_mac == b.src_mac && a.dst_mac == b.dst_mac &&
         a.bssid == b.bssid && a.payload_offset == b.payload_offset && a.ip_end == b.ip_end;
}

std::vector<std::string> check_keys(SplitStrategy strategy, const PacketInfo& info) {
  FlowKeys keys;
  flow_keys(strategy, info, &keys);
  FUZZ_CHECK(keys.count == 1 || keys.count == 2);
  if (keys.count == 2) {
    FUZZ_CHECK(strategy == SplitStrategy::kHost || strategy == SplitStrategy::kMac);
    FUZZ_CHECK(!(keys.keys[0] == keys.keys[1]));
  }
  std::vector<std::string> texts;
  for (const FlowKey& key : keys) {
    std::string text = key_text(key);
    FUZZ_CHECK(!text.empty());
    for (char c : text) FUZZ_CHECK(key_char(c));
    texts.push_back(std::move(text));
  }
  // Two keys are equal exactly when their texts are.
  if (keys.count == 2) FUZZ_CHECK(texts[0] != texts[1]);
  // Pure: the same packet gets the same keys again.
  FlowKeys again;
  flow_keys(strategy, info, &again);
  FUZZ_CHECK(again.count == keys.count);
  for (uint8_t i = 0; i < keys.count; ++i) FUZZ_CHECK(again.keys[i] == keys.keys[i]);
  return texts;
}

void check_address_text(const IpAddress& a) {
  std::string text = ip_text(a);
  std::optional<IpAddress> back = parse_ip_address(text);
  FUZZ_CHECK(back && *back == a);
}

void check_packet(const PacketView& packet, const PacketFilter& fixed_filter, uint32_t pcap_link) {
  Slice data = packet.data;
  const PacketInfo info = dissect(data, packet.link_type);
  check_info(data, info);

  // Dissection again over a copy that ends exactly where the packet does.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size() ? data.size() : 1]);
  if (!data.empty()) std::memcpy(copy.get(), data.data(), data.size());
  Slice tight(copy.get(), data.size());
  for (uint32_t link : kLinkTypes) check_info(tight, dissect(tight, link));
  for (uint32_t link : kFullLinkTypes) {
    for (bool tunnels : {true, false}) {
      PacketInfo full = dissect(tight, link, DissectOptions{.full = true, .tunnels = tunnels});
      check_info(tight, full);
      for (SplitStrategy strategy : kStrategies) check_keys(strategy, full);
    }
  }
  if (pcap_link != UINT32_MAX) {
    // Classic pcap: one link type for every packet, and dissection is pure.
    FUZZ_CHECK(same_info(dissect(tight, pcap_link), info));
  }

  std::vector<std::string> texts[std::size(kStrategies)];
  for (size_t i = 0; i < std::size(kStrategies); ++i) texts[i] = check_keys(kStrategies[i], info);
  (void)fixed_filter.matches(info);

  if (info.ip) {
    const IpLayer& ip = *info.ip;
    check_address_text(ip.src_addr);
    check_address_text(ip.dst_addr);
    // Under host, the keys are the address texts, source first.
    FUZZ_CHECK(texts[2][0] == ip_text(ip.src_addr));
    // Both directions of a conversation share the session and hostpair keys.
    PacketInfo reverse = info;
    std::swap(reverse.ip->src_addr, reverse.ip->dst_addr);
    std::swap(reverse.ip->src_port, reverse.ip->dst_port);
    FUZZ_CHECK(check_keys(SplitStrategy::kSession, reverse) == texts[0]);
    FUZZ_CHECK(check_keys(SplitStrategy::kHostPair, reverse) == texts[3]);
    // A filter on the packet's own address or port lets it through.
    FUZZ_CHECK(PacketFilter({ip_text(ip.src_addr)}, {}).matches(info));
    FUZZ_CHECK(PacketFilter({"not an address", ip_text(ip.dst_addr)}, {ip.dst_port}).matches(info));
    FUZZ_CHECK(PacketFilter({}, {ip.src_port}).matches(info));
    uint16_t other_port = uint16_t(ip.src_port + 1);
    if (other_port == ip.dst_port) ++other_port;
    if (other_port == ip.src_port) ++other_port;
    FUZZ_CHECK(!PacketFilter({}, {other_port}).matches(info));
  } else {
    FUZZ_CHECK(texts[0][0] == "no_session" && texts[1][0] == "no_flow" &&
               texts[2][0] == "no_host" && texts[3][0] == "no_hostpair");
    FUZZ_CHECK(!PacketFilter({"10.0.0.1"}, {}).matches(info));
    FUZZ_CHECK(!PacketFilter({}, {0}).matches(info));
  }
  FUZZ_CHECK(texts[6].size() == 1 && texts[6][0] == "all");
  // Entries that do not parse impose no condition.
  FUZZ_CHECK(PacketFilter({"", " 10.0.0.1", "10.0.0.0/8", "010.0.0.1", "example.com"}, {})
                 .matches(info));
}

// A classic pcap file read record by record, straight from its layout.
struct PlainRecord {
  uint32_t ts_sec, ts_usec, orig_len;
  size_t offset, length;
};
struct PlainPcap {
  std::vector<PlainRecord> records;
  std::string error;  // the message the reading ends with, or empty
};

PlainPcap plain_pcap(const uint8_t* data, size_t size) {
  PlainPcap out;
  if (size < 24) {
    out.error = "Invalid PCAP format: file too small for global header";
    return out;
  }
  const bool big = data[0] == 0xa1;
  const bool nanos = data[1] == 0x3c || data[2] == 0x3c;
  auto u32 = [&](size_t at) {
    return big ? uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3]
               : uint32_t(data[at + 3]) << 24 | uint32_t(data[at + 2]) << 16 | uint32_t(data[at + 1]) << 8 | data[at];
  };
  size_t pos = 24;
  while (size - pos >= 16) {
    uint32_t sec = u32(pos), fraction = u32(pos + 4), incl = u32(pos + 8), orig = u32(pos + 12);
    pos += 16;
    if (incl > size - pos) {
      out.error = "Invalid PCAP format: packet incl_len " + std::to_string(incl) +
                  " exceeds remaining data at offset " + std::to_string(pos);
      return out;
    }
    out.records.push_back({sec, nanos ? fraction / 1000 : fraction, orig, pos, incl});
    pos += incl;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const PacketFilter fixed_filter({"10.0.0.1", "2001:db8::1", "::ffff:192.168.1.10", "bogus"},
                                         {53, 80, 0, 443});
  std::shared_ptr<const InputBuffer> input =
      InputBuffer::from_bytes(std::string(reinterpret_cast<const char*>(data), size));
  Slice all = input->bytes();
  Result<std::unique_ptr<CaptureReader>> reader = open_reader(input);
  const bool classic = size >= 4 && (std::memcmp(data, "\xd4\xc3\xb2\xa1", 4) == 0 ||
                                     std::memcmp(data, "\xa1\xb2\xc3\xd4", 4) == 0 ||
                                     std::memcmp(data, "\x4d\x3c\xb2\xa1", 4) == 0 ||
                                     std::memcmp(data, "\xa1\xb2\x3c\x4d", 4) == 0);
  if (!reader) {
    FUZZ_CHECK(!reader.error().message.empty());
    if (classic) FUZZ_CHECK(reader.error().message == plain_pcap(data, size).error);
    if (size < 4 || (!classic && std::memcmp(data, "\x0a\x0d\x0d\x0a", 4) != 0)) {
      FUZZ_CHECK(reader.error().message == "Unsupported file format (unknown magic number)");
    }
    return 0;
  }
  CaptureReader& r = **reader;
  const uint32_t pcap_link = classic ? r.link_type() : UINT32_MAX;
  PlainPcap plain;
  if (classic) {
    plain = plain_pcap(data, size);
    uint32_t stored = load_le32(data + 20);
    FUZZ_CHECK(pcap_link == (data[0] == 0xa1 ? __builtin_bswap32(stored) : stored));
  }
  size_t count = 0;
  uint64_t last_position = r.position();
  while (true) {
    PacketView packet;
    Result<bool> more = r.next_packet(&packet);
    if (!more) {
      FUZZ_CHECK(!more.error().message.empty());
      if (classic) FUZZ_CHECK(more.error().message == plain.error && count == plain.records.size());
      break;
    }
    if (!*more) {
      if (classic) FUZZ_CHECK(plain.error.empty() && count == plain.records.size());
      break;
    }
    if (classic) {
      FUZZ_CHECK(count < plain.records.size());
      const PlainRecord& p = plain.records[count];
      FUZZ_CHECK(packet.ts_sec == p.ts_sec && packet.ts_usec == p.ts_usec && packet.orig_len == p.orig_len);
      FUZZ_CHECK(packet.data.data() == all.data() + p.offset && packet.data.size() == p.length);
    }
    ++count;
    // Every packet moves the reader forward, so the packets are bounded by
    // the input size.
    FUZZ_CHECK(r.position() > last_position);
    last_position = r.position();
    FUZZ_CHECK(inside(packet.data, all));
    check_packet(packet, fixed_filter, pcap_link);
  }
  return 0;
}
