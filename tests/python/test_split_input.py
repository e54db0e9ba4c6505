"""pcapng input and standard input."""
import struct
import subprocess
import sys

import flowsieve
import pytest

import pcapgen as g

FRAME_A = g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(1000, 80, b"a")))
FRAME_B = g.ether(g.ipv4("10.0.0.2", "10.0.0.1", 6, g.tcp(80, 1000, b"bb")))
RAW = g.ipv4("10.0.0.3", "10.0.0.4", 17, g.udp(5, 6, b"raw"))
S = 1_700_000_000


def pcapng(blocks, big_endian=False):
    return g.pcapng_shb(big_endian) + b"".join(blocks)


def interfaces_and_packets(be):
    """Blocks of a capture with five interfaces and other blocks in between, and the records
    (ts_sec, ts_usec, data, orig_len) that must come out of it."""
    blocks = [
        g.pcapng_idb(g.LINK_ETHERNET, tsresol=9, big_endian=be),     # 0: nanoseconds
        g.pcapng_idb(g.LINK_RAW, big_endian=be),                     # 1: raw IP, microseconds
        g.pcapng_block(5, b"\x00" * 20, be),                         # interface statistics
        g.pcapng_idb(g.LINK_ETHERNET, tsresol=3, big_endian=be),     # 2: milliseconds
        g.pcapng_idb(g.LINK_ETHERNET, tsresol=0x8A, big_endian=be),  # 3: power of two: ignored
        g.pcapng_idb(g.LINK_ETHERNET, tsresol=0, big_endian=be),     # 4: seconds
        g.pcapng_epb(FRAME_A, S * 10**9 + 123_456_789, 0, 1514, be),
        g.pcapng_epb(RAW, (S + 1) * 10**6 + 42, 1, big_endian=be),
        g.pcapng_block(4, b"\x00" * 8, be),                          # name resolution
        g.pcapng_epb(FRAME_B, (S + 2) * 1000 + 7, 2, big_endian=be),
        g.pcapng_block(0x40000BAD, b"custom", be),
        g.pcapng_epb(FRAME_A, (S + 3) * 10**6 + 999_999, 3, big_endian=be),
        g.pcapng_epb(FRAME_B, S + 4, 4, big_endian=be),
        g.pcapng_epb(FRAME_A, 5 * 10**6 + 5, 9, big_endian=be),      # no such interface
        # An interface described after the first packet block is not registered.
        g.pcapng_idb(g.LINK_RAW, tsresol=9, big_endian=be),
        g.pcapng_epb(FRAME_B, 6 * 10**6 + 6, 5, big_endian=be),
        g.pcapng_epb(b"", 7 * 10**9, 0, 0, big_endian=be),
    ]
    records = [
        (S, 123_456, FRAME_A, 1514),
        (S + 1, 42, RAW, len(RAW)),
        (S + 2, 7000, FRAME_B, len(FRAME_B)),
        (S + 3, 999_999, FRAME_A, len(FRAME_A)),
        (S + 4, 0, FRAME_B, len(FRAME_B)),
        (5, 5, FRAME_A, len(FRAME_A)),
        (6, 6, FRAME_B, len(FRAME_B)),
        (7, 0, b"", 0),
    ]
    return blocks, records


@pytest.mark.parametrize("big_endian", [False, True])
def test_pcapng_interfaces_resolutions_and_link_types(big_endian, write_capture, out_dir,
                                                      read_dir):
    blocks, records = interfaces_and_packets(big_endian)
    path = write_capture(pcapng(blocks, big_endian), "trace.pcapng")
    flowsieve.split(path, out_dir + "/all", "nosplit")
    assert read_dir(out_dir + "/all") == {"trace_all.pcap": g.pcap_file(records)}
    # Each packet is dissected with its own interface's link type; the file header keeps the
    # first interface's.
    flowsieve.split(path, out_dir + "/session", "session")
    assert read_dir(out_dir + "/session") == {
        "trace_6_10_0_0_1_10_0_0_2_1000_80.pcap": g.pcap_file([records[i] for i in (0, 2, 3, 4, 5, 6)]),
        "trace_17_10_0_0_3_10_0_0_4_5_6.pcap": g.pcap_file([records[1]]),
        "trace_no_session.pcap": g.pcap_file([records[7]]),
    }


