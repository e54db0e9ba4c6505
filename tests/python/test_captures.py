"""Every real capture under every strategy: split succeeds or fails with a capture error, and
the pcap files it leaves hold exactly the capture's packets, once per group key.

The expected packets come from a reader written here from the file format rules; where
tcpdump reads a file cleanly, its records must agree with that reader."""
import collections
import functools
import re
import shutil
import struct
import subprocess
from bisect import bisect_left

import flowsieve
import pytest

import pcapgen as g

STRATEGIES = ["session", "flow", "host", "hostpair", "mac", "bssid", "nosplit"]
UNSUPPORTED = "Unsupported file format (unknown magic number)"


class Capture:
    def __init__(self):
        self.link_type = None     # of the file header, or of the first pcapng interface
        self.packets = []         # (ts_sec, ts_usec, data, orig_len, link type for dissection)
        self.setup_error = None   # fails before the output directory exists
        self.run_error = None     # fails after the packets before it were written
        self.obsolete_blocks = False


def parse_pcap(data, c):
    if len(data) < 24:
        c.setup_error = "Invalid PCAP format: file too small for global header"
        return
    magic = struct.unpack("<I", data[:4])[0]
    e = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    nanos = magic in (0xA1B23C4D, 0x4D3CB2A1)
    c.link_type = struct.unpack(e + "I", data[20:24])[0]
    pos = 24
    while len(data) - pos >= 16:
        sec, frac, incl, orig = struct.unpack(e + "IIII", data[pos:pos + 16])
        pos += 16
        if incl > len(data) - pos:
            c.run_error = (f"Invalid PCAP format: packet incl_len {incl} exceeds remaining data "
                           f"at offset {pos}")
            return
        c.packets.append((sec, frac // 1000 if nanos else frac, data[pos:pos + incl], orig,
                          c.link_type))
        pos += incl


def align4(n):
    return (n + 3) & ~3


def parse_pcapng(data, c):
    size, be, interfaces, pos = len(data), False, [], 0

    def u32(at):
        return struct.unpack(">I" if be else "<I", data[at:at + 4])[0]

    def u16(at):
        return struct.unpack(">H" if be else "<H", data[at:at + 2])[0]

    def section_error(start, length):
        """The failure a section header block gives, or None."""
        if length < 16:
            return "Invalid PCAP-NG format: SHB too short"
        magic = data[start + 8:start + 12]
        if magic not in (b"\x4d\x3c\x2b\x1a", b"\x1a\x2b\x3c\x4d"):
            return "Invalid PCAP-NG format: Unknown byte order magic: 0x%08X" % struct.unpack("<I", magic)[0]
        return None

    def interface(start, body_end):
        """(ticks a second, link type) of an interface block; 10^-n or, with the top bit,
        2^-n seconds; resolutions beyond 64 bits keep the one before."""
        ticks, opt = 10**6, start + 16
        while opt + 4 <= body_end:
            code, n = u16(opt), u16(opt + 2)
            if code == 0 or opt + 4 + n > body_end:
                break
            if code == 9 and n >= 1:
                b = data[opt + 4]
                if not b & 0x80 and b <= 19:
                    ticks = 10 ** b
                elif b & 0x80 and b & 0x7F <= 63:
                    ticks = 2 ** (b & 0x7F)
            opt = start + align4(opt + 4 + n - start)
        return ticks, u16(start + 8)

    while size - pos >= 8:
        start, kind = pos, u32(pos)
        if kind == 0x0A0D0D0A and size - start >= 12:
            be = {b"\x4d\x3c\x2b\x1a": False, b"\x1a\x2b\x3c\x4d": True}.get(data[start + 8:start + 12], be)
        length = u32(start + 4)
        pos = start + 8
        if length < 12 or start + length > size:
            break
        body_end = start + length - 4
        if kind == 0x0A0D0D0A:
            c.setup_error = section_error(start, length)
            if c.setup_error:
                return
        elif kind == 1:
            if length < 20:
                c.setup_error = "Invalid PCAP-NG format: IDB too short"
                return
            interfaces.append(interface(start, body_end))
        elif kind in (3, 6):
            pos = start
            break
        c.obsolete_blocks |= kind == 2
        pos = align4(start + length)

    c.link_type = interfaces[0][1] if interfaces else 1
    while size - pos >= 8:
        start, kind = pos, u32(pos)
        # A section header after the first packet starts a new section in its own byte order.
        if kind == 0x0A0D0D0A and size - start >= 12:
            be = {b"\x4d\x3c\x2b\x1a": False, b"\x1a\x2b\x3c\x4d": True}.get(data[start + 8:start + 12], be)
        length = u32(start + 4)
        pos = start + 8
        if length < 12 or start + length > size:
            return
        body_end = start + length - 4
        if kind == 6:
            if length < 32:
                c.run_error = "Invalid PCAP-NG format: EPB too short"
                return
            iface, high, low, captured, orig = (u32(start + 8 + 4 * i) for i in range(5))
            if start + 28 + captured > body_end:
                c.run_error = "Invalid PCAP-NG format: EPB packet data exceeds block"
                return
            pos = start + length
            ticks, link = interfaces[iface] if iface < len(interfaces) else (10**6, 1)
            t = high << 32 | low
            usec = (t % ticks) * 10**6 // ticks
            c.packets.append((t // ticks & 0xFFFFFFFF, usec, data[start + 28:start + 28 + captured],
                              orig, link))
        elif kind == 3:
            if length < 16:
                c.run_error = "Invalid PCAP-NG format: SPB too short"
                return
            orig = u32(start + 8)
            pos = start + length
            captured = min(orig, length - 16)
            link = interfaces[0][1] if interfaces else 1
            c.packets.append((0, 0, data[start + 12:start + 12 + captured], orig, link))
        else:
            if kind == 0x0A0D0D0A:
                c.run_error = section_error(start, length)
                if c.run_error:
                    return
                interfaces = []
            elif kind == 1:
                if length < 20:
                    c.run_error = "Invalid PCAP-NG format: IDB too short"
                    return
                interfaces.append(interface(start, body_end))
            c.obsolete_blocks |= kind == 2
            pos = align4(start + length)


