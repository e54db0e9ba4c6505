// Synthetic capture generator for the benchmarks: the hot loop behind
// bench/gencap.py, which parses the options and builds this program.
//
// Usage: gencap OUT SIZE_BYTES SESSIONS CONCURRENT pcap|pcapng imix|small|large SEED
//
// The output depends only on the arguments. Every session gets its two
// directions' header templates once, when it starts; a packet is the template
// plus a slice of a shared random payload pool, with only lengths, sequence
// numbers, identifiers, flags and the IPv4 header checksum patched in. At most
// CONCURRENT sessions are active; each packet goes to a randomly chosen active
// session and a finished session is replaced by a new one, until the classic
// pcap of the packets so far holds SIZE_BYTES. The packets and their
// timestamps do not depend on the format: the pcapng file of the same
// arguments holds the same packets (timestamps to the nanosecond instead of
// the microsecond) and is larger. Prints one line of key=value pairs.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// xoshiro256** seeded through splitmix64: fast and the same everywhere.
struct Rng {
  uint64_t s[4];
  explicit Rng(uint64_t seed) {
    for (auto& w : s) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      w = z ^ (z >> 31);
    }
  }
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
  // Uniform in [0, n) (n small; the bias is irrelevant here).
  uint32_t below(uint32_t n) { return uint32_t(((next() >> 32) * n) >> 32); }
  // Uniform in (0, 1].
  double unit() { return double((next() >> 11) + 1) * (1.0 / 9007199254740992.0); }
};

enum Profile { kImix, kSmall, kLarge };
enum Proto : uint8_t { kTcp = 6, kUdp = 17, kIcmp = 1, kIcmp6 = 58 };

void put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
void le16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

constexpr size_t kPoolBytes = 1 << 20;   // shared payload bytes
constexpr size_t kMaxFrame = 1518;       // 1500 + room for a VLAN tag
constexpr size_t kMaxHeader = 14 + 4 + 40 + 20;

struct Session {
  uint64_t index = 0;
  uint8_t proto = kTcp;
  bool ipv6 = false;
  uint32_t length = 0;     // packets planned
  uint32_t sent = 0;
  uint32_t seq[2] = {0, 0};
  uint16_t ip_id[2] = {0, 0};
  uint32_t pool_off[2] = {0, 0};
  uint16_t l3 = 0, l4 = 0, hlen = 0;  // offsets of the IP and L4 headers, header length
  uint8_t hdr[2][kMaxHeader];         // per direction: 0 client to server, 1 back
};

const uint16_t kTcpPorts[] = {80, 443, 443, 443, 22, 25, 993, 8080, 3306, 5432, 6379, 8443};
const uint16_t kUdpPorts[] = {53, 53, 123, 443, 443, 500, 4500, 5353, 1194, 3478};

class Generator {
 public:
  Generator(Profile profile, uint64_t seed, uint64_t size, uint64_t sessions)
      : profile_(profile), rng_(seed), pool_(kPoolBytes + 4096 + kMaxFrame) {
    for (auto& b : pool_) b = uint8_t(rng_.next() >> 56);
    // Sized by the classic pcap records in either format, so that pcapng
    // output holds the same sessions and packets as pcap output.
    double mean_frame = profile == kImix ? 327 : profile == kSmall ? 83 : 870;  // measured
    double record = mean_frame + 16;
    mean_length_ = std::max(2.0, double(size) / record / double(sessions ? sessions : 1));
  }

