#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <new>
#include <stdexcept>

#include "flow/filter.h"
#include "flow/group_keys.h"
#include "flow/key_map.h"
#include "flow/keyed_stream.h"
#include "flow/strategy.h"
#include "test_util.h"

namespace flowsieve {
namespace {

using namespace flowsieve::testing;

std::vector<std::string> texts(const char* strategy, const Bytes& frame, uint32_t link = 1) {
  PacketInfo info = dissect(slice(frame), link);
  FlowKeys keys;
  flow_keys(*parse_strategy(strategy), info, &keys);
  std::vector<std::string> out;
  for (const FlowKey& k : keys) out.push_back(key_text(k));
  return out;
}

using Keys = std::vector<std::string>;

TEST(ParseStrategy, AnyLetterCaseButNothingElse) {
  EXPECT_EQ(*parse_strategy("SESSION"), SplitStrategy::kSession);
  EXPECT_EQ(*parse_strategy("HostPair"), SplitStrategy::kHostPair);
  EXPECT_EQ(*parse_strategy("nosplit"), SplitStrategy::kNoSplit);
  for (const char* bad : {"", " session", "session ", "ts", "sessions"}) {
    Result<SplitStrategy> r = parse_strategy(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::kValue);
    EXPECT_EQ(r.error().message, std::string("Unknown strategy: ") + bad);
  }
  EXPECT_EQ(parse_strategy("Foo").error().message, "Unknown strategy: Foo");
}

TEST(FlowKeys, SessionOrdersEndpointsSoBothDirectionsMeet) {
  const Bytes req = ether(ipv4("192.168.1.10", "10.0.0.5", 6, tcp(999, 443)));
  const Bytes rep = ether(ipv4("10.0.0.5", "192.168.1.10", 6, tcp(443, 999)));
  EXPECT_EQ(texts("session", req), Keys{"6_10.0.0.5_192.168.1.10_443_999"});
  EXPECT_EQ(texts("session", rep), Keys{"6_10.0.0.5_192.168.1.10_443_999"});
  EXPECT_EQ(texts("flow", req), Keys{"6_192.168.1.10_10.0.0.5_999_443"});
  EXPECT_EQ(texts("flow", rep), Keys{"6_10.0.0.5_192.168.1.10_443_999"});
}

TEST(FlowKeys, Table) {
  const Bytes arp = ether(zeros(28), 0x0806);
  struct Case {
    const char* strategy;
    Bytes frame;
    Keys keys;
    uint32_t link = 1;
  };
  const Case cases[] = {
      {"session", ether(ipv4("10.0.0.2", "10.0.0.1", 17, udp(53, 535))),
       {"17_10.0.0.1_10.0.0.2_535_53"}},
      {"session", ether(ipv4("10.0.0.1", "10.0.0.1", 6, tcp(1024, 80))),
       {"6_10.0.0.1_10.0.0.1_80_1024"}},
      {"session", ether(ipv4("10.0.0.1", "10.0.0.1", 6, tcp(80, 1024))),
       {"6_10.0.0.1_10.0.0.1_80_1024"}},
      {"session", ether(ipv4("10.0.0.2", "10.0.0.1", 1, zeros(8))), {"1_10.0.0.1_10.0.0.2_0_0"}},
      {"session", ether(ipv4("9.0.0.1", "10.0.0.1", 17, udp(9, 1))), {"17_9.0.0.1_10.0.0.1_9_1"}},
      {"session", ether(ipv6("2001:db8::1", "2001:db8::2", 6, tcp(443, 500)), 0x86DD),
       {"6_2001:db8::1_2001:db8::2_443_500"}},
      {"session", arp, {"no_session"}},
      {"flow", arp, {"no_flow"}},
      {"host", arp, {"no_host"}},
      {"hostpair", arp, {"no_hostpair"}},
      {"mac", arp, {"001a2b3c4d5e", "ffffffffffff"}},
      {"bssid", arp, {"no_bssid"}},
      {"nosplit", arp, {"all"}},
      {"host", ether(ipv4("10.0.0.2", "10.0.0.1", 6, tcp(1, 2))), {"10.0.0.2", "10.0.0.1"}},
      {"host", ether(ipv4("127.0.0.1", "127.0.0.1", 6, tcp(1, 2))), {"127.0.0.1"}},
      {"hostpair", ether(ipv4("10.0.0.2", "10.0.0.1", 6, tcp(1, 2))), {"10.0.0.1_10.0.0.2"}},
      {"hostpair", ether(ipv4("127.0.0.1", "127.0.0.1", 6, tcp(1, 2))),
       {"127.0.0.1_127.0.0.1"}},
      {"host", ether(ipv6("2001:db8:0:1:1:1:1:1", "::ffff:192.0.2.1", 17, udp(1, 2)), 0x86DD),
       {"2001:db8:0:1:1:1:1:1", "::ffff:192.0.2.1"}},
      {"mac", ether(zeros(28), 0x0806, kMacA, kMacA), {"001a2b3c4d5e"}},
      {"mac", ipv4("10.0.0.1", "10.0.0.2", 6, tcp(1, 2)), {"no_mac"}, 101},
      {"bssid", ether(ipv4("10.0.0.1", "10.0.0.2", 6, tcp(1, 2))), {"no_bssid"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts(c.strategy, c.frame, c.link), c.keys) << c.strategy << " " << c.keys[0];
  }
}

TEST(FlowKeys, BinaryKeysAreEqualExactlyWhenTextsAre) {
  // Same text from both directions; different families never meet.
  PacketInfo a = dissect(slice(ether(ipv4("10.0.0.1", "10.0.0.2", 6, tcp(1, 2)))), 1);
  PacketInfo b = dissect(slice(ether(ipv4("10.0.0.2", "10.0.0.1", 6, tcp(2, 1)))), 1);
  PacketInfo c = dissect(slice(ether(ipv6("::ffff:10.0.0.1", "::ffff:10.0.0.2", 6, tcp(1, 2)),
                                     0x86DD)), 1);
  auto session_key = [](const PacketInfo& info) {
    FlowKeys keys;
    flow_keys(SplitStrategy::kSession, info, &keys);
    return *keys.begin();
  };
  FlowKey ka = session_key(a);
  FlowKey kb = session_key(b);
  FlowKey kc = session_key(c);
  EXPECT_EQ(ka, kb);
  EXPECT_EQ(hash_key(ka), hash_key(kb));
  EXPECT_FALSE(ka == kc);
  EXPECT_NE(key_text(ka), key_text(kc));
}

// The group map indexes by the hash's low bits: keys that differ in one
// field only (as the flows of a scan or a busy server do) must still spread
// over them about as random values would (63 % of 65,536 slots filled).
TEST(FlowKeys, HashesSpreadOverTheLowBitsWhenOneFieldVaries) {
  struct Case {
    const char* field;
    void (*vary)(FlowKey&, uint32_t);
  };
  const Case cases[] = {
      {"port_a", [](FlowKey& k, uint32_t i) { k.port_a = uint16_t(i); }},
      {"port_b", [](FlowKey& k, uint32_t i) { k.port_b = uint16_t(i); }},
      {"addr_a last bytes", [](FlowKey& k, uint32_t i) { store_le32(k.addr_a.data() + 12, i); }},
      {"addr_b first bytes", [](FlowKey& k, uint32_t i) { store_le32(k.addr_b.data(), i << 8); }},
  };
  constexpr uint32_t kKeys = 1 << 16;
  for (const Case& c : cases) {
    std::vector<bool> filled(kKeys);
    uint32_t distinct = 0;
    for (uint32_t i = 0; i < kKeys; ++i) {
      FlowKey key;
      key.kind = KeyKind::kEndpoints;
      key.proto = 6;
      c.vary(key, i);
      size_t slot = hash_key(key) & (kKeys - 1);
      distinct += !filled[slot];
      filled[slot] = true;
    }
    EXPECT_GT(distinct, kKeys * 6 / 10) << c.field;
  }
}

TEST(GroupKeys, KeepsEveryKeyWhereItWasStoredAcrossBlocks) {
  auto key_of = [](uint32_t group) {
    FlowKey key;
    key.kind = KeyKind::kEndpoints;
    store_le32(key.addr_a.data(), group);
    store_le32(key.addr_b.data(), ~group);
    return key;
  };
  GroupKeys keys;
  keys.reserve(1);
  keys.append(key_of(0));
  const FlowKey* first = &keys[0];
  // Past the blocks of 1024, 2048 and 4096 keys into the fourth.
  constexpr uint32_t kGroups = 1024 + 2048 + 4096 + 5;
  keys.reserve(kGroups);
  for (uint32_t g = 1; g < kGroups; ++g) keys.append(key_of(g));
  EXPECT_EQ(first, &keys[0]);  // never moved
  for (uint32_t g : {0u, 1023u, 1024u, 3071u, 3072u, 7167u, 7168u, kGroups - 1}) {
    EXPECT_TRUE(keys[g] == key_of(g)) << g;
  }
  for (uint32_t g = 0; g < kGroups; ++g) ASSERT_TRUE(keys[g] == key_of(g)) << g;
}

// A batch observer sees every packet on the reading thread before the
// consumer receives it. When it fails, the consumer gets nothing of the
// failing batch and the stream ends with the observer's error, unless a
// capture error ended the reading first.
TEST(KeyedStream, ObserverSeesEachPacketFirstAndItsFailureEndsTheStream) {
  struct Case {
    const char* name;
    bool cut;                // the capture is cut in its 201st packet
    size_t fail_from;        // the observer fails on the batch that holds this packet
    bool throws;             // it fails by throwing, not by returning an error
    size_t received;         // packets the consumer gets
    const char* error;       // how the stream ends (empty: success)
  };
  const std::vector<Case> cases = {
      {"no failure", false, SIZE_MAX, false, 300, ""},
      {"observer fails", false, 130, false, 128, "bookkeeping failed"},
      // The reading fails after 200 packets, then the observer on the last 72
      // (batches of 128).
      {"capture first", true, 129, false, 128, "Invalid PCAP format: packet incl_len"},
      // A panic still hands over the batch whose groups were numbered.
      {"observer throws", false, 130, true, 256, "Producer thread panicked"},
  };
  for (const Case& c : cases) {
    std::vector<Record> records;
    for (uint32_t i = 0; i < 300; ++i) {
      Bytes frame = ether(ipv4("10.0.0.1", "10.0.0.2", 17, udp(uint16_t(1000 + i % 7), 53, "x")));
      records.push_back({i, 0, frame});
    }
    Bytes capture = pcap_file(records);
    if (c.cut) capture.resize(24 + 200 * (16 + records[0].data.size()) + 20);
    std::unique_ptr<CaptureReader> reader = *open_reader(InputBuffer::from_bytes(capture));
    PacketFilter filter({}, {});
    RunCounters counters;
    KeyedStream stream(*reader, filter, SplitStrategy::kSession, counters);
    std::atomic<size_t> observed{0};
    std::vector<uint32_t> observed_times;  // the reading thread's until finish()
    stream.observe_batches([&](const KeyedPacket* batch, size_t n) -> Status {
      if (observed + n > c.fail_from) {
        if (c.throws) throw std::runtime_error("bookkeeping threw");
        return fail(ErrorKind::kRuntime, "bookkeeping failed");
      }
      for (size_t i = 0; i < n; ++i) observed_times.push_back(batch[i].packet.ts_sec);
      observed += n;
      return {};
    });
    ASSERT_TRUE(stream.start());
    std::vector<uint32_t> received;
    KeyedPacket batch[50];
    bool seen_first = true;
    while (size_t n = stream.next_batch(batch, 50)) {
      for (size_t i = 0; i < n; ++i) received.push_back(batch[i].packet.ts_sec);
      seen_first = seen_first && (c.throws || observed >= received.size());
    }
    Status ended = stream.finish();
    EXPECT_EQ(received.size(), c.received) << c.name;
    EXPECT_TRUE(seen_first) << c.name;
    for (size_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], i) << c.name;
    size_t compared = std::min(received.size(), observed_times.size());
    EXPECT_TRUE(std::equal(received.begin(), received.begin() + compared, observed_times.begin())) << c.name;
    std::string error = ended ? "" : ended.error().message;
    EXPECT_TRUE(error.starts_with(c.error) && (error.empty() == !*c.error)) << c.name << ": " << error;
  }
}

// A consumer may stop long before the capture ends: finish() stops both of
// the stream's threads, whether they wait to hand packets over or for
// batches to fill, and the stream ends as a success.
TEST(KeyedStream, AConsumerThatStopsEarlyEndsTheStreamPromptly) {
  std::vector<Record> records;
  for (uint32_t i = 0; i < 20000; ++i) {
    records.push_back({i, 0, ether(ipv4("10.0.0.1", "10.0.0.2", 17, udp(uint16_t(i), 53, "x")))});
  }
  Bytes capture = pcap_file(records);
  for (size_t taken : {0, 1, 5000}) {
    std::unique_ptr<CaptureReader> reader = *open_reader(InputBuffer::from_bytes(capture));
    PacketFilter filter({}, {});
    RunCounters counters;
    KeyedStream stream(*reader, filter, SplitStrategy::kSession, counters);
    ASSERT_TRUE(stream.start());
    KeyedPacket batch[100];
    size_t received = 0;
    while (received < taken) {
      size_t n = stream.next_batch(batch, std::min<size_t>(100, taken - received));
      ASSERT_GT(n, 0u);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(batch[i].packet.ts_sec, received + i) << taken;
      received += n;
    }
    EXPECT_TRUE(stream.finish()) << taken;
    EXPECT_LT(counters.packets_read.load(), 20000u) << taken;
  }
}

// The consumer reads the kept packets in place, batch after batch: whichever
// way it takes them, it gets each once, in order, also where the filter
// drops long stretches, and next_batch() fills its whole request but at the
// end.
TEST(KeyedStream, ConsumersGetEveryKeptPacketOnceInOrder) {
  std::vector<Record> records;
  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < 2000; ++i) {
    // Of packets 300-899 only 700 passes the filter.
    bool passes = i < 300 || i >= 900 || i == 700;
    uint16_t port = passes ? 53 : 9999;
    records.push_back({i, 0, ether(ipv4("10.0.0.1", "10.0.0.2", 17, udp(uint16_t(1000 + i % 7), port)))});
    if (passes) kept.push_back(i);
  }
  Bytes capture = pcap_file(records);
  for (size_t max : {1, 50, 128, 300, 5000}) {
    for (bool peek : {false, true}) {
      std::unique_ptr<CaptureReader> reader = *open_reader(InputBuffer::from_bytes(capture));
      PacketFilter filter({}, {53});
      RunCounters counters;
      KeyedStream stream(*reader, filter, SplitStrategy::kSession, counters);
      ASSERT_TRUE(stream.start());
      std::vector<uint32_t> received;
      std::vector<uint32_t> groups;
      std::vector<KeyedPacket> copied(max);
      for (;;) {
        const KeyedPacket* packets = copied.data();
        size_t n = peek ? stream.peek_batch(&packets, max) : stream.next_batch(copied.data(), max);
        if (n == 0) break;
        ASSERT_LE(n, max);
        // Copies come in full requests but for the last.
        if (!peek) EXPECT_TRUE(n == max || received.size() + n == kept.size()) << max;
        for (size_t i = 0; i < n; ++i) {
          received.push_back(packets[i].packet.ts_sec);
          groups.push_back(packets[i].groups[0]);
        }
        if (peek) stream.release_batch(n);
      }
      EXPECT_TRUE(stream.finish());
      EXPECT_EQ(received, kept) << max << " " << peek;
      // Packets 0-6 bring the seven source ports' groups in their order.
      for (size_t i = 0; i < groups.size(); ++i) ASSERT_EQ(groups[i], received[i] % 7) << max;
      EXPECT_EQ(counters.packets_read.load(), 2000u);
      EXPECT_EQ(counters.packets_accepted.load(), kept.size());
    }
  }
}

// A distinct key for each i, with its hash.
HashedKey numbered_key(uint32_t i) {
  HashedKey k;
  k.key.kind = KeyKind::kEndpoints;
  store_le32(k.key.addr_a.data(), i);
  k.hash = hash_key(k.key);
  return k;
}

// Keys picked for where their hashes make them start, so that they pile up
// on a few slots, some at the table's end where probing wraps to its start:
// every key added moves the ones after its first slot along. Each key must
// keep its value through those moves and through the map's growth, and a key
// looked up again must never be added twice.
TEST(FlowKeyMap, KeysCrowdedOnFewSlotsKeepTheirValues) {
  struct Case {
    const char* name;
    uint64_t lowest_start;  // of the first table's 1024 slots
    uint32_t keys;
  };
  const Case cases[] = {
      {"on the last slot", 1023, 300},
      {"on the last four slots", 1020, 600},
      {"on a few slots, through two growths", 1016, 1500},
      {"spread, through three growths", 0, 5000},
  };
  for (const Case& c : cases) {
    std::vector<HashedKey> keys;
    for (uint32_t i = 0; keys.size() < c.keys; ++i) {
      HashedKey k = numbered_key(i);
      if ((k.hash & 1023) >= c.lowest_start) keys.push_back(k);
    }
    FlowKeyMap map;
    bool inserted = false;
    for (uint32_t i = 0; i < c.keys; ++i) {
      ASSERT_EQ(map.find_or_insert(keys[i], i, &inserted), i) << c.name;
      ASSERT_TRUE(inserted) << c.name << " " << i;
      // The oldest key, a middle one and the newest.
      for (uint32_t j : {0u, i / 2, i}) {
        ASSERT_EQ(map.find_or_insert(keys[j], FlowKeyMap::kNoValue - 1, &inserted), j)
            << c.name << " " << i;
        ASSERT_FALSE(inserted) << c.name << " " << i;
      }
    }
    EXPECT_EQ(map.size(), c.keys) << c.name;
    for (uint32_t i = 0; i < c.keys; ++i) {
      ASSERT_EQ(map.find_or_insert(keys[i], FlowKeyMap::kNoValue - 1, &inserted), i) << c.name;
      ASSERT_FALSE(inserted) << c.name;
    }
    EXPECT_EQ(map.size(), c.keys) << c.name;
  }
}

// The map grows as it fills; when growing fails, the key being added must not
// have gone in: the caller, told nothing, would otherwise later find a group
// number it never handed out. Run in a child process under RLIMIT_DATA.
TEST(FlowKeyMapDeathTest, AKeyThatCouldNotBeAddedIsNotThereLater) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer ends the process when an allocation fails";
#endif
  auto fill_until_out_of_memory = [&] {
    uint64_t data_bytes = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmData:", 0) == 0) data_bytes = std::stoull(line.substr(7)) * 1024;
    }
    FlowKeyMap map;
    struct rlimit saved;
    ::getrlimit(RLIMIT_DATA, &saved);
    struct rlimit tight = {data_bytes + (8 << 20), saved.rlim_max};
    ::setrlimit(RLIMIT_DATA, &tight);
    uint32_t failed_at = 0;
    for (uint32_t i = 0; i < (1u << 24); ++i) {
      bool inserted;
      try {
        if (map.find_or_insert(numbered_key(i), i, &inserted) != i || !inserted) _exit(2);
      } catch (const std::bad_alloc&) {
        failed_at = i;
        break;
      }
    }
    ::setrlimit(RLIMIT_DATA, &saved);
    if (failed_at == 0) _exit(3);
    if (map.size() != failed_at) _exit(4);
    bool inserted;
    uint32_t got = map.find_or_insert(numbered_key(failed_at), failed_at, &inserted);
    if (got != failed_at || !inserted) _exit(5);
    for (uint32_t i = 0; i < failed_at; ++i) {
      got = map.find_or_insert(numbered_key(i), FlowKeyMap::kNoValue - 1, &inserted);
      if (got != i || inserted) _exit(6);
    }
    _exit(0);
  };
  EXPECT_EXIT(fill_until_out_of_memory(), ::testing::ExitedWithCode(0), "");
}

