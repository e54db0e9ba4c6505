"""The bytes of an archive: header, records, offset lists, flow table, index and footer, for
each strategy and with filters, checked field by field and byte for byte."""
import dataclasses
import struct

import flowsieve
import pytest

import archive_support as s
import pcapgen as g


@pytest.fixture(scope="module")
def mixed_capture(tmp_path_factory):
    path = tmp_path_factory.mktemp("mixed") / "mixed.pcap"
    path.write_bytes(s.capture_bytes(s.mixed_packets()))
    return str(path)


def build(capture, tmp_path, *args, **kwargs):
    out = tmp_path / "out.fsieve"
    assert flowsieve.create_archive(capture, str(out), *args, **kwargs) is None
    assert not (tmp_path / "out.fsieve.tmp").exists()
    return out.read_bytes()


@pytest.mark.parametrize("capture,link_type", [
    (g.pcap_file([]), 1),
    (g.pcap_file([], link_type=101), 101),
    (g.pcap_file([], link_type=127, big_endian=True, nanos=True), 127),
    (g.pcapng_file([], link_type=105), 105),
    (g.pcap_file([], link_type=0xFFFFFFFF), 0xFFFFFFFF),
])
@pytest.mark.parametrize("strategy", s.STRATEGIES)
def test_capture_without_packets_gives_the_240_byte_archive(capture, link_type, strategy,
                                                            tmp_path, write_capture):
    data = build(write_capture(capture), tmp_path, strategy)
    assert len(data) == 240
    assert data == s.empty_archive(link_type)


@pytest.mark.parametrize("ip_filters,port_filters", [
    (["192.0.2.99"], []),
    ([], [7]),
    (["10.0.0.1"], [443]),               # both conditions must hold, on any side
    (["::ffff:10.0.0.1"], []),           # a mapped IPv6 address matches no IPv4 packet
])
def test_capture_with_every_packet_filtered_out(ip_filters, port_filters, mixed_capture, tmp_path):
    data = build(mixed_capture, tmp_path, "host", 1, ip_filters, port_filters)
    assert data == s.empty_archive(1)
    archive = flowsieve.Archive.open(str(tmp_path / "out.fsieve"))
    assert (len(archive), archive.flows(), archive.find_by_ip("::"), archive.find_by_port(0),
            archive.find_by_protocol("tcp")) == (0, [], [], [], [])


FILTERS = [
    ((), ()),
    (("10.0.0.1",), ()),
    ((), (443,)),
    (("10.0.0.5", "2001:db8::2"), (999, 500)),
    ((), (0,)),                                   # ICMP, ICMPv6 and GRE, not ARP
    (("10.0.0.0/8", "host", "010.0.0.1", " 10.0.0.1"), ()),   # none parses: no condition
    (("10.0.0.2", "bogus"), (300, 0)),
]


@pytest.mark.parametrize("ip_filters,port_filters", FILTERS)
@pytest.mark.parametrize("strategy", s.STRATEGIES)
def test_archive_is_byte_exact(strategy, ip_filters, port_filters, mixed_capture, tmp_path):
    data = build(mixed_capture, tmp_path, strategy, 10000, list(ip_filters), list(port_filters))
    expected = s.expected_archive(s.mixed_packets(), strategy, ip_filters, port_filters)
    got = s.parse_archive(data)
    # Part by part first, for a readable failure; then every byte.
    for part in ("header", "footer", "records", "flows", "index", "size"):
        assert got[part] == expected[part], part
    assert data == s.encode_archive(expected)


def many_mixed_packets(rounds=30):
    """The mixed packets over and over (about 700 KB of capture)."""
    return [dataclasses.replace(p, ts_sec=p.ts_sec + 10 * i)
            for i in range(rounds) for p in s.mixed_packets()]


# A capture of some hundred kilobytes in each byte order and time unit: the
# records fill the builder's buffer a few times over and their positions
# need long LEB128 differences.
@pytest.mark.parametrize("ip_filters,port_filters", [((), ()), (("10.0.0.5",), ()), ((), (53,))])
@pytest.mark.parametrize("strategy", s.STRATEGIES)
def test_large_capture_is_byte_exact(strategy, ip_filters, port_filters, tmp_path, write_capture):
    packets = many_mixed_packets()
    expected = s.encode_archive(s.expected_archive(packets, strategy, ip_filters, port_filters))
    frames = [(p.ts_sec, p.ts_usec, p.data, p.orig) for p in packets]
    captures = {
        "pcap": s.capture_bytes(packets),
        "big-endian": g.pcap_file(frames, big_endian=True),
        "nanoseconds": g.pcap_file([(t, us * 1000, d, o) for t, us, d, o in frames], nanos=True),
    }
    for name, capture in captures.items():
        data = build(write_capture(capture, name + ".pcap"), tmp_path, strategy, 10000,
                     list(ip_filters), list(port_filters))
        assert data == expected, name