  void start(Session& s) {
    s.index = started_++;
    s.sent = 0;
    Rng& r = rng_;
    uint32_t pick = r.below(100);
    if (profile_ == kLarge) {
      s.proto = pick < 85 ? kTcp : kUdp;
    } else if (profile_ == kSmall) {
      s.proto = pick < 35 ? kTcp : pick < 95 ? kUdp : kIcmp;
    } else {
      s.proto = pick < 70 ? kTcp : pick < 95 ? kUdp : kIcmp;
    }
    s.ipv6 = r.below(100) < 25;
    if (s.ipv6 && s.proto == kIcmp) s.proto = kIcmp6;
    bool vlan = r.below(100) < 10;
    ++(s.proto == kTcp ? mix_.tcp : s.proto == kUdp ? mix_.udp : mix_.icmp);
    if (s.ipv6) ++mix_.ipv6;
    if (vlan) ++mix_.vlan;

    // Packets planned: exponential around the mean (so a few long sessions),
    // near the mean for the few bulk flows of the large profile.
    double len = profile_ == kLarge ? mean_length_ * (0.5 + r.unit())
                                    : 2.0 + (mean_length_ - 2.0) * -std::log(r.unit());
    s.length = uint32_t(std::min(len, 4.0e9));
    if (s.length < 2) s.length = 2;

    // Endpoints. The client address is unique per session (an odd multiplier
    // permutes the index), so every session has a key of its own.
    uint32_t client4 = (10u << 24) | uint32_t((s.index * 2654435761ULL) & 0xffffff);
    uint32_t server4 = (172u << 24) | (16u << 16) | r.below(4096);
    uint16_t cport = 0, sport = 0;
    if (s.proto == kTcp) {
      cport = uint16_t(1024 + r.below(64000));
      sport = kTcpPorts[r.below(sizeof kTcpPorts / sizeof kTcpPorts[0])];
    } else if (s.proto == kUdp) {
      cport = uint16_t(1024 + r.below(64000));
      sport = kUdpPorts[r.below(sizeof kUdpPorts / sizeof kUdpPorts[0])];
    }
    uint16_t vid = uint16_t(1 + r.below(4000));
    uint32_t server_id = r.below(4096);
    s.seq[0] = uint32_t(r.next());
    s.seq[1] = uint32_t(r.next());
    s.ip_id[0] = uint16_t(r.next());
    s.ip_id[1] = uint16_t(r.next());
    s.pool_off[0] = r.below(kPoolBytes);
    s.pool_off[1] = r.below(kPoolBytes);
    uint32_t flow_label = r.below(1 << 20);

    for (int d = 0; d < 2; ++d) {
      uint8_t* h = s.hdr[d];
      std::memset(h, 0, kMaxHeader);
      // MACs: 02:00:<client id> and 02:01:<server id>.
      uint8_t client_mac[6] = {2, 0, uint8_t(s.index >> 24), uint8_t(s.index >> 16),
                               uint8_t(s.index >> 8), uint8_t(s.index)};
      uint8_t server_mac[6] = {2, 1, 0, 0, uint8_t(server_id >> 8), uint8_t(server_id)};
      std::memcpy(h, d == 0 ? server_mac : client_mac, 6);
      std::memcpy(h + 6, d == 0 ? client_mac : server_mac, 6);
      size_t o = 12;
      if (vlan) {
        put16(h + o, 0x8100);
        put16(h + o + 2, vid);
        o += 4;
      }
      put16(h + o, s.ipv6 ? 0x86dd : 0x0800);
      o += 2;
      s.l3 = uint16_t(o);
      if (s.ipv6) {
        put32(h + o, 0x60000000u | flow_label);
        h[o + 6] = s.proto;
        h[o + 7] = 64;
        uint8_t* src = h + o + 8;
        uint8_t* dst = h + o + 24;
        uint8_t client[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1};
        uint8_t server[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff};
        for (int i = 0; i < 8; ++i) client[8 + i] = uint8_t(s.index >> (56 - 8 * i));
        server[14] = uint8_t(server4 >> 8);
        server[15] = uint8_t(server4);
        std::memcpy(d == 0 ? src : dst, client, 16);
        std::memcpy(d == 0 ? dst : src, server, 16);
        o += 40;
      } else {
        h[o] = 0x45;
        put16(h + o + 6, 0x4000);  // don't fragment
        h[o + 8] = 64;
        h[o + 9] = s.proto;
        put32(h + o + 12, d == 0 ? client4 : server4);
        put32(h + o + 16, d == 0 ? server4 : client4);
        o += 20;
      }
      s.l4 = uint16_t(o);
      uint16_t src_port = d == 0 ? cport : sport;
      uint16_t dst_port = d == 0 ? sport : cport;
      if (s.proto == kTcp) {
        put16(h + o, src_port);
        put16(h + o + 2, dst_port);
        h[o + 12] = 5 << 4;
        put16(h + o + 14, 65535);
        o += 20;
      } else if (s.proto == kUdp) {
        put16(h + o, src_port);
        put16(h + o + 2, dst_port);
        o += 8;
      } else {
        h[o] = s.proto == kIcmp6 ? (d == 0 ? 128 : 129) : (d == 0 ? 8 : 0);
        put16(h + o + 4, uint16_t(s.index));
        o += 8;
      }
      s.hlen = uint16_t(o);
    }
  }

