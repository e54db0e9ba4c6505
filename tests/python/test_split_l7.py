"""The l7 output: application payloads back to back, one file per group that has any."""
import flowsieve
import pytest

import pcapgen as g

HTTP = [
    (10, 0, g.ether(g.ipv4("192.168.1.10", "10.0.0.5", 6, g.tcp(999, 443, flags=0x02)))),
    (10, 1, g.ether(g.ipv4("10.0.0.5", "192.168.1.10", 6, g.tcp(443, 999, flags=0x12)))),
    (10, 2, g.ether(g.ipv4("192.168.1.10", "10.0.0.5", 6, g.tcp(999, 443, flags=0x10)))),
    (10, 3, g.ether(g.ipv4("192.168.1.10", "10.0.0.5", 6, g.tcp(999, 443, b"GET / HTTP/1.1\r\n")))),
    (10, 4, g.ether(g.ipv4("10.0.0.5", "192.168.1.10", 6, g.tcp(443, 999, b"ok")))),
    (10, 5, g.ether(g.ipv4("192.168.1.10", "10.0.0.5", 6, g.tcp(999, 443, b"x" * 3000)))),
    (10, 6, g.ether(g.ipv4("10.0.0.2", "10.0.0.1", 17, g.udp(53, 535, b"dns")))),
    (10, 7, g.ether(g.ipv4("10.0.0.2", "10.0.0.1", 1, g.icmp_echo(payload=b"ping data")))),
    (10, 8, g.ether(g.arp("02:00:00:00:00:0c", "10.0.0.2", "10.0.0.1"), ether_type=g.ETH_ARP)),
    (10, 9, g.ether(g.ipv6("2001:db8::1", "2001:db8::2", 6, g.tcp(443, 500, b"v6")))),
    (10, 10, g.ether(g.ipv4("10.0.0.5", "192.168.1.10", 6, g.tcp(443, 999, flags=0x10)))),
]


@pytest.mark.parametrize("strategy,expected", [
    ("session", {
        "trace_6_10_0_0_5_192_168_1_10_443_999.l7": b"GET / HTTP/1.1\r\nok" + b"x" * 3000,
        "trace_17_10_0_0_1_10_0_0_2_535_53.l7": b"dns",
        "trace_6_2001_db8__1_2001_db8__2_443_500.l7": b"v6",
    }),
    ("flow", {
        "trace_6_192_168_1_10_10_0_0_5_999_443.l7": b"GET / HTTP/1.1\r\n" + b"x" * 3000,
        "trace_6_10_0_0_5_192_168_1_10_443_999.l7": b"ok",
        "trace_17_10_0_0_2_10_0_0_1_53_535.l7": b"dns",
        "trace_6_2001_db8__1_2001_db8__2_443_500.l7": b"v6",
    }),
    ("host", {
        "trace_192_168_1_10.l7": b"GET / HTTP/1.1\r\nok" + b"x" * 3000,
        "trace_10_0_0_5.l7": b"GET / HTTP/1.1\r\nok" + b"x" * 3000,
        "trace_10_0_0_2.l7": b"dns",
        "trace_10_0_0_1.l7": b"dns",
        "trace_2001_db8__1.l7": b"v6",
        "trace_2001_db8__2.l7": b"v6",
    }),
    ("nosplit", {"trace_all.l7": b"GET / HTTP/1.1\r\nok" + b"x" * 3000 + b"dns" + b"v6"}),
])
@pytest.mark.parametrize("output_type", ["l7", "L7"])
def test_l7_payloads_in_capture_order(strategy, expected, output_type, write_capture, out_dir,
                                      read_dir):
    # ICMP and ARP groups, and sessions without data, leave no file (not even a temporary one).
    flowsieve.split(write_capture(g.pcap_file(HTTP)), out_dir, strategy, output_type=output_type)
    assert read_dir(out_dir) == expected


def test_l7_handshake_only_leaves_empty_directory(write_capture, out_dir, read_dir):
    flowsieve.split(write_capture(g.pcap_file(HTTP[:3])), out_dir, output_type="l7")
    assert read_dir(out_dir) == {}


def _tcp4(payload=b"hi", **ip):
    return g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(1000, 80, payload), **ip))


def _udp6(payload=b"abc", trailer=b"TRAILER", **ip):
    return g.ether(g.ipv6("2001:db8::1", "2001:db8::2", 17, g.udp(1000, 53, payload), **ip)) + trailer


