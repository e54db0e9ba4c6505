"""The pcap output form whatever the input form, buffering and the open-file bound,
and how output files are named and what happens to files already in the directory."""
import flowsieve
import pytest

import pcapgen as g

TCP = g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(1000, 80, b"data")))


@pytest.mark.parametrize("big_endian", [False, True])
@pytest.mark.parametrize("nanos", [False, True])
def test_any_pcap_input_is_written_little_endian_microseconds(big_endian, nanos, write_capture,
                                                              out_dir, read_dir):
    fractions = [0, 999, 1000, 999_999_999] if nanos else [0, 999, 999_999, 1_500_000]
    packets = [(1_700_000_000 + i, frac, TCP, 1514) for i, frac in enumerate(fractions)]
    packets.append((7, 0, b"", 0))  # an empty record
    data = g.pcap_file(packets, big_endian=big_endian, nanos=nanos, snaplen=96)
    flowsieve.split(write_capture(data), out_dir, "nosplit")
    usec = [f // 1000 for f in fractions] if nanos else fractions
    expected = [(1_700_000_000 + i, u, TCP, 1514) for i, u in enumerate(usec)] + [(7, 0, b"", 0)]
    assert read_dir(out_dir) == {"trace_all.pcap": g.pcap_file(expected)}
    assert read_dir(out_dir)["trace_all.pcap"][:4] == b"\xd4\xc3\xb2\xa1"


@pytest.mark.parametrize("link_type", [0, 101, 65537, 0x30000069])
def test_link_type_field_is_copied_whole(link_type, write_capture, out_dir, read_dir):
    ip_packet = g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2, b"x"))
    for big_endian in (False, True):
        data = g.pcap_file([(1, 2, ip_packet)], link_type=link_type, big_endian=big_endian)
        flowsieve.split(write_capture(data), out_dir, "nosplit")
        assert read_dir(out_dir) == {"trace_all.pcap": g.pcap_file([(1, 2, ip_packet)], link_type)}


def test_record_larger_than_snapshot_length_is_written_whole(write_capture, out_dir, read_dir):
    big = g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 253, b"z" * 70000, total_length=0))
    flowsieve.split(write_capture(g.pcap_file([(1, 2, big)], snaplen=262144)), out_dir, "nosplit")
    assert read_dir(out_dir) == {"trace_all.pcap": g.pcap_file([(1, 2, big)])}


@pytest.mark.parametrize("header_tail", [b"", b"\x01" * 10, b"\x01" * 15])
def test_header_only_capture_writes_nothing(header_tail, write_capture, tmp_path, read_dir):
    out = tmp_path / "deep" / "er" / "out"
    flowsieve.split(write_capture(g.pcap_file([]) + header_tail), str(out))
    assert out.is_dir() and read_dir(out) == {}


def test_unusual_header_versions_read_normally(write_capture, out_dir, read_dir):
    data = bytearray(g.pcap_file([(1, 2, TCP)]))
    data[4:8] = b"\x01\x00\x07\x00"
    flowsieve.split(write_capture(bytes(data)), out_dir, "nosplit")
    assert read_dir(out_dir) == {"trace_all.pcap": g.pcap_file([(1, 2, TCP)])}


# Several sessions in round-robin order, payloads from 0 to 1400 bytes, plus ICMP.
INTERLEAVED = g.interleaved_sessions(7, 9) + [
    (1_600_000_100, i, g.ether(g.ipv4("10.9.9.9", "10.0.0.1", 1, g.icmp_echo(seq=i))))
    for i in range(3)]


@pytest.mark.parametrize("strategy", ["session", "host", "flow"])
@pytest.mark.parametrize("output_type", ["pcap", "l7"])
@pytest.mark.parametrize("max_sessions,buffer_bytes", [
    (1, 10000), (0, 10000), (10000, 0), (1, 0), (0, 1), (2, 17), (3, 1500), (6, 100000),
])
def test_open_file_bound_and_buffer_size_do_not_change_bytes(
        strategy, output_type, max_sessions, buffer_bytes, write_capture, tmp_path, read_dir):
    path = write_capture(g.pcap_file(INTERLEAVED))
    reference, variant = tmp_path / "reference", tmp_path / "variant"
    flowsieve.split(path, str(reference), strategy, max_sessions=2**32 - 1,
                    buffer_bytes=10**7, output_type=output_type)
    flowsieve.split(path, str(variant), strategy, max_sessions=max_sessions,
                    buffer_bytes=buffer_bytes, output_type=output_type)
    expected = read_dir(reference)
    assert len(expected) >= 7
    assert read_dir(variant) == expected


def test_interleaved_sessions_keep_their_packets_in_order(write_capture, out_dir, read_dir):
    packets = g.interleaved_sessions(3, 4)
    flowsieve.split(write_capture(g.pcap_file(packets)), out_dir, max_sessions=1, buffer_bytes=0)
    assert read_dir(out_dir) == {
        f"trace_6_10_1_0_{i}_192_0_2_1_{1024 + i}_80.pcap": g.pcap_file(packets[i::3])
        for i in range(3)}