  // Frame length on the wire for the next packet of s (headers included).
  size_t frame_length(const Session& s, int dir) {
    switch (profile_) {
      case kImix: {
        uint32_t r = rng_.below(12);
        return r < 7 ? 64 : r < 11 ? 576 : 1500;
      }
      case kSmall:
        return 60 + rng_.below(69);
      case kLarge:
        return s.proto == kTcp && dir == 0 ? 0 : 1500;  // bulk data one way, acks back
    }
    return 64;
  }

  // Writes the next frame of s at out; returns its length.
  size_t emit(Session& s, uint8_t* out) {
    int dir = int(s.sent & 1);
    uint32_t j = s.sent++;
    const uint8_t* h = s.hdr[dir];
    size_t hlen = s.hlen;
    size_t wanted = frame_length(s, dir);
    uint8_t flags = 0x18;  // PSH|ACK
    if (s.proto == kTcp) {
      if (j == 0) flags = 0x02;                       // SYN
      else if (j == 1) flags = 0x12;                  // SYN|ACK
      else if (j + 2 >= s.length) flags = 0x11;       // FIN|ACK
      if (flags != 0x18) wanted = 0;                  // control segments carry no data
    }
    size_t payload = wanted > hlen ? wanted - hlen : 0;
    if (payload == 0 && flags == 0x18) flags = 0x10;  // a bare ACK
    size_t frame = hlen + payload;
    std::memcpy(out, h, hlen);
    std::memcpy(out + hlen, pool_.data() + s.pool_off[dir] + (j * 61) % 4096, payload);
    if (frame < 60) {  // Ethernet minimum: zero padding after the IP packet
      std::memset(out + frame, 0, 60 - frame);
      frame = 60;
    }
    size_t l4_len = hlen - s.l4 + payload;

    uint8_t* l3 = out + s.l3;
    uint8_t* l4 = out + s.l4;
    if (s.ipv6) {
      put16(l3 + 4, uint32_t(l4_len));
    } else {
      put16(l3 + 2, uint32_t(20 + l4_len));
      put16(l3 + 4, s.ip_id[dir]++);
      uint32_t sum = 0;
      for (int i = 0; i < 20; i += 2) sum += (uint32_t(l3[i]) << 8) | l3[i + 1];
      sum = (sum & 0xffff) + (sum >> 16);
      sum = (sum & 0xffff) + (sum >> 16);
      put16(l3 + 10, ~sum & 0xffff);
    }
    if (s.proto == kTcp) {
      uint32_t data = uint32_t(l4_len - 20);
      put32(l4 + 4, s.seq[dir]);
      put32(l4 + 8, j == 0 ? 0 : s.seq[dir ^ 1]);
      l4[13] = flags;
      s.seq[dir] += data + ((flags & 0x03) ? 1 : 0);
    } else if (s.proto == kUdp) {
      put16(l4 + 4, uint32_t(l4_len));
    } else {
      put16(l4 + 6, j / 2);
    }
    return frame;
  }

  // Sessions started, by kind (those started by the last packet's
  // replacement, which have no packets, included).
  struct Mix {
    uint64_t tcp = 0, udp = 0, icmp = 0, ipv6 = 0, vlan = 0;
  };

  Rng& rng() { return rng_; }
  uint64_t started() const { return started_; }
  const Mix& mix() const { return mix_; }

 private:
  Profile profile_;
  Rng rng_;
  std::vector<uint8_t> pool_;
  double mean_length_;
  uint64_t started_ = 0;
  Mix mix_;
};

class Output {
 public:
  explicit Output(const char* path) : buf_(kChunk + 4096) {
    fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd_ < 0) {
      std::perror(path);
      std::exit(1);
    }
  }
  uint8_t* reserve(size_t n) {
    if (used_ + n > buf_.size()) flush();
    return buf_.data() + used_;
  }
  void commit(size_t n) { used_ += n; total_ += n; }
  void flush() {
    size_t done = 0;
    while (done < used_) {
      ssize_t w = ::write(fd_, buf_.data() + done, used_ - done);
      if (w < 0) {
        std::perror("write");
        std::exit(1);
      }
      done += size_t(w);
    }
    used_ = 0;
  }
  void close() {
    flush();
    if (::close(fd_) != 0) {
      std::perror("close");
      std::exit(1);
    }
  }
  uint64_t total() const { return total_; }

 private:
  static constexpr size_t kChunk = 8 << 20;
  int fd_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  uint64_t total_ = 0;
};

