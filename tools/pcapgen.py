"""Builders for packets and capture files, for tests, samples and benchmarks.

Frames are built from small layer helpers (ether, ipv4, tcp, ...) and written
as classic pcap or pcapng. Everything is plain bytes; nothing is random unless
a caller passes its own random generator.
"""
import ipaddress
import struct

ETH_IPV4 = 0x0800
ETH_IPV6 = 0x86DD
ETH_ARP = 0x0806
ETH_VLAN = 0x8100

LINK_ETHERNET = 1
LINK_RAW = 101
LINK_80211 = 105
LINK_RADIOTAP = 127


def mac(text):
    return bytes(int(x, 16) for x in text.split(":"))


def ip(text):
    return ipaddress.ip_address(text).packed


def ether(payload, src="02:00:00:00:00:01", dst="02:00:00:00:00:02", ether_type=None, pad=True):
    """An Ethernet frame; ether_type is guessed from the payload's IP version."""
    if ether_type is None:
        ether_type = ETH_IPV6 if payload and payload[0] >> 4 == 6 else ETH_IPV4
    frame = mac(dst) + mac(src) + struct.pack("!H", ether_type) + payload
    if pad and len(frame) < 60:
        frame += b"\x00" * (60 - len(frame))
    return frame


def vlan(payload, vid=100, inner_type=None):
    """An 802.1Q tag and the EtherType after it, to go inside ether(..., ether_type=ETH_VLAN)."""
    if inner_type is None:
        inner_type = ETH_IPV6 if payload and payload[0] >> 4 == 6 else ETH_IPV4
    return struct.pack("!HH", vid, inner_type) + payload


def ipv4(src, dst, proto, payload, ttl=64, total_length=None, ihl=5, options=b""):
    length = 4 * ihl + len(payload) if total_length is None else total_length
    header = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, length, 0, 0, ttl, proto, 0, ip(src), ip(dst))
    return header + options + payload


def ipv6(src, dst, next_header, payload, payload_length=None, hop_limit=64):
    length = len(payload) if payload_length is None else payload_length
    return struct.pack("!IHBB16s16s", 6 << 28, length, next_header, hop_limit, ip(src), ip(dst)) + payload


def ipv6_ext(next_header, body=b"\x00" * 6):
    """A generic extension header (hop-by-hop, routing, destination, fragment)."""
    units = (2 + len(body)) // 8 - 1
    return bytes([next_header, units]) + body


def tcp(sport, dport, payload=b"", flags=0x18, seq=0, ack=0, data_offset=5):
    return struct.pack("!HHIIBBHHH", sport, dport, seq, ack, data_offset << 4, flags, 65535, 0, 0) + payload


def udp(sport, dport, payload=b""):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def icmp_echo(ident=1, seq=1, payload=b"ping", reply=False):
    return struct.pack("!BBHHH", 0 if reply else 8, 0, 0, ident, seq) + payload


def dot11(body=b"", frame_type=2, subtype=0, to_ds=False, from_ds=False,
          addr1="02:00:00:00:01:01", addr2="02:00:00:00:01:02", addr3="02:00:00:00:01:03",
          addr4="02:00:00:00:01:04"):
    """An IEEE 802.11 MAC header (addr4 only with both direction bits) followed by body."""
    flags = (1 if to_ds else 0) | (2 if from_ds else 0)
    header = bytes([subtype << 4 | frame_type << 2, flags]) + b"\x00\x00"
    header += mac(addr1) + mac(addr2) + mac(addr3) + b"\x00\x00"
    if to_ds and from_ds:
        header += mac(addr4)
    return header + body


def llc_snap(payload, ether_type=None):
    """An LLC/SNAP header carrying payload, as 802.11 data frames do."""
    if ether_type is None:
        ether_type = ETH_IPV6 if payload and payload[0] >> 4 == 6 else ETH_IPV4
    return b"\xaa\xaa\x03\x00\x00\x00" + struct.pack("!H", ether_type) + payload


def radiotap(frame, length=8):
    """A radiotap header of the given length (no fields present) in front of an 802.11 frame."""
    return struct.pack("<BBHI", 0, 0, length, 0) + b"\x00" * (length - 8) + frame


def arp(sender_mac, sender_ip, target_ip, op=1):
    return struct.pack("!HHBBH6s4s6s4s", 1, ETH_IPV4, 6, 4, op, mac(sender_mac), ip(sender_ip),
                       b"\x00" * 6, ip(target_ip))