def test_pcapng_link_type_is_the_first_interfaces(write_capture, out_dir, read_dir):
    data = pcapng([g.pcapng_idb(g.LINK_RAW), g.pcapng_idb(g.LINK_ETHERNET),
                   g.pcapng_epb(FRAME_A, 10, 1), g.pcapng_epb(RAW, 11, 0)])
    flowsieve.split(write_capture(data, "x.pcapng"), out_dir, "nosplit")
    expected = [(0, 10, FRAME_A, len(FRAME_A)), (0, 11, RAW, len(RAW))]
    assert read_dir(out_dir) == {"x_all.pcap": g.pcap_file(expected, g.LINK_RAW)}


def idb(link_type, options):
    """An interface block with the given (code, value) options, each padded to 4 bytes."""
    body = struct.pack("<HHI", link_type, 0, 0)
    for code, value in options:
        body += struct.pack("<HH", code, len(value)) + value + b"\x00" * (-len(value) % 4)
    return g.pcapng_block(1, body + b"\x00" * 4)


M = 2**32 - 1


@pytest.mark.parametrize("options,ticks,ts", [
    ([], 2**64 - 1, ((2**64 - 1) // 10**6 & M, (2**64 - 1) % 10**6)),
    ([(9, b"\x06")], 5 * 10**6 + 4, (5, 4)),
    ([(9, b"\x09")], S * 10**9 + 999, (S, 0)),
    ([(9, b"\x09")], S * 10**9 + 1000, (S, 1)),
    ([(9, b"\x09")], 2**64 - 1, ((2**64 - 1) // 10**9 & M, (2**64 - 1) % 10**9 // 1000)),
    ([(9, b"\x03")], S * 1000 + 999, (S, 999_000)),
    ([(9, b"\x01")], 25, (2, 500_000)),
    ([(9, b"\x00")], S, (S, 0)),
    ([(9, b"\x13")], 10**19 + 3 * 10**13, (1, 3)),
    ([(9, b"\x8a")], 5 * 10**6 + 4, (5, 4)),
    ([(9, b"\x09"), (9, b"\x8a")], 5 * 10**9 + 4000, (5, 4)),
    ([(9, b"\x03"), (9, b"\x06")], 5 * 10**6 + 4, (5, 4)),
    ([(2, b"eth0"), (9, b"\x09\x00\x00")], 5 * 10**9 + 4000, (5, 4)),
    ([(9, b"")], 5 * 10**6 + 4, (5, 4)),
    ([(0, b""), (9, b"\x09")], 5 * 10**6 + 4, (5, 4)),
])
def test_pcapng_timestamp_resolution(options, ticks, ts, write_capture, out_dir, read_dir):
    data = pcapng([idb(g.LINK_ETHERNET, options), g.pcapng_epb(FRAME_A, ticks)])
    flowsieve.split(write_capture(data, "t.pcapng"), out_dir, "nosplit")
    assert read_dir(out_dir) == {"t_all.pcap": g.pcap_file([(*ts, FRAME_A)])}


def spb(data_area, orig_len):
    """A Simple Packet Block whose data area (packet and filler) is given whole."""
    return g.pcapng_block(3, struct.pack("<I", orig_len) + data_area)


def test_simple_packet_blocks(write_capture, out_dir, read_dir):
    tcp61 = g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(1000, 80, b"x" * 7)))
    assert len(tcp61) == 61
    data62 = bytes(range(62))
    blocks = [
        g.pcapng_idb(g.LINK_ETHERNET),
        g.pcapng_epb(FRAME_A, 1_000_001),
        spb(b"", 77),                         # empty: a packet without bytes, then go on
        spb(tcp61 + b"\xee" * 3, 61),         # the filler is not part of the packet
        spb(data62 + b"\xee" * 2, 1514),      # captured short: the whole data area
        spb(data62 + b"\xee" * 2, 10),
        g.pcapng_epb(FRAME_B, 2_000_002),
    ]
    flowsieve.split(write_capture(pcapng(blocks), "t.pcapng"), out_dir, "nosplit")
    assert read_dir(out_dir) == {"t_all.pcap": g.pcap_file([
        (1, 1, FRAME_A, len(FRAME_A)),
        (0, 0, b"", 77),
        (0, 0, tcp61, 61),
        (0, 0, data62 + b"\xee" * 2, 1514),
        (0, 0, data62[:10], 10),
        (2, 2, FRAME_B, len(FRAME_B)),
    ])}


def test_simple_packet_blocks_without_interface(write_capture, out_dir, read_dir):
    blocks = [spb(FRAME_A, len(FRAME_A)), spb(FRAME_B, len(FRAME_B))]
    flowsieve.split(write_capture(pcapng(blocks, False), "t.pcapng"), out_dir)
    assert read_dir(out_dir) == {"t_6_10_0_0_1_10_0_0_2_1000_80.pcap": g.pcap_file(
        [(0, 0, FRAME_A), (0, 0, FRAME_B)])}


@pytest.mark.parametrize("data", [
    b"\x0a\x0d\x0d\x0a",
    b"\x0a\x0d\x0d\x0a\x00\x00\x00",
    g.pcapng_shb() + g.pcapng_idb(),
    g.pcapng_shb() + g.pcapng_idb() + g.pcapng_epb(FRAME_A, 1)[:-1],  # last block cut short
    g.pcapng_shb() + g.pcapng_idb() + b"\x06\x00\x00\x00",             # no room for a length
])
def test_pcapng_without_complete_packets(data, write_capture, out_dir, read_dir):
    flowsieve.split(write_capture(data, "t.pcapng"), out_dir)
    assert read_dir(out_dir) == {}


def test_sections_before_the_first_packet_share_one_interface_list(write_capture, out_dir,
                                                                   read_dir):
    data = (g.pcapng_shb() + g.pcapng_idb(g.LINK_ETHERNET)
            + g.pcapng_shb(True) + g.pcapng_idb(g.LINK_RAW, big_endian=True)
            + g.pcapng_epb(RAW, 3, 1, big_endian=True) + g.pcapng_epb(FRAME_A, 4, 0, big_endian=True))
    flowsieve.split(write_capture(data, "t.pcapng"), out_dir, "nosplit")
    assert read_dir(out_dir) == {"t_all.pcap": g.pcap_file([(0, 3, RAW), (0, 4, FRAME_A)])}


def test_block_too_short_during_scan_starts_packet_reading_after_it(write_capture, out_dir,
                                                                      read_dir):
    data = pcapng([g.pcapng_idb(g.LINK_ETHERNET), struct.pack("<II", 0xBAD, 8),
                   g.pcapng_epb(FRAME_A, 5), g.pcapng_epb(FRAME_B, 6)])
    flowsieve.split(write_capture(data, "t.pcapng"), out_dir, "nosplit")
    assert read_dir(out_dir) == {"t_all.pcap": g.pcap_file([(0, 5, FRAME_A), (0, 6, FRAME_B)])}


@pytest.mark.parametrize("length", [2**32 - 1, 2**32 - 4, 2**31])
def test_block_length_past_the_end_ends_the_packets(length, write_capture, out_dir, read_dir):
    data = pcapng([g.pcapng_idb(g.LINK_ETHERNET), g.pcapng_epb(FRAME_A, 5),
                   struct.pack("<II", 6, length) + b"\x00" * 40])
    flowsieve.split(write_capture(data, "t.pcapng"), out_dir, "nosplit")
    assert read_dir(out_dir) == {"t_all.pcap": g.pcap_file([(0, 5, FRAME_A)])}


def test_block_alignment(write_capture, out_dir, read_dir):
    # A packet block ends where its length says; any other block is followed by filler up to
    # a multiple of 4.
    def unpadded_epb(data, ticks):
        length = 32 + len(data)
        return (struct.pack("<IIIIIII", 6, length, 0, 0, ticks, len(data), len(data)) + data
                + struct.pack("<I", length))
    odd = FRAME_A + b"!"
    data = pcapng([g.pcapng_idb(g.LINK_ETHERNET), unpadded_epb(odd, 1), unpadded_epb(FRAME_B, 2)])
    assert len(data) % 4 == 1
    # A block of length 13 at an offset of the form 4k+1 ends at 4k+14: filler up to 4k+16.
    data += struct.pack("<II", 0xBAD, 13) + b"\x00" * 5 + b"\xff" * 2 + unpadded_epb(odd, 3)
    flowsieve.split(write_capture(data, "t.pcapng"), out_dir, "nosplit")
    assert read_dir(out_dir) == {"t_all.pcap": g.pcap_file([(0, 1, odd), (0, 2, FRAME_B), (0, 3, odd)])}


def test_section_after_first_packet_keeps_byte_order(write_capture, out_dir, read_dir):
    # The big-endian section header is stepped over with the little-endian length it appears
    # to have, which runs past the end of the file: the packets end there, without error.
    data = pcapng([g.pcapng_idb(g.LINK_ETHERNET), g.pcapng_epb(FRAME_A, 5), g.pcapng_shb(True),
                   g.pcapng_idb(g.LINK_RAW, big_endian=True), g.pcapng_epb(RAW, 6, 1, big_endian=True)])
    flowsieve.split(write_capture(data, "t.pcapng"), out_dir, "nosplit")
    assert read_dir(out_dir) == {"t_all.pcap": g.pcap_file([(0, 5, FRAME_A)])}


def test_huge_timestamp_resolution_does_not_fail(write_capture, out_dir, read_dir):
    data = pcapng([g.pcapng_idb(g.LINK_ETHERNET, tsresol=100), g.pcapng_epb(FRAME_A, 2**64 - 1)])
    flowsieve.split(write_capture(data, "t.pcapng"), out_dir, "nosplit")
    (content,) = read_dir(out_dir).values()
    assert g.read_pcap(content)[1][0][2:] == (FRAME_A, len(FRAME_A))


def split_stdin(out, strategy, **run):
    code = "import flowsieve, sys; flowsieve.split('-', sys.argv[1], sys.argv[2])"
    done = subprocess.run([sys.executable, "-c", code, out, strategy], capture_output=True,
                          timeout=120, **run)
    return done.returncode, done.stderr.decode()


INTERLEAVED = g.interleaved_sessions(40, 50)


@pytest.mark.parametrize("fmt", ["pcap", "pcap-be-ns", "pcapng", "pcapng-be"])
@pytest.mark.parametrize("via", ["file", "pipe"])
def test_standard_input(fmt, via, write_capture, tmp_path, read_dir):
    if fmt.startswith("pcapng"):
        be = fmt.endswith("be")
        data = g.pcapng_file([(s * 10**6 + u, f) for s, u, f in INTERLEAVED], big_endian=be)
    else:
        be_ns = fmt.endswith("ns")
        data = g.pcap_file([(s, u * 1000 if be_ns else u, f) for s, u, f in INTERLEAVED],
                           big_endian=be_ns, nanos=be_ns)
    assert len(data) > 1 << 20
    path = write_capture(data, "trace.cap")
    flowsieve.split(path, str(tmp_path / "direct"), "flow")
    expected = {"-" + name[len("trace"):]: content
                for name, content in read_dir(tmp_path / "direct").items()}
    assert len(expected) == 80
    out = str(tmp_path / "stdin")
    if via == "file":
        with open(path, "rb") as f:
            returncode, stderr = split_stdin(out, "flow", stdin=f)
    else:
        returncode, stderr = split_stdin(out, "flow", input=data)
    assert returncode == 0, stderr
    assert read_dir(out) == expected


def test_dash_always_means_standard_input(tmp_path, read_dir):
    # A file named "-" in the working directory is not read; "./-" reads it.
    (tmp_path / "-").write_bytes(g.pcap_file([(1, 0, FRAME_A)]))
    stdin_capture = tmp_path / "other.pcap"
    stdin_capture.write_bytes(g.pcap_file([(2, 0, FRAME_B)]))
    with open(stdin_capture, "rb") as f:
        returncode, stderr = split_stdin(str(tmp_path / "out"), "nosplit", stdin=f, cwd=tmp_path)
    assert returncode == 0, stderr
    assert read_dir(tmp_path / "out") == {"-_all.pcap": g.pcap_file([(2, 0, FRAME_B)])}
    flowsieve.split(str(tmp_path / "-"), str(tmp_path / "file"), "nosplit")
    assert read_dir(tmp_path / "file") == {"-_all.pcap": g.pcap_file([(1, 0, FRAME_A)])}


@pytest.mark.parametrize("data", [b"", b"\xd4\xc3"])
def test_short_standard_input(data, tmp_path):
    out = tmp_path / "out"
    returncode, stderr = split_stdin(str(out), "session", input=data)
    assert returncode == 1
    assert stderr.strip().splitlines()[-1] == \
        "RuntimeError: Unsupported file format (unknown magic number)"
    assert not out.exists()
