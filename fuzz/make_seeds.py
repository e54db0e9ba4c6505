#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz harnesses into OUT/capture, OUT/archive
and OUT/ip_address.

    make_seeds.py OUT [CAPTURES_DIR]

Capture seeds are the real captures of CAPTURES_DIR (default ../shared/captures
beside the repository), each cut to its first packets so that it stays small,
plus a few synthetic captures covering every link type and IP layout that
dissection decodes. Archive seeds are archives that flowsieve.create_archive
builds from those captures under several strategies, and a copy of some with
the lookup index dropped from the footer. Address seeds are address texts.
Without the captures folder, or without the flowsieve module, the seeds that
need them are left out with a note.
"""
import hashlib
import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
import pcapgen as g  # noqa: E402

MAX_PACKETS = 48        # packets kept from each capture
MAX_CAPTURE_BYTES = 24576
MAX_ARCHIVE_BYTES = 49152
STRATEGIES = ("session", "flow", "host", "hostpair", "mac", "bssid", "nosplit")


def write_seed(folder, data):
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def cut_pcap(data):
    """The global header and the first records that fit the limits."""
    if len(data) < 24:
        return data
    e = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    pos, packets = 24, 0
    while pos + 16 <= len(data) and packets < MAX_PACKETS:
        incl = struct.unpack(e + "I", data[pos + 8:pos + 12])[0]
        end = pos + 16 + incl
        if end > len(data) or end > MAX_CAPTURE_BYTES:
            break
        pos, packets = end, packets + 1
    return data[:max(pos, 24)]


def cut_pcapng(data):
    """Every block up to the first packets that fit the limits."""
    pos, packets, e = 0, 0, "<"
    while pos + 12 <= len(data):
        block_type = struct.unpack("<I", data[pos:pos + 4])[0]
        if block_type == 0x0A0D0D0A:
            e = ">" if data[pos + 8:pos + 12] == b"\x1a\x2b\x3c\x4d" else "<"
        length = struct.unpack(e + "I", data[pos + 4:pos + 8])[0]
        if length < 12 or pos + length > len(data) or pos + length > MAX_CAPTURE_BYTES:
            break
        if block_type in (2, 3, 6):
            if packets == MAX_PACKETS:
                break
            packets += 1
        pos += (length + 3) & ~3
    return data[:pos]


def cut_capture(data):
    if data[:4] == b"\x0a\x0d\x0d\x0a":
        return cut_pcapng(data)
    if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4", b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d"):
        return cut_pcap(data)
    return data[:MAX_CAPTURE_BYTES]


def synthetic_captures():
    """Small captures that reach every decoder: Ethernet with and without a
    VLAN tag, raw IP, 802.11 and radiotap, IPv6 extension headers, ICMP,
    ARP, in pcap (both byte orders, micro- and nanoseconds) and pcapng; and
    the link layers, stacks and tunnels of the full dissection."""
    c4, s4, c6, s6 = "192.168.1.10", "10.0.0.5", "2001:db8::10", "2001:db8:1::80"
    tcp4 = g.ipv4(c4, s4, 6, g.tcp(51000, 80, b"GET / HTTP/1.1\r\n\r\n"))
    udp4 = g.ipv4(s4, c4, 17, g.udp(53, 53001, b"answer"))
    icmp4 = g.ipv4(c4, s4, 1, g.icmp_echo())
    tcp6 = g.ipv6(c6, s6, 6, g.tcp(51001, 443, b"hello"))
    ext6 = g.ipv6(c6, s6, 0, g.ipv6_ext(43, b"\x00" * 6) + g.ipv6_ext(17) + g.udp(5000, 5001, b"x"))
    ah6 = g.ipv6(s6, c6, 51, bytes([17, 4]) + b"\x00" * 22 + g.udp(500, 4500, b"ike"))
    mapped = g.ipv6("::ffff:10.0.0.1", "::", 58, b"\x80\x00\x00\x00")
    frames = [
        g.ether(tcp4), g.ether(udp4), g.ether(icmp4), g.ether(tcp6), g.ether(ext6), g.ether(ah6),
        g.ether(mapped), g.ether(g.vlan(tcp4), ether_type=g.ETH_VLAN),
        g.ether(g.arp("02:00:00:00:00:01", c4, s4), ether_type=g.ETH_ARP),
        g.ether(g.ipv4(c4, c4, 6, g.tcp(1024, 80)), src="ff:ff:ff:ff:ff:ff", dst="ff:ff:ff:ff:ff:ff"),
    ]
    records = [(1_600_000_000 + i, i * 1000, f) for i, f in enumerate(frames)]
    dot11 = [
        g.dot11(g.llc_snap(tcp4)), g.dot11(g.llc_snap(udp4), to_ds=True),
        g.dot11(g.llc_snap(tcp6), from_ds=True), g.dot11(g.llc_snap(tcp4), to_ds=True, from_ds=True),
        g.dot11(frame_type=0, subtype=8), g.dot11(g.llc_snap(tcp4), subtype=8),
    ]
    yield g.pcap_file(records)
    yield g.pcap_file(records, big_endian=True)
    yield g.pcap_file([(s, f * 1000, d) for s, f, d in records], nanos=True)
    yield g.pcap_file([(1, 0, p) for p in (tcp4, udp4, tcp6, ext6, ah6, icmp4)], link_type=g.LINK_RAW)
    yield g.pcap_file([(1, 0, f) for f in dot11], link_type=g.LINK_80211)
    yield g.pcap_file([(1, 0, g.radiotap(f)) for f in dot11], link_type=g.LINK_RADIOTAP)
    # What only the full dissection reads: tag stacks, MPLS, PPPoE, tunnels.
    outer = ("198.51.100.1", "198.51.100.2")
    inner = g.ether(tcp4, pad=False)
    wrapped = [
        g.ether(g.struct.pack("!HH", 1, g.ETH_VLAN) + g.vlan(tcp4), ether_type=g.ETH_QINQ),
        g.ether(g.mpls(tcp6, labels=(16, 17)), ether_type=g.ETH_MPLS),
        g.ether(g.mpls(b"\x00" * 4 + inner), ether_type=g.ETH_MPLS),
        g.ether(g.pppoe_session(udp4), ether_type=g.ETH_PPPOE_SESSION),
        g.ether(g.ipv4(*outer, 47, g.gre(tcp4, key=1, seq=2, checksum=True))),
        g.ether(g.ipv4(*outer, 47, g.gre(g.erspan2(inner), protocol=g.ETH_ERSPAN2, seq=1))),
        g.ether(g.ipv4(*outer, 47, g.gre(g.erspan3(inner, platform=True), protocol=g.ETH_ERSPAN3))),
        g.ether(g.ipv4(*outer, 47, g.gre(g.ppp(udp4), protocol=g.ETH_PPP, version=1, key=5, seq=1, ack=1))),
        g.ether(g.ipv4(*outer, 17, g.udp(40000, 4789, g.vxlan(inner)))),
        g.ether(g.ipv4(*outer, 17, g.udp(40000, 6081, g.geneve(inner, options=b"\x00" * 8)))),
        g.ether(g.ipv4(*outer, 17, g.udp(2152, 2152, g.gtp_u(tcp6, extensions=[(0x85, b"\x00\x01")])))),
        g.ether(g.ipv6(c6, s6, 4, tcp4)), g.ether(g.ipv4(*outer, 41, tcp6)),
    ]
    yield g.pcap_file([(1, i, f) for i, f in enumerate(wrapped)])
    yield g.pcap_file([(1, 0, g.linux_sll(p)) for p in (tcp4, tcp6)], link_type=g.LINK_LINUX_SLL)
    yield g.pcap_file([(1, 0, g.nflog(p)) for p in (tcp4, udp4)], link_type=g.LINK_NFLOG)
    yield g.pcapng_file([(i * 1_000_000_123, f) for i, f in enumerate(frames)], tsresol=9)
    yield g.pcapng_file([(i, f) for i, f in enumerate(frames)], big_endian=True)
    yield (g.pcapng_shb() + g.pcapng_idb(g.LINK_RAW) + g.pcapng_idb(g.LINK_80211, tsresol=3)
           + g.pcapng_epb(tcp4, 5) + g.pcapng_epb(dot11[0], 7, interface=1)
           + g.pcapng_spb(tcp6) + g.pcapng_epb(udp4, 9, interface=7))


def drop_index(archive):
    """The same archive with index_offset and index_length zero in the footer."""
    footer = bytearray(archive[-128:])
    footer[72:88] = b"\x00" * 16
    return archive[:-128] + bytes(footer)


def archive_seeds(captures, out):
    try:
        import flowsieve
    except ImportError:
        print("make_seeds: the flowsieve module is not installed: no archive seeds built", file=sys.stderr)
        return
    with tempfile.TemporaryDirectory(prefix="fuzz-seeds-") as tmp:
        source, target = os.path.join(tmp, "in.pcap"), os.path.join(tmp, "out.fsieve")
        for n, capture in enumerate(captures):
            with open(source, "wb") as f:
                f.write(capture)
            for k, strategy in enumerate((STRATEGIES[n % 7], STRATEGIES[(n + 3) % 7])):
                try:
                    flowsieve.create_archive(source, target, strategy=strategy)
                except (OSError, RuntimeError, ValueError):
                    continue
                with open(target, "rb") as f:
                    archive = f.read()
                if len(archive) > MAX_ARCHIVE_BYTES:
                    continue
                write_seed(os.path.join(out, "archive"), archive)
                if k == 0 and n % 3 == 0:
                    write_seed(os.path.join(out, "archive"), drop_index(archive))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    out = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) == 3 else os.path.join(ROOT, "..", "shared", "captures")
    captures = list(synthetic_captures())
    if os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            if name.endswith((".tsv", ".md")):
                continue
            with open(os.path.join(folder, name), "rb") as f:
                captures.append(cut_capture(f.read()))
    else:
        print(f"make_seeds: {folder} is absent: synthetic capture seeds only", file=sys.stderr)
    with open(os.path.join(ROOT, "samples", "demo.pcap"), "rb") as f:
        captures.append(f.read())
    for capture in captures:
        write_seed(os.path.join(out, "capture"), capture)
    archive_seeds(captures, out)

    texts = ["0.0.0.0", "255.255.255.255", "10.0.0.1", "192.168.1.10", "::", "::1", "1::",
             "2001:db8::1", "2001:DB8:0:1:1:1:1:1", "fe80::1:2:3:4", "::ffff:192.0.2.1",
             "::192.0.2.1", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7::",
             "010.0.0.1", "10.0.0.0/8", " 10.0.0.1", "1::2::3", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"]
    for text in texts:
        write_seed(os.path.join(out, "ip_address"), text.encode())
    counts = {h: len(os.listdir(os.path.join(out, h))) for h in ("capture", "archive", "ip_address")
              if os.path.isdir(os.path.join(out, h))}
    print("make_seeds: " + ", ".join(f"{h} {n}" for h, n in counts.items()))


if __name__ == "__main__":
    main()