def pcap_file(packets, link_type=LINK_ETHERNET, big_endian=False, nanos=False, snaplen=65535):
    """packets: iterable of (ts_sec, fraction, data) or (ts_sec, fraction, data, orig_len)."""
    e = ">" if big_endian else "<"
    magic = 0xA1B23C4D if nanos else 0xA1B2C3D4
    out = [struct.pack(e + "IHHiIII", magic, 2, 4, 0, 0, snaplen, link_type)]
    for p in packets:
        sec, frac, data = p[:3]
        orig = p[3] if len(p) > 3 else len(data)
        out.append(struct.pack(e + "IIII", sec, frac, len(data), orig))
        out.append(data)
    return b"".join(out)


def _pad4(data):
    return data + b"\x00" * (-len(data) % 4)


def pcapng_block(block_type, body, big_endian=False):
    e = ">" if big_endian else "<"
    body = _pad4(body)
    length = 12 + len(body)
    return struct.pack(e + "II", block_type, length) + body + struct.pack(e + "I", length)


def pcapng_shb(big_endian=False):
    e = ">" if big_endian else "<"
    return pcapng_block(0x0A0D0D0A, struct.pack(e + "IHHq", 0x1A2B3C4D, 1, 0, -1), big_endian)


def pcapng_idb(link_type=LINK_ETHERNET, tsresol=None, big_endian=False):
    e = ">" if big_endian else "<"
    body = struct.pack(e + "HHI", link_type, 0, 0)
    if tsresol is not None:
        body += struct.pack(e + "HH", 9, 1) + bytes([tsresol]) + b"\x00" * 3
        body += struct.pack(e + "HH", 0, 0)
    return pcapng_block(1, body, big_endian)


def pcapng_epb(data, ticks, interface=0, orig_len=None, big_endian=False):
    e = ">" if big_endian else "<"
    orig = len(data) if orig_len is None else orig_len
    body = struct.pack(e + "IIIII", interface, ticks >> 32, ticks & 0xFFFFFFFF, len(data), orig) + data
    return pcapng_block(6, body, big_endian)


def pcapng_spb(data, orig_len=None, big_endian=False):
    e = ">" if big_endian else "<"
    orig = len(data) if orig_len is None else orig_len
    return pcapng_block(3, struct.pack(e + "I", orig) + data, big_endian)


def pcapng_file(packets, link_type=LINK_ETHERNET, tsresol=None, big_endian=False):
    """packets: iterable of (ticks, data); one interface."""
    blocks = [pcapng_shb(big_endian), pcapng_idb(link_type, tsresol, big_endian)]
    blocks += [pcapng_epb(data, ticks, big_endian=big_endian) for ticks, data in packets]
    return b"".join(blocks)


def read_pcap(data):
    """Parses a little- or big-endian classic pcap: (link_type, [(sec, frac, bytes, orig_len)])."""
    magic = struct.unpack("<I", data[:4])[0]
    e = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    link_type = struct.unpack(e + "I", data[20:24])[0]
    records, pos = [], 24
    while pos + 16 <= len(data):
        sec, frac, incl, orig = struct.unpack(e + "IIII", data[pos:pos + 16])
        records.append((sec, frac, data[pos + 16:pos + 16 + incl], orig))
        pos += 16 + incl
    return link_type, records


def interleaved_sessions(sessions, rounds, sizes=(0, 40, 600, 1400), start=1_600_000_000):
    """Packets of many TCP sessions in round-robin order (session 0, 1, ..., then again),
    `rounds` packets per session with alternating direction and varying payload sizes.
    Returns (ts_sec, ts_usec, frame) tuples for pcap_file."""
    packets = []
    for r in range(rounds):
        for i in range(sessions):
            client = "10.%d.%d.%d" % (1 + i // 65536, i // 256 % 256, i % 256)
            size = sizes[(i + r) % len(sizes)]
            payload = bytes((i * 7 + r + k) % 256 for k in range(size))
            if r % 2 == 0:
                segment = ipv4(client, "192.0.2.1", 6, tcp(1024 + i % 60000, 80, payload))
            else:
                segment = ipv4("192.0.2.1", client, 6, tcp(80, 1024 + i % 60000, payload))
            n = r * sessions + i
            packets.append((start + n // 1000, n % 1000 * 1000, ether(segment)))
    return packets
