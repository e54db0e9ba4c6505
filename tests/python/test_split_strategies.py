"""Grouping under each strategy: which files a split writes, named how, holding what."""
import flowsieve
import pytest

import pcapgen as g

A, B = "00:1a:2b:3c:4d:5e", "02:00:00:00:00:02"
C, D = "02:00:00:00:00:0c", "02:00:00:00:00:0d"
E, F = "aa:bb:cc:dd:ee:ff", "02:00:00:00:00:0f"
BROADCAST = "ff:ff:ff:ff:ff:ff"

# A small mixed capture; the comments give what each frame is.
MIXED_FRAMES = [
    # 0: TCP request with data
    g.ether(g.ipv4("192.168.1.10", "10.0.0.5", 6, g.tcp(999, 443, b"GET /")), src=A, dst=B),
    # 1: its reply
    g.ether(g.ipv4("10.0.0.5", "192.168.1.10", 6, g.tcp(443, 999, b"HTTP/1.1 200")), src=B, dst=A),
    # 2: UDP 10.0.0.2:53 -> 10.0.0.1:535
    g.ether(g.ipv4("10.0.0.2", "10.0.0.1", 17, g.udp(53, 535, b"dns")), src=C, dst=D),
    # 3, 4: ICMP echo request and reply
    g.ether(g.ipv4("10.0.0.2", "10.0.0.1", 1, g.icmp_echo()), src=C, dst=D),
    g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 1, g.icmp_echo(reply=True)), src=D, dst=C),
    # 5: ARP broadcast
    g.ether(g.arp(C, "10.0.0.2", "10.0.0.1"), src=C, dst=BROADCAST, ether_type=g.ETH_ARP),
    # 6: IPv6 TCP
    g.ether(g.ipv6("2001:db8::1", "2001:db8::2", 6, g.tcp(443, 500, b"v6")), src=E, dst=F),
    # 7: TCP from an address to itself, between equal MAC addresses
    g.ether(g.ipv4("10.0.0.1", "10.0.0.1", 6, g.tcp(1024, 80, b"lo")), src=E, dst=E),
    # 8: bare acknowledgement of session 0/1, padded to 60 bytes
    g.ether(g.ipv4("192.168.1.10", "10.0.0.5", 6, g.tcp(999, 443, flags=0x10)), src=A, dst=B),
    # 9: 802.1Q-tagged UDP between the hosts of session 0/1
    g.ether(g.vlan(g.ipv4("192.168.1.10", "10.0.0.5", 17, g.udp(5000, 53, b"q"))), src=A, dst=B,
            ether_type=g.ETH_VLAN),
]
MIXED = [(1_700_000_000 + i, 7 * i, frame) for i, frame in enumerate(MIXED_FRAMES)]

EXPECTED_GROUPS = {
    "session": {
        "6_10_0_0_5_192_168_1_10_443_999": [0, 1, 8],
        "17_10_0_0_1_10_0_0_2_535_53": [2],
        "1_10_0_0_1_10_0_0_2_0_0": [3, 4],
        "no_session": [5],
        "6_2001_db8__1_2001_db8__2_443_500": [6],
        "6_10_0_0_1_10_0_0_1_80_1024": [7],
        "17_10_0_0_5_192_168_1_10_53_5000": [9],
    },
    "flow": {
        "6_192_168_1_10_10_0_0_5_999_443": [0, 8],
        "6_10_0_0_5_192_168_1_10_443_999": [1],
        "17_10_0_0_2_10_0_0_1_53_535": [2],
        "1_10_0_0_2_10_0_0_1_0_0": [3],
        "1_10_0_0_1_10_0_0_2_0_0": [4],
        "no_flow": [5],
        "6_2001_db8__1_2001_db8__2_443_500": [6],
        "6_10_0_0_1_10_0_0_1_1024_80": [7],
        "17_192_168_1_10_10_0_0_5_5000_53": [9],
    },
    "host": {
        "192_168_1_10": [0, 1, 8, 9],
        "10_0_0_5": [0, 1, 8, 9],
        "10_0_0_2": [2, 3, 4],
        "10_0_0_1": [2, 3, 4, 7],
        "no_host": [5],
        "2001_db8__1": [6],
        "2001_db8__2": [6],
    },
    "hostpair": {
        "10_0_0_5_192_168_1_10": [0, 1, 8, 9],
        "10_0_0_1_10_0_0_2": [2, 3, 4],
        "no_hostpair": [5],
        "2001_db8__1_2001_db8__2": [6],
        "10_0_0_1_10_0_0_1": [7],
    },
    "mac": {
        "001a2b3c4d5e": [0, 1, 8, 9],
        "020000000002": [0, 1, 8, 9],
        "02000000000c": [2, 3, 4, 5],
        "02000000000d": [2, 3, 4],
        "ffffffffffff": [5],
        "aabbccddeeff": [6, 7],
        "02000000000f": [6],
    },
    "bssid": {"no_bssid": list(range(10))},
    "nosplit": {"all": list(range(10))},
}