@pytest.mark.parametrize("max_sessions", [10000, 1])
def test_earlier_files_replaced_truncated_or_left_alone(max_sessions, write_capture, tmp_path,
                                                        read_dir):
    out = tmp_path / "out"
    out.mkdir()
    name = "trace_6_10_0_0_1_10_0_0_2_1000_80.pcap"
    (out / name).write_bytes(b"an earlier final file")
    (out / ("." + name.replace("1000_80", "1000_81") + ".tmp")).write_bytes(b"x" * 5000)
    unrelated = {
        "notes.txt": b"keep me",
        ".trace_other.pcap.tmp": b"left by someone else",
        "trace_6_10_0_0_1_10_0_0_3_1000_80.pcap": b"an earlier group",
        "trace_6_10_0_0_1_10_0_0_2_1000_80.l7": b"other output type",
    }
    for n, content in unrelated.items():
        (out / n).write_bytes(content)
    to_81 = g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(1000, 81)))
    packets = [(1, 0, TCP), (2, 0, to_81), (3, 0, TCP), (4, 0, to_81)]
    flowsieve.split(write_capture(g.pcap_file(packets)), str(out), max_sessions=max_sessions)
    assert read_dir(out) == {
        name: g.pcap_file(packets[0::2]),
        name.replace("1000_80", "1000_81"): g.pcap_file(packets[1::2]),
        **unrelated,
    }


# Two IPv6 flow keys whose names sanitize alike:
# 6_2001:db8::1:2_3::_1000_80 and 6_2001:db8::1_2:3::_1000_80.
COLLIDING = [
    g.ether(g.ipv6("2001:db8::1:2", "3::", 6, g.tcp(1000, 80, b"first"))),
    g.ether(g.ipv6("2001:db8::1", "2:3::", 6, g.tcp(1000, 80, b"second"))),
]


@pytest.mark.parametrize("order", [(0, 1), (1, 0)])
@pytest.mark.parametrize("max_sessions", [10000, 1])
def test_colliding_names_get_a_counter(order, max_sessions, write_capture, out_dir, read_dir):
    packets = [(10 + i, 0, COLLIDING[k]) for i, k in enumerate(order * 3)]
    flowsieve.split(write_capture(g.pcap_file(packets)), out_dir, "flow", max_sessions=max_sessions)
    first, second = packets[0::2], packets[1::2]
    assert read_dir(out_dir) == {
        "trace_6_2001_db8__1_2_3___1000_80.pcap": g.pcap_file(first),
        "trace_6_2001_db8__1_2_3___1000_80_2.pcap": g.pcap_file(second),
    }


# Host keys ::ffff:1.2.3.4 (IPv4-mapped) and ::ffff:1:2:3:4 sanitize alike, and
# ::ffff:1:2:3:4:2 sanitizes to the name the second of them gets with its counter.
MAPPED, PLAIN, PLAIN2 = "::ffff:1.2.3.4", "::ffff:1:2:3:4", "::ffff:1:2:3:4:2"


@pytest.mark.parametrize("order,names", [
    ((MAPPED, PLAIN, PLAIN2), ("", "_2", "_2_2")),
    ((PLAIN2, MAPPED, PLAIN), ("_2", "", "_3")),
    ((PLAIN, PLAIN2, MAPPED), ("", "_2", "_3")),
])
def test_counter_skips_names_taken_by_other_keys(order, names, write_capture, out_dir, read_dir):
    packets = [(i, 0, g.ether(g.ipv6(a, a, 17, g.udp(1, 2, a.encode())))) for i, a in enumerate(order)]
    packets += [(10 + i, 0, frame) for i, (_, _, frame) in enumerate(packets)]
    flowsieve.split(write_capture(g.pcap_file(packets)), out_dir, "host", output_type="l7")
    assert read_dir(out_dir) == {
        f"trace___ffff_1_2_3_4{suffix}.l7": address.encode() * 2
        for address, suffix in zip(order, names)}


@pytest.mark.parametrize("src,dst", [(MAPPED, PLAIN), (PLAIN, MAPPED)])
def test_source_key_is_written_before_destination_key(src, dst, write_capture, out_dir, read_dir):
    # The name without a counter goes to the source address; the second packet tells which.
    packets = [(1, 0, g.ether(g.ipv6(src, dst, 17, g.udp(1, 2, b"x")))),
               (2, 0, g.ether(g.ipv6(src, src, 17, g.udp(1, 2, b"y"))))]
    flowsieve.split(write_capture(g.pcap_file(packets)), out_dir, "host", output_type="l7")
    assert read_dir(out_dir) == {"trace___ffff_1_2_3_4.l7": b"xy", "trace___ffff_1_2_3_4_2.l7": b"x"}