@functools.lru_cache(maxsize=None)
def parse_capture(path):
    data = path.read_bytes()
    c = Capture()
    head = data[:4]
    if len(data) < 4:
        c.setup_error = UNSUPPORTED
    elif head in (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4", b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d"):
        parse_pcap(data, c)
    elif head == b"\x0a\x0d\x0d\x0a":
        parse_pcapng(data, c)
    else:
        c.setup_error = UNSUPPORTED
    return c


@functools.lru_cache(maxsize=None)
def tcpdump_records(path):
    """(records tcpdump reads from path, whether it read to the end without complaint), or
    None when it reads nothing."""
    if shutil.which("tcpdump") is None:
        return None
    done = subprocess.run(["tcpdump", "-r", str(path), "-w", "-"], capture_output=True, timeout=120)
    if len(done.stdout) < 24:
        return None
    clean = done.returncode == 0 and b"tcpdump:" not in done.stderr
    return g.read_pcap(done.stdout)[1], clean


# Under host and mac a packet has two keys unless its two addresses are equal (or absent):
# the few header fields below decide how many files a packet goes to.

def ipv6_chain_decodes(b, n):
    """Whether the IPv6 extension header walk stays within the bytes (at most 8 headers)."""
    nxt, e = b[6], 40
    for _ in range(8):
        if nxt not in (0, 43, 44, 51, 60):
            return True
        if n < e + 2:
            return False
        length = b[e + 1]
        nxt, e = b[e], e + ((length + 2) * 4 if nxt == 51 else 8 + 8 * length)
    return True


def decode_ip(data, at):
    """(src, dst) of an IP header at offset `at`, or None where none can be decoded."""
    b, n = data[at:], len(data) - at
    if n <= 0:
        return None
    if b[0] >> 4 == 4:
        t = (b[0] & 0x0F) * 4
        return (b[12:16], b[16:20]) if n >= 20 and t >= 20 and n >= t else None
    if b[0] >> 4 == 6:
        return (b[8:24], b[24:40]) if n >= 40 and ipv6_chain_decodes(b, n) else None
    return None


def addresses(data, link_type):
    """(src_mac, dst_mac, ip_src_dst or None) of a packet."""
    src_mac = dst_mac = ip = None
    if link_type == 1:
        if len(data) < 14:
            return None, None, None
        dst_mac, src_mac = data[0:6], data[6:12]
        ether_type = data[12:14]
        if ether_type in (b"\x08\x00", b"\x86\xdd"):
            ip = decode_ip(data, 14)
        elif ether_type == b"\x81\x00" and len(data) >= 18 and data[16:18] in (b"\x08\x00", b"\x86\xdd"):
            ip = decode_ip(data, 18)
    elif link_type in (105, 127):
        h = 0
        if link_type == 127:
            if len(data) < 4 or data[0] != 0:
                return None, None, None
            h = struct.unpack("<H", data[2:4])[0]
            if h < 4 or h > len(data):
                return None, None, None
        if len(data) - h < 24:
            return None, None, None
        dst_mac, src_mac = data[h + 4:h + 10], data[h + 10:h + 16]
        both = (data[h] >> 2) & 3 == 2 and data[h + 1] & 3 == 3
        s = h + (30 if both else 24)
        if len(data) >= s + 8 and data[s:s + 6] == b"\xaa\xaa\x03\x00\x00\x00" \
                and data[s + 6:s + 8] in (b"\x08\x00", b"\x86\xdd"):
            ip = decode_ip(data, s + 8)
    else:
        ip = decode_ip(data, 0)
    return src_mac, dst_mac, ip