@pytest.mark.parametrize("strategy", ["host", "mac"])
def test_two_keys_store_the_packet_twice_back_to_back(strategy, mixed_capture, tmp_path):
    got = s.parse_archive(build(mixed_capture, tmp_path, strategy))
    packets = s.mixed_packets()
    records = got["records"]
    # Packet 0 (two addresses, two MAC addresses) opens two flows with adjacent records.
    assert records[0]["data"] == records[1]["data"] == packets[0].data
    assert records[1]["pos"] == records[0]["pos"] + 16 + len(packets[0].data)
    assert [f["positions"][0] for f in got["flows"][:2]] == [records[0]["pos"], records[1]["pos"]]
    # Packet 7 (one address to itself, equal MAC addresses) is stored once.
    assert sum(r["data"] == packets[7].data for r in records) == 1
    # Every packet is stored once per key, in capture order.
    expected = [p.data for p in packets for _ in s.keys(strategy, p)]
    assert [r["data"] for r in records] == expected
    assert sum(f["packet_count"] for f in got["flows"]) == len(records)


def test_flow_fields_of_the_mixed_capture_under_session(mixed_capture, tmp_path):
    flows = s.parse_archive(build(mixed_capture, tmp_path))["flows"]
    mapped = lambda a: bytes(10) + b"\xff\xff" + bytes(int(x) for x in a.split("."))
    first = flows[0]
    assert first["id"] == 1 and first["proto"] == 6
    assert first["src_addr"] == mapped("192.168.1.10") == bytes.fromhex("00000000000000000000ffffc0a8010a")
    assert (first["dst_addr"], first["src_port"], first["dst_port"]) == (mapped("10.0.0.5"), 999, 443)
    assert first["packet_count"] == 6
    # The first packet's time, then the last stored one's, which lies before it.
    assert first["start_ts"] == s.T0 * 10**6 + 5
    assert first["end_ts"] == (s.T0 + 6) * 10**6
    assert first["total_bytes"] == sum(p.orig for i, p in enumerate(s.mixed_packets())
                                       if i in (0, 1, 4, 8, 10, 12))
    arp = flows[3]
    assert (arp["proto"], arp["src_addr"], arp["dst_addr"], arp["src_port"], arp["dst_port"]) == (
        0, bytes(16), bytes(16), 0, 0)
    ipv6 = flows[4]
    assert ipv6["src_addr"] == bytes.fromhex("20010db8000000000000000000000001")
    assert [f["id"] for f in flows] == list(range(1, 10))


def test_index_groups_are_sorted_and_free_of_repeats(mixed_capture, tmp_path):
    index = s.parse_archive(build(mixed_capture, tmp_path))["index"]
    for kind in ("addr", "port", "proto"):
        pairs, groups = index[kind]
        keys = [k for k, _ in groups]
        assert keys == sorted(keys) and len(set(keys)) == len(keys)
        for _, ids in groups:
            assert ids == sorted(set(ids))
        assert pairs == sum(len(ids) for _, ids in groups)
    # The flow from 10.0.0.1 to itself (id 6) is listed once under that address.
    groups = dict(index["addr"][1])
    assert groups[s.addr16("10.0.0.1")] == [2, 3, 6]
    assert groups[bytes(16)] == [4]               # ARP has no IP layer
    # Ports sort by value (0, 53, 80, 300, ...), not by their little-endian bytes.
    assert [k for k, _ in index["port"][1]] == [0, 53, 80, 300, 443, 500, 999, 1024, 5000]
    assert index["proto"][1] == [(0, [4]), (1, [3]), (6, [1, 6]), (17, [2, 5, 7]),
                                 (47, [9]), (58, [8])]
    # The header packs its six fields at 0, 8, 12, 20, 24, 32.
    a, p, q = (s.section_length(index[k], w) for k, w in (("addr", 16), ("port", 2), ("proto", 1)))
    assert index["header"] == (0, a, a, p, a + p, q)