uint64_t parse_u64(const char* s) { return std::strtoull(s, nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: gencap OUT SIZE_BYTES SESSIONS CONCURRENT pcap|pcapng imix|small|large SEED\n");
    return 2;
  }
  const char* path = argv[1];
  uint64_t size = parse_u64(argv[2]);
  uint64_t sessions = parse_u64(argv[3]);
  uint64_t concurrent = parse_u64(argv[4]);
  bool pcapng = std::string(argv[5]) == "pcapng";
  std::string pname = argv[6];
  Profile profile = pname == "small" ? kSmall : pname == "large" ? kLarge : kImix;
  uint64_t seed = parse_u64(argv[7]);
  if (concurrent < 1) concurrent = 1;

  auto t0 = std::chrono::steady_clock::now();
  Generator gen(profile, seed, size, sessions);
  Output out(path);

  if (pcapng) {
    // Section header block, then one Ethernet interface with nanosecond timestamps.
    uint8_t* p = out.reserve(28 + 32);
    le32(p, 0x0A0D0D0A); le32(p + 4, 28); le32(p + 8, 0x1A2B3C4D);
    le16(p + 12, 1); le16(p + 14, 0);
    le32(p + 16, 0xffffffff); le32(p + 20, 0xffffffff); le32(p + 24, 28);
    uint8_t* q = p + 28;
    le32(q, 1); le32(q + 4, 32); le16(q + 8, 1); le16(q + 10, 0); le32(q + 12, 65535);
    le16(q + 16, 9); le16(q + 18, 1); q[20] = 9; q[21] = q[22] = q[23] = 0;  // if_tsresol = 10^-9
    le32(q + 24, 0);                                                       // opt_endofopt
    le32(q + 28, 32);
    out.commit(28 + 32);
  } else {
    uint8_t* p = out.reserve(24);
    le32(p, 0xA1B2C3D4); le16(p + 4, 2); le16(p + 6, 4);
    le32(p + 8, 0); le32(p + 12, 0); le32(p + 16, 65535); le32(p + 20, 1);
    out.commit(24);
  }

  std::vector<Session> active(concurrent);
  for (auto& s : active) gen.start(s);
  uint64_t ts_ns = 1700000000ULL * 1000000000ULL;
  uint64_t packets = 0;
  uint64_t pcap_bytes = 24;  // what the classic pcap of these packets takes
  Rng& rng = gen.rng();
  while (pcap_bytes < size) {
    Session& s = active[rng.below(uint32_t(concurrent))];
    ts_ns += 1 + rng.below(40000);  // 20 us apart on average
    if (pcapng) {
      uint8_t* p = out.reserve(28 + kMaxFrame + 8);
      size_t frame = gen.emit(s, p + 28);
      size_t padded = (frame + 3) & ~size_t(3);
      std::memset(p + 28 + frame, 0, padded - frame);
      uint32_t total = uint32_t(32 + padded);
      le32(p, 6); le32(p + 4, total); le32(p + 8, 0);
      le32(p + 12, uint32_t(ts_ns >> 32)); le32(p + 16, uint32_t(ts_ns));
      le32(p + 20, uint32_t(frame)); le32(p + 24, uint32_t(frame));
      le32(p + 28 + padded, total);
      out.commit(total);
      pcap_bytes += 16 + frame;
    } else {
      uint8_t* p = out.reserve(16 + kMaxFrame);
      size_t frame = gen.emit(s, p + 16);
      le32(p, uint32_t(ts_ns / 1000000000ULL));
      le32(p + 4, uint32_t(ts_ns / 1000 % 1000000));
      le32(p + 8, uint32_t(frame)); le32(p + 12, uint32_t(frame));
      out.commit(16 + frame);
      pcap_bytes += 16 + frame;
    }
    ++packets;
    if (s.sent >= s.length) gen.start(s);
  }
  out.close();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Sessions still active at the end have at least one packet, except those
  // started by the last packet's replacement.
  uint64_t with_packets = gen.started();
  for (auto& s : active) if (s.sent == 0) --with_packets;
  const auto& mix = gen.mix();
  std::printf("packets=%llu sessions=%llu bytes=%llu seconds=%.3f tcp=%llu udp=%llu icmp=%llu "
              "ipv6=%llu vlan=%llu\n",
              (unsigned long long)packets, (unsigned long long)with_packets,
              (unsigned long long)out.total(), secs, (unsigned long long)mix.tcp,
              (unsigned long long)mix.udp, (unsigned long long)mix.icmp,
              (unsigned long long)mix.ipv6, (unsigned long long)mix.vlan);
  return 0;
}