TEST(PacketFilter, Table) {
  const Bytes dns = ether(ipv4("10.0.0.1", "10.0.0.9", 17, udp(5353, 53)));
  const Bytes dns_reply = ether(ipv4("10.0.0.9", "10.0.0.1", 6, tcp(53, 5353)));
  const Bytes web = ether(ipv4("10.0.0.2", "10.0.0.1", 6, tcp(4000, 80)));
  const Bytes icmp = ether(ipv4("10.0.0.3", "10.0.0.4", 1, zeros(8)));
  const Bytes arp = ether(zeros(28), 0x0806);
  const Bytes v6 = ether(ipv6("2001:db8::1", "2001:db8::2", 6, tcp(1, 443)), 0x86DD);
  struct Case {
    std::vector<std::string> ips;
    std::vector<uint16_t> ports;
    Bytes frame;
    bool match;
  };
  const Case cases[] = {
      {{}, {}, arp, true},
      {{"10.0.0.1"}, {}, dns, true},
      {{"10.0.0.1"}, {}, dns_reply, true},
      {{"10.0.0.1"}, {}, arp, false},
      {{"10.0.0.1"}, {}, icmp, false},
      {{"example.com", "10.0.0.0/8", "010.0.0.1"}, {}, arp, true},  // nothing parsed
      {{"::ffff:10.0.0.1"}, {}, dns, false},
      {{"2001:DB8::2"}, {}, v6, true},
      {{}, {53}, dns, true},
      {{}, {53}, dns_reply, true},
      {{}, {53}, icmp, false},
      {{}, {0}, icmp, true},
      {{}, {0}, arp, false},
      {{"10.0.0.1"}, {53}, web, false},  // listed address, unlisted port
      {{"10.0.0.9"}, {5353}, dns, true},  // address and port on different sides
  };
  for (const Case& c : cases) {
    PacketFilter filter(c.ips, c.ports);
    EXPECT_EQ(filter.matches(dissect(slice(c.frame), 1)), c.match)
        << (c.ips.empty() ? "" : c.ips[0]) << " " << (c.ports.empty() ? -1 : c.ports[0]);
  }
}

}  // namespace
}  // namespace flowsieve
