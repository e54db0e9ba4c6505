"""pcapng input and standard input."""
import shutil
import struct
import subprocess
import sys

import flowsieve
import pytest

import pcapgen as g
from external import ENV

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
        g.pcapng_idb(g.LINK_ETHERNET, tsresol=0x8A, big_endian=be),  # 3: 2^-10 seconds
        g.pcapng_idb(g.LINK_ETHERNET, tsresol=0, big_endian=be),     # 4: seconds
        g.pcapng_epb(FRAME_A, S * 10**9 + 123_456_789, 0, 1514, be),
        g.pcapng_epb(RAW, (S + 1) * 10**6 + 42, 1, big_endian=be),
        g.pcapng_block(4, b"\x00" * 8, be),                          # name resolution
        g.pcapng_epb(FRAME_B, (S + 2) * 1000 + 7, 2, big_endian=be),
        g.pcapng_block(0x40000BAD, b"custom", be),
        g.pcapng_epb(FRAME_A, (S + 3) * 1024 + 1023, 3, big_endian=be),
        g.pcapng_epb(FRAME_B, S + 4, 4, big_endian=be),
        g.pcapng_epb(FRAME_A, 5 * 10**6 + 5, 9, big_endian=be),      # no such interface
        # An interface described after the first packet block counts all the same.
        g.pcapng_idb(g.LINK_RAW, tsresol=9, big_endian=be),          # 5: raw IP, nanoseconds
        g.pcapng_epb(FRAME_B, 6 * 10**6 + 6, 5, big_endian=be),
        g.pcapng_epb(b"", 7 * 10**9, 0, 0, big_endian=be),
    ]
    records = [
        (S, 123_456, FRAME_A, 1514),
        (S + 1, 42, RAW, len(RAW)),
        (S + 2, 7000, FRAME_B, len(FRAME_B)),
        (S + 3, 1023 * 10**6 // 1024, FRAME_A, len(FRAME_A)),
        (S + 4, 0, FRAME_B, len(FRAME_B)),
        (5, 5, FRAME_A, len(FRAME_A)),
        (0, 6000, FRAME_B, len(FRAME_B)),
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
        "trace_6_10_0_0_1_10_0_0_2_1000_80.pcap": g.pcap_file([records[i] for i in (0, 2, 3, 4, 5)]),
        "trace_17_10_0_0_3_10_0_0_4_5_6.pcap": g.pcap_file([records[1]]),
        # An Ethernet frame read as raw IP (interface 5) is no IP packet.
        "trace_no_session.pcap": g.pcap_file([records[6], records[7]]),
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
    # Binary resolutions: 2^-10 s, the last of two options, 2^-63 s, and 2^-64 s (too fine:
    # the default stays).
    ([(9, b"\x8a")], 5 * 10**6 + 4, (5_000_004 // 1024, 5_000_004 % 1024 * 10**6 // 1024)),
    ([(9, b"\x09"), (9, b"\x8a")], 5 * 10**9 + 4000,
     ((5 * 10**9 + 4000) // 1024, (5 * 10**9 + 4000) % 1024 * 10**6 // 1024)),
    ([(9, b"\xbf")], 2**64 - 1, (1, (2**63 - 1) * 10**6 // 2**63)),
    ([(9, b"\xc0")], 5 * 10**6 + 4, (5, 4)),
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


def test_section_after_first_packet_starts_a_new_section(write_capture, out_dir, read_dir):
    # The big-endian section header is read in its own byte order, and its interface list
    # starts again from 0.
    data = pcapng([g.pcapng_idb(g.LINK_ETHERNET), g.pcapng_epb(FRAME_A, 5), g.pcapng_shb(True),
                   g.pcapng_idb(g.LINK_RAW, big_endian=True), g.pcapng_epb(RAW, 6, 0, big_endian=True)])
    flowsieve.split(write_capture(data, "t.pcapng"), out_dir, "session")
    assert read_dir(out_dir) == {
        "t_6_10_0_0_1_10_0_0_2_1000_80.pcap": g.pcap_file([(0, 5, FRAME_A)]),
        "t_17_10_0_0_3_10_0_0_4_5_6.pcap": g.pcap_file([(0, 6, RAW)]),
    }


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


def tshark_packets(path):
    """(timestamp in microseconds, ip proto, src, dst, sport, dport) of every packet, as
    tshark reads them; addresses and ports are None for a packet without IP."""
    out = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "frame.time_epoch",
                          "-e", "ip.proto", "-e", "ip.src", "-e", "ip.dst", "-e", "tcp.srcport",
                          "-e", "tcp.dstport", "-e", "udp.srcport", "-e", "udp.dstport"],
                         capture_output=True, text=True, check=True, env=ENV).stdout
    packets = []
    for line in out.splitlines():
        epoch, proto, src, dst, tsport, tdport, usport, udport = line.split("\t")
        seconds, _, fraction = epoch.partition(".")
        micros = int(seconds) * 10**6 + int((fraction + "000000")[:6])
        packets.append((micros, proto, src, dst, tsport or usport, tdport or udport))
    return packets


def session_name(proto, src, dst, sport, dport):
    a = (tuple(map(int, src.split("."))), int(sport))
    b = (tuple(map(int, dst.split("."))), int(dport))
    (low, lport), (high, hport) = sorted([a, b])
    text = lambda addr: "_".join(map(str, addr))
    return f"cat_{proto}_{text(low)}_{text(high)}_{lport}_{hport}.pcap"


@pytest.mark.skipif(not shutil.which("tshark"), reason="tshark is not installed")
def test_concatenated_pcapng_reads_as_tshark_reads_it(tmp_path, read_dir):
    # Three captures of both byte orders and several resolutions, joined with cat; the first
    # describes an interface after its first packet, the second after its first packets too.
    frames = [g.ether(g.ipv4(f"10.0.{i}.1", "10.0.0.2", 6, g.tcp(1000 + i, 80, b"x" * i)))
              for i in range(4)]
    raw = [g.ipv4(f"10.1.{i}.1", "10.1.0.2", 17, g.udp(2000 + i, 53, b"q" * i)) for i in range(3)]
    first = (g.pcapng_shb() + g.pcapng_idb(g.LINK_ETHERNET)
             + g.pcapng_epb(frames[0], S * 10**6 + 1)
             + g.pcapng_idb(g.LINK_RAW, tsresol=9)
             + g.pcapng_epb(raw[0], (S + 1) * 10**9 + 123_456_789, 1)
             + g.pcapng_epb(frames[1], S * 10**6 + 2, 0))
    second = (g.pcapng_shb(True) + g.pcapng_idb(g.LINK_RAW, tsresol=0x94, big_endian=True)
              + g.pcapng_epb(raw[1], ((S + 2) << 20) + (3 << 18), 0, big_endian=True)
              + g.pcapng_idb(g.LINK_ETHERNET, tsresol=3, big_endian=True)
              + g.pcapng_epb(frames[2], (S + 3) * 1000 + 7, 1, big_endian=True)
              + g.pcapng_epb(raw[2], ((S + 4) << 20) + 1, 0, big_endian=True))
    third = (g.pcapng_shb() + g.pcapng_idb(g.LINK_ETHERNET, tsresol=6)
             + g.pcapng_epb(frames[3], (S + 5) * 10**6 + 999_999))
    path = tmp_path / "cat.pcapng"
    path.write_bytes(first + second + third)
    expected = tshark_packets(str(path))
    assert len(expected) == 7 and all(p[2] for p in expected)

    flowsieve.split(str(path), str(tmp_path / "all"), "nosplit")
    (content,) = read_dir(tmp_path / "all").values()
    records = g.read_pcap(content)[1]
    assert [sec * 10**6 + usec for sec, usec, _, _ in records] == [p[0] for p in expected]

    flowsieve.split(str(path), str(tmp_path / "sessions"), "session")
    by_time = {p[0]: session_name(*p[1:]) for p in expected}
    placed = {}
    for name, content in read_dir(tmp_path / "sessions").items():
        for sec, usec, _, _ in g.read_pcap(content)[1]:
            placed[sec * 10**6 + usec] = name
    assert placed == by_time