def expected_files(groups, packets, prefix="trace", link_type=g.LINK_ETHERNET):
    return {f"{prefix}_{name}.pcap": g.pcap_file([packets[i] for i in idx], link_type)
            for name, idx in groups.items()}


@pytest.mark.parametrize("strategy", sorted(EXPECTED_GROUPS))
def test_each_strategy_writes_one_file_per_group(strategy, write_capture, out_dir, read_dir):
    path = write_capture(g.pcap_file(MIXED))
    assert flowsieve.split(path, out_dir, strategy) is None
    assert read_dir(out_dir) == expected_files(EXPECTED_GROUPS[strategy], MIXED)


def test_default_strategy_is_session(write_capture, out_dir, read_dir):
    flowsieve.split(write_capture(g.pcap_file(MIXED)), out_dir)
    assert read_dir(out_dir) == expected_files(EXPECTED_GROUPS["session"], MIXED)


@pytest.mark.parametrize("name,strategy", [
    ("SESSION", "session"), ("Session", "session"), ("HostPair", "hostpair"),
    ("NOSPLIT", "nosplit"), ("BsSiD", "bssid"), ("MAC", "mac"), ("Flow", "flow"),
])
def test_strategy_name_in_any_letter_case(name, strategy, write_capture, out_dir, read_dir):
    flowsieve.split(write_capture(g.pcap_file(MIXED)), out_dir, name)
    assert read_dir(out_dir) == expected_files(EXPECTED_GROUPS[strategy], MIXED)


def test_pcap_output_header_bytes(write_capture, out_dir, read_dir):
    frame = MIXED_FRAMES[2]
    assert len(frame) == 60
    flowsieve.split(write_capture(g.pcap_file([(5, 6, frame, 1000)])), out_dir, "nosplit")
    data = read_dir(out_dir)["trace_all.pcap"]
    assert len(data) == 24 + 16 + 60
    assert data[:24] == bytes.fromhex("d4c3b2a1 0200 0400 00000000 00000000 ffff0000 01000000")
    assert data[24:40] == bytes.fromhex("05000000 06000000 3c000000 e8030000")
    assert data[40:] == frame


def test_host_two_keys_even_under_one_mac(write_capture, out_dir, read_dir):
    # mac keys come from the frame, host keys from the IP header: they are independent.
    frames = [(1, 0, g.ether(g.ipv4("9.0.0.1", "10.0.0.1", 17, g.udp(1, 2)), src=A, dst=A))]
    path = write_capture(g.pcap_file(frames))
    flowsieve.split(path, out_dir + "/host", "host")
    flowsieve.split(path, out_dir + "/mac", "mac")
    flowsieve.split(path, out_dir + "/hostpair", "hostpair")
    assert read_dir(out_dir + "/host") == expected_files({"9_0_0_1": [0], "10_0_0_1": [0]}, frames)
    assert read_dir(out_dir + "/mac") == expected_files({"001a2b3c4d5e": [0]}, frames)
    # 9.0.0.1 sorts before 10.0.0.1 as a number, not as text.
    assert read_dir(out_dir + "/hostpair") == expected_files({"9_0_0_1_10_0_0_1": [0]}, frames)