def test_index_header_bytes(mixed_capture, tmp_path):
    data = build(mixed_capture, tmp_path)
    start = s.footer_field(data, s.F_INDEX_OFFSET)
    raw = data[start:start + 36]
    a = struct.unpack_from("<I", raw, 8)[0]
    p = struct.unpack_from("<I", raw, 20)[0]
    assert struct.unpack_from("<Q", raw, 0)[0] == 0
    assert struct.unpack_from("<Q", raw, 12)[0] == a
    assert struct.unpack_from("<Q", raw, 24)[0] == a + p
    q = struct.unpack_from("<I", raw, 32)[0]
    assert s.footer_field(data, s.F_INDEX_LENGTH) == 36 + a + p + q
    assert start + 36 + a + p + q + 128 == len(data)


def test_records_300_bytes_apart_encode_as_ac_02(tmp_path, write_capture):
    frame = g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2, bytes(284 - 42))))
    assert len(frame) == 284
    data = build(write_capture(g.pcap_file([(1, 0, frame), (2, 0, frame), (3, 0, frame[:60])])),
                 tmp_path)
    flow = s.parse_archive(data)["flows"][0]
    assert flow["offset_list"] == struct.pack("<Q", 64) + b"\xac\x02\xac\x02"
    assert flow["offset_list_len"] == 12


def test_one_packet_flow_has_an_eight_byte_list(tmp_path, write_capture):
    frame = g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(888, 80)))
    data = build(write_capture(g.pcap_file([(7, 8, frame)])), tmp_path)
    got = s.parse_archive(data)
    assert got["flows"][0]["offset_list"] == struct.pack("<Q", 64)
    assert len(data) == 64 + 16 + 60 + 8 + 96 + got["footer"]["index_length"] + 128


def test_link_type_and_timestamps_come_from_the_capture(tmp_path, write_capture):
    packet = g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(5, 6, b"raw"))
    capture = g.pcap_file([(3, 123456789, packet)], link_type=101, nanos=True, big_endian=True)
    got = s.parse_archive(build(write_capture(capture), tmp_path))
    assert got["header"]["link_type"] == 101
    assert got["records"] == [{"pos": 64, "ts_sec": 3, "ts_usec": 123456, "orig_len": len(packet),
                               "data": packet}]
    assert got["flows"][0]["start_ts"] == 3_123_456


def test_max_sessions_does_not_limit_flows(mixed_capture, tmp_path):
    one = build(mixed_capture, tmp_path, "flow", 1)
    assert one == s.encode_archive(s.expected_archive(s.mixed_packets(), "flow"))
    assert s.footer_field(one, s.F_FLOW_COUNT) == 10


def test_existing_output_and_stale_temporary_file_are_replaced(mixed_capture, tmp_path):
    out = tmp_path / "out.fsieve"
    out.write_bytes(b"old archive")
    (tmp_path / "out.fsieve.tmp").write_bytes(b"x" * 100000)
    data = build(mixed_capture, tmp_path, "nosplit")
    assert data == s.encode_archive(s.expected_archive(s.mixed_packets(), "nosplit"))


def test_pcapng_capture(tmp_path, write_capture):
    packets = s.mixed_packets()
    capture = g.pcapng_file([(p.ts_sec * 10**6 + p.ts_usec, p.data) for p in packets
                             if p.orig == len(p.data)])
    data = build(write_capture(capture, "trace.pcapng"), tmp_path, "hostpair")
    expected = s.expected_archive([p for p in packets if p.orig == len(p.data)], "hostpair")
    assert data == s.encode_archive(expected)


def test_pcapng_flows_take_their_fields_from_their_own_interface(tmp_path, write_capture):
    # Interface 0 is Ethernet, interface 1 raw IP: each flow's addresses and
    # ports come from its first packet read with that packet's link type.
    raw = g.ipv4("10.1.1.1", "10.2.2.2", 17, g.udp(4000, 53))
    framed = g.ether(g.ipv4("10.3.3.3", "10.4.4.4", 6, g.tcp(5000, 80)))
    capture = b"".join([g.pcapng_shb(), g.pcapng_idb(g.LINK_ETHERNET), g.pcapng_idb(101),
                        g.pcapng_epb(raw, 1, interface=1), g.pcapng_epb(framed, 2, interface=0),
                        g.pcapng_epb(raw, 3, interface=1)])
    out = tmp_path / "two.fsieve"
    flowsieve.create_archive(write_capture(capture, "two.pcapng"), str(out))
    flows = [(f.proto, f.src_addr, f.dst_addr, f.src_port, f.dst_port, f.packet_count)
             for f in flowsieve.Archive.open(str(out)).flows()]
    assert flows == [(17, "10.1.1.1", "10.2.2.2", 4000, 53, 2), (6, "10.3.3.3", "10.4.4.4", 5000, 80, 1)]