def key_count(strategy, packet):
    if strategy not in ("host", "mac"):
        return 1
    src_mac, dst_mac, ip = addresses(packet[2], packet[4])
    if strategy == "host":
        return 2 if ip and ip[0] != ip[1] else 1
    return 2 if src_mac is not None and src_mac != dst_mac else 1


def prefix_of(name):
    dot = name.rfind(".")
    return name[:dot] if dot > 0 else name


def read_output(data, link_type):
    header = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, link_type)
    assert data[:24] == header
    records, pos = [], 24
    while pos < len(data):
        sec, usec, incl, orig = struct.unpack("<IIII", data[pos:pos + 16])
        assert pos + 16 + incl <= len(data)
        records.append((sec, usec, data[pos + 16:pos + 16 + incl], orig))
        pos += 16 + incl
    return records


def in_capture_order(records, positions):
    """Whether records occur in this order in the capture; positions: record -> sorted indices."""
    last = -1
    for r in records:
        indices = positions[r]
        i = bisect_left(indices, last + 1)
        if i == len(indices):
            return False
        last = indices[i]
    return True


def test_reader_agrees_with_tcpdump(capture_name, captures_dir):
    path = captures_dir / capture_name
    c = parse_capture(path)
    theirs = tcpdump_records(path)
    if theirs is None or c.obsolete_blocks:
        pytest.skip("tcpdump reads nothing of this file, or reads blocks that split skips")
    records, clean = theirs
    ours = [p[:4] for p in c.packets]
    if clean:
        assert c.setup_error is None and c.run_error is None
        assert ours == records
    else:
        # tcpdump stopped at a fault in the file; what it read before must match.
        assert ours[:len(records)] == records


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_split_writes_every_packet_once_per_key(capture_name, strategy, captures_dir, tmp_path):
    path = captures_dir / capture_name
    c = parse_capture(path)
    out = tmp_path / "out"
    error = c.setup_error or c.run_error
    if error:
        with pytest.raises(RuntimeError) as info:
            flowsieve.split(str(path), str(out), strategy)
        assert type(info.value) is RuntimeError and str(info.value) == error
    else:
        assert flowsieve.split(str(path), str(out), strategy) is None
    if c.setup_error:
        assert not out.exists()
        return

    prefix = prefix_of(capture_name)
    expected = collections.Counter()
    positions = collections.defaultdict(list)
    for i, p in enumerate(c.packets):
        expected[p[:4]] += key_count(strategy, p)
        positions[p[:4]].append(i)
    written = collections.Counter()
    names = sorted(p.name for p in out.iterdir())
    for name in names:
        if c.run_error:
            assert name.startswith(f".{prefix}_") and name.endswith(".pcap.tmp")
        else:
            assert name.startswith(f"{prefix}_") and name.endswith(".pcap")
        records = read_output((out / name).read_bytes(), c.link_type)
        assert records, name
        assert in_capture_order(records, positions), name
        written.update(records)
    assert written == expected
    if strategy == "nosplit" and c.packets:
        assert names == [f".{prefix}_all.pcap.tmp" if c.run_error else f"{prefix}_all.pcap"]


def test_l7_split(capture_name, captures_dir, tmp_path):
    path = captures_dir / capture_name
    c = parse_capture(path)
    out = tmp_path / "out"
    error = c.setup_error or c.run_error
    if error:
        with pytest.raises(RuntimeError, match=f"^{re.escape(error)}$"):
            flowsieve.split(str(path), str(out), output_type="l7")
    else:
        flowsieve.split(str(path), str(out), output_type="l7")
    if c.setup_error:
        assert not out.exists()
        return
    total = 0
    for p in out.iterdir():
        size = p.stat().st_size
        if c.run_error:
            assert p.name.endswith(".l7.tmp")
        else:
            assert p.name.endswith(".l7") and size > 0
        total += size
    assert total <= sum(len(p[2]) for p in c.packets)