def test_session_orders_endpoints_by_address_then_port(write_capture, out_dir, read_dir):
    frames = [
        (1, 0, g.ether(g.ipv4("10.0.0.2", "10.0.0.1", 17, g.udp(53, 535)))),
        (2, 0, g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(535, 53)))),
        (3, 0, g.ether(g.ipv4("10.0.0.1", "10.0.0.1", 6, g.tcp(1024, 80)))),
        (4, 0, g.ether(g.ipv4("10.0.0.1", "10.0.0.1", 6, g.tcp(80, 1024)))),
        (5, 0, g.ether(g.ipv6("2001:db8::2", "2001:db8::1", 6, g.tcp(500, 443)))),
        (6, 0, g.ether(g.ipv6("2001:db8:0:1:1:1:1:1", "::ffff:192.0.2.1", 17, g.udp(7, 7)))),
    ]
    flowsieve.split(write_capture(g.pcap_file(frames)), out_dir)
    assert read_dir(out_dir) == expected_files({
        "17_10_0_0_1_10_0_0_2_535_53": [0, 1],
        "6_10_0_0_1_10_0_0_1_80_1024": [2, 3],
        "6_2001_db8__1_2001_db8__2_443_500": [4],
        "17___ffff_192_0_2_1_2001_db8_0_1_1_1_1_1_7_7": [5],
    }, frames)


@pytest.mark.parametrize("address,name", [
    ("2001:db8:0:0:1:0:0:1", "2001_db8__1_0_0_1"),          # first of two equal zero runs
    ("2001:0:0:1:0:0:0:1", "2001_0_0_1__1"),                # the longest zero run
    ("0:1:0:1:0:1:0:1", "0_1_0_1_0_1_0_1"),                 # single zero groups stay
    ("1:0:0:0:0:0:0:0", "1__"),
    ("::", "__"),
    ("FE80::ABCD:EF01", "fe80__abcd_ef01"),
    ("::1.2.3.4", "__102_304"),                             # not mapped: no dotted part
    ("::ffff:0:1.2.3.4", "__ffff_0_102_304"),
    ("::ffff:1.2.3.4", "__ffff_1_2_3_4"),                   # mapped: dotted part
    ("::ffff:0.0.0.0", "__ffff_0_0_0_0"),
    ("0:0:0:0:1:ffff:1.2.3.4", "__1_ffff_102_304"),
])
def test_ipv6_address_text(address, name, write_capture, out_dir, read_dir):
    frames = [(1, 0, g.ether(g.ipv6(address, address, 17, g.udp(1, 2))))]
    flowsieve.split(write_capture(g.pcap_file(frames)), out_dir, "host")
    assert read_dir(out_dir) == expected_files({name: [0]}, frames)


def test_raw_ip_link_has_no_mac_keys(write_capture, out_dir, read_dir):
    frames = [(1, 0, g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1000, 2000, b"x"))),
              (2, 0, g.ipv6("2001:db8::1", "2001:db8::2", 17, g.udp(1000, 2000, b"y")))]
    path = write_capture(g.pcap_file(frames, link_type=g.LINK_RAW))
    flowsieve.split(path, out_dir + "/mac", "mac")
    flowsieve.split(path, out_dir + "/session", "session")
    assert read_dir(out_dir + "/mac") == expected_files({"no_mac": [0, 1]}, frames,
                                                        link_type=g.LINK_RAW)
    assert read_dir(out_dir + "/session") == expected_files({
        "17_10_0_0_1_10_0_0_2_1000_2000": [0],
        "17_2001_db8__1_2001_db8__2_1000_2000": [1],
    }, frames, link_type=g.LINK_RAW)


