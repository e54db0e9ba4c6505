"""IP and port filters: which packets take part in a split."""
import flowsieve
import pytest

import pcapgen as g

FRAMES = [
    g.ether(g.ipv4("192.168.1.10", "10.0.0.5", 6, g.tcp(999, 443, b"a"))),           # 0
    g.ether(g.ipv4("10.0.0.5", "192.168.1.10", 6, g.tcp(443, 999, b"b"))),           # 1
    g.ether(g.ipv4("10.0.0.2", "10.0.0.1", 17, g.udp(53, 535, b"c"))),               # 2
    g.ether(g.ipv4("10.0.0.2", "10.0.0.1", 1, g.icmp_echo())),                       # 3
    g.ether(g.arp("02:00:00:00:00:01", "10.0.0.1", "10.0.0.2"), ether_type=g.ETH_ARP),  # 4
    g.ether(g.ipv6("2001:db8::1", "2001:db8::2", 6, g.tcp(443, 500, b"d"))),         # 5
    g.ether(g.ipv4("10.0.0.1", "10.0.0.1", 6, g.tcp(1024, 80, b"e"))),               # 6
    g.ether(g.vlan(g.ipv4("192.168.1.10", "10.0.0.5", 17, g.udp(5000, 53, b"f"))),
            ether_type=g.ETH_VLAN),                                                   # 7
    g.ether(g.ipv6("fe80::1", "ff02::1", 58, b"\x87\x00\x00\x00")),                  # 8
    g.ether(g.ipv4("10.0.0.9", "10.0.0.10", 47, b"gre")),                            # 9
]
PACKETS = [(50 + i, i, frame) for i, frame in enumerate(FRAMES)]
EVERY = list(range(len(FRAMES)))


def run_filtered(write_capture, out_dir, read_dir, ip_filters, port_filters, strategy="nosplit"):
    flowsieve.split(write_capture(g.pcap_file(PACKETS)), out_dir, strategy,
                    ip_filters=ip_filters, port_filters=port_filters)
    return read_dir(out_dir)


def all_file(indices):
    return {"trace_all.pcap": g.pcap_file([PACKETS[i] for i in indices])} if indices else {}


@pytest.mark.parametrize("ip_filters,port_filters,expected", [
    ([], [], EVERY),
    (["10.0.0.1"], [], [2, 3, 6]),
    (["10.0.0.5", "10.0.0.9"], [], [0, 1, 7, 9]),
    (["2001:db8::2"], [], [5]),
    (["::ffff:10.0.0.1"], [], []),
    (["0.0.0.0"], [], []),
    ([], [53], [2, 7]),
    ([], [53, 53], [2, 7]),
    ([], [443, 80], [0, 1, 5, 6]),
    ([], [0], [3, 8, 9]),
    ([], [1], []),
    (["10.0.0.5"], [53], [7]),
    (["192.168.1.10"], [443], [0, 1]),
    (["10.0.0.1"], [80], [6]),
    (["10.0.0.1"], [443], []),
    (["10.0.0.2"], [0], [3]),
    (("10.0.0.1",), (80, 1024), [6]),
])
def test_filters_select_packets(ip_filters, port_filters, expected, write_capture, out_dir,
                                read_dir):
    # A capture whose packets are all rejected still succeeds and leaves an empty directory.
    assert run_filtered(write_capture, out_dir, read_dir, ip_filters, port_filters) == \
        all_file(expected)


@pytest.mark.parametrize("text,parses", [
    ("2001:db8::1", True),
    ("2001:DB8::1", True),
    ("2001:0db8:0000:0000:0000:0000:0000:0001", True),
    ("2001:db8:0::0:1", True),
    ("2001:db8::0.0.0.1", True),
    ("2001:db8:0:0:0:0:0.0.0.1", True),
    ("2001:db8::00.0.0.1", False),
    ("2001:db8::1::", False),
    ("2001:db8:::1", False),
    ("2001:db8:0:0:0:0:0:0:1", False),
    ("2001:db8:0:0:0:0:1", False),
    ("02001:db8::1", False),
    ("[2001:db8::1]", False),
    ("2001:db8::1%0", False),
    ("2001:db8::1/64", False),
    (" 2001:db8::1", False),
    ("2001:db8::1 ", False),
    ("2001:db8::g", False),
])
def test_ipv6_filter_text(text, parses, write_capture, out_dir, read_dir):
    # Packet 5 is the only one from 2001:db8::1; a text that does not parse imposes nothing.
    result = run_filtered(write_capture, out_dir, read_dir, [text], [])
    assert result == all_file([5] if parses else EVERY)


@pytest.mark.parametrize("text,parses", [
    ("10.0.0.1", True),
    ("10.0.0.01", False),
    ("010.0.0.1", False),
    ("10.000.0.1", False),
    ("10.0.0.1.", False),
    ("10.0.1", False),
    ("10.0.0.256", False),
    ("10.0.0.1000", False),
    ("0x0a.0.0.1", False),
    ("10.0.0.0/8", False),
    ("localhost", False),
    ("", False),
])
def test_ipv4_filter_text(text, parses, write_capture, out_dir, read_dir):
    result = run_filtered(write_capture, out_dir, read_dir, [text], [])
    assert result == all_file([2, 3, 6] if parses else EVERY)


def test_unparsable_entries_are_dropped_beside_valid_ones(write_capture, out_dir, read_dir):
    texts = ["bogus", "10.0.0.0/8", "010.0.0.5", " 10.0.0.5", "10.0.0.1", "::ffff:10.0.0.5"]
    assert run_filtered(write_capture, out_dir, read_dir, texts, []) == all_file([2, 3, 6])


def test_filter_runs_before_keys(write_capture, out_dir, read_dir):
    # A packet that passes goes to every one of its groups, listed address or not.
    result = run_filtered(write_capture, out_dir, read_dir, ["10.0.0.1"], [53, 80], "host")
    assert result == {
        "trace_10_0_0_2.pcap": g.pcap_file([PACKETS[2]]),
        "trace_10_0_0_1.pcap": g.pcap_file([PACKETS[2], PACKETS[6]]),
    }