# (frame, link type, expected l7 bytes or None for no file)
PAYLOAD_END_CASES = {
    "ethernet padding after a short segment": (_tcp4(), 1, b"hi"),
    "padded bare acknowledgement": (_tcp4(b""), 1, None),
    "ipv4 total length 0 is ignored": (_tcp4(total_length=0), 1, b"hi\0\0\0\0"),
    "ipv4 total length below the header is ignored": (_tcp4(total_length=19), 1, b"hi\0\0\0\0"),
    "ipv4 total length beyond the capture": (_tcp4(total_length=1500), 1, b"hi\0\0\0\0"),
    "ipv4 ends inside the tcp header": (_tcp4(total_length=30), 1, None),
    "ipv4 ends where the payload begins": (_tcp4(total_length=40), 1, None),
    "ipv4 with options": (g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(1000, 80, b"opt"),
                                         ihl=6, options=b"\x01\x01\x01\x00")), 1, b"opt"),
    "ipv4 total length cuts the udp payload":
        (g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2, b"abcde"), total_length=30)), 1, b"ab"),
    "ipv4 other protocol, padded":
        (g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 47, b"gre")), 1, b"gre"),
    "ipv6 trailer": (_udp6(), 1, b"abc"),
    "ipv6 payload length 0 is ignored": (_udp6(payload_length=0), 1, b"abcTRAILER"),
    "ipv6 payload length beyond the capture": (_udp6(payload_length=900), 1, b"abcTRAILER"),
    "ipv6 payload length counts extension headers":
        (g.ether(g.ipv6("2001:db8::1", "2001:db8::2", 0, g.ipv6_ext(6) + g.tcp(1, 2, b"ext")))
         + b"TRAILER", 1, b"ext"),
    "802.1Q tag, padded":
        (g.ether(g.vlan(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2, b"v"))),
                 ether_type=g.ETH_VLAN), 1, b"v"),
    "raw ip with trailing bytes": (g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2, b"raw")) + b"XX",
                                   g.LINK_RAW, b"raw"),
    "802.11 frame check sequence":
        (g.dot11(g.llc_snap(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2, b"air"))))
         + b"\xde\xad\xbe\xef", g.LINK_80211, b"air"),
    "radiotap and 802.11 frame check sequence":
        (g.radiotap(g.dot11(g.llc_snap(g.ipv6("::1", "::2", 17, g.udp(1, 2, b"air6")))))
         + b"\xde\xad\xbe\xef", g.LINK_RADIOTAP, b"air6"),
    "icmp echo": (g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 1, g.icmp_echo(payload=b"data"))), 1, None),
    "arp": (g.ether(g.arp("02:00:00:00:00:01", "10.0.0.1", "10.0.0.2"), ether_type=g.ETH_ARP), 1,
            None),
}


@pytest.mark.parametrize("case", sorted(PAYLOAD_END_CASES))
def test_l7_payload_ends_with_the_ip_packet(case, write_capture, out_dir, read_dir):
    frame, link_type, expected = PAYLOAD_END_CASES[case]
    path = write_capture(g.pcap_file([(1, 2, frame)], link_type=link_type))
    flowsieve.split(path, out_dir + "/l7", "nosplit", output_type="l7")
    assert read_dir(out_dir + "/l7") == ({} if expected is None else {"trace_all.l7": expected})
    # The pcap output keeps every captured byte.
    flowsieve.split(path, out_dir + "/pcap", "nosplit")
    assert read_dir(out_dir + "/pcap") == {"trace_all.pcap": g.pcap_file([(1, 2, frame)], link_type)}


def test_l7_padding_never_enters_a_session_stream(write_capture, out_dir, read_dir):
    # Every padded acknowledgement sits between two data segments.
    packets = []
    for i in range(20):
        packets.append((i, 0, _tcp4(b"%02d" % i)))
        packets.append((i, 1, g.ether(g.ipv4("10.0.0.2", "10.0.0.1", 6, g.tcp(80, 1000, flags=0x10)))))
    flowsieve.split(write_capture(g.pcap_file(packets)), out_dir, output_type="l7")
    assert read_dir(out_dir) == {
        "trace_6_10_0_0_1_10_0_0_2_1000_80.l7": b"".join(b"%02d" % i for i in range(20))}