BSS1, BSS2, BSS3 = "02:00:00:00:0b:01", "02:00:00:00:0b:02", "02:00:00:00:0b:03"
STA1, STA2 = "02:00:00:00:0a:01", "02:00:00:00:0a:02"
UDP_PAYLOAD = g.llc_snap(g.ipv4("10.1.1.1", "10.1.1.2", 17, g.udp(1000, 2000, b"w")))
WIFI_FRAMES = [
    # 0: data, no direction bit: BSSID is address 3; carries IPv4 UDP
    g.dot11(UDP_PAYLOAD, addr1=STA1, addr2=STA2, addr3=BSS1),
    # 1: data to the distribution system: BSSID is address 1
    g.dot11(b"", to_ds=True, addr1=BSS2, addr2=STA1, addr3=STA2),
    # 2: data from the distribution system: BSSID is address 2
    g.dot11(b"", from_ds=True, addr1=STA1, addr2=BSS3, addr3=STA2),
    # 3: WDS data (both bits): no BSSID; LLC/SNAP after the 30-byte header
    g.dot11(UDP_PAYLOAD, to_ds=True, from_ds=True, addr1=STA2, addr2=STA1),
    # 4: management (beacon): BSSID is address 3
    g.dot11(b"\x00" * 12, frame_type=0, subtype=8, addr1=BROADCAST, addr2=BSS1, addr3=BSS1),
    # 5: control frame with a full 24-byte header: no BSSID
    g.dot11(b"", frame_type=1, subtype=11, addr1=STA1, addr2=STA2, addr3=BSS2),
    # 6: too short for an 802.11 header: nothing at all
    g.dot11(b"", addr1=STA1, addr2=STA2, addr3=BSS1)[:20],
    # 7: QoS data (2 more header bytes shift the LLC/SNAP header): MAC fields, no IP
    g.dot11(b"\x00\x00" + UDP_PAYLOAD, subtype=8, addr1=STA1, addr2=STA2, addr3=BSS3),
]
WIFI = [(100 + i, i, frame) for i, frame in enumerate(WIFI_FRAMES)]
WIFI_GROUPS = {
    "bssid": {"020000000b01": [0, 4], "020000000b02": [1], "020000000b03": [2, 7],
              "no_bssid": [3, 5, 6]},
    "session": {"17_10_1_1_1_10_1_1_2_1000_2000": [0, 3], "no_session": [1, 2, 4, 5, 6, 7]},
    "mac": {"020000000a01": [0, 1, 2, 3, 5, 7], "020000000a02": [0, 3, 5, 7],
            "020000000b02": [1], "020000000b03": [2], "020000000b01": [4],
            "ffffffffffff": [4], "no_mac": [6]},
}


@pytest.mark.parametrize("strategy", sorted(WIFI_GROUPS))
@pytest.mark.parametrize("link_type", [g.LINK_80211, g.LINK_RADIOTAP])
def test_80211_frames(strategy, link_type, write_capture, out_dir, read_dir):
    packets = WIFI if link_type == g.LINK_80211 else [(s, u, g.radiotap(f, 12)) for s, u, f in WIFI]
    flowsieve.split(write_capture(g.pcap_file(packets, link_type=link_type)), out_dir, strategy)
    assert read_dir(out_dir) == expected_files(WIFI_GROUPS[strategy], packets, link_type=link_type)


@pytest.mark.parametrize("name,prefix", [
    ("trace.pcap", "trace"),
    ("a.b.pcapng", "a.b"),
    (".pcap", ".pcap"),
    ("noextension", "noextension"),
    ("tr ace.cap", "tr ace"),
    ("träce:1.pcap", "träce:1"),
    ("trailingdot.", "trailingdot"),
    ("dir.d/noext", "noext"),
    ("dir.d/.hidden.pcap", ".hidden"),
])
def test_file_prefix_from_input_name(name, prefix, write_capture, tmp_path, out_dir, read_dir):
    frames = MIXED[:2]
    (tmp_path / "dir.d").mkdir()
    flowsieve.split(write_capture(g.pcap_file(frames), name), out_dir)
    assert read_dir(out_dir) == expected_files(
        {"6_10_0_0_5_192_168_1_10_443_999": [0, 1]}, frames, prefix=prefix)
