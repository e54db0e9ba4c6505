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

ETH_QINQ = 0x88A8
ETH_MPLS = 0x8847
ETH_PPPOE_SESSION = 0x8864
ETH_BRIDGED = 0x6558  # transparent Ethernet bridging (GRE, Geneve)
ETH_ERSPAN2 = 0x88BE
ETH_ERSPAN3 = 0x22EB
ETH_PPP = 0x880B

PPP_IPV4 = 0x0021
PPP_IPV6 = 0x0057
PPP_MPLS = 0x0281

LINK_NULL = 0
LINK_ETHERNET = 1
LINK_PPP = 9
LINK_RAW = 101
LINK_CISCO_HDLC = 104
LINK_80211 = 105
LINK_LOOP = 108
LINK_LINUX_SLL = 113
LINK_RADIOTAP = 127
LINK_NFLOG = 239
LINK_IPV4 = 228
LINK_IPV6 = 229
LINK_LINUX_SLL2 = 276
LINK_IEEE802_15_4 = 230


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


def ether_type_of(payload):
    return ETH_IPV6 if payload and payload[0] >> 4 == 6 else ETH_IPV4


def mpls(payload, labels=(16,), ttl=64):
    """An MPLS label stack, the last label with the bottom-of-stack bit."""
    out = b""
    for i, label in enumerate(labels):
        out += struct.pack("!I", label << 12 | (1 << 8 if i == len(labels) - 1 else 0) | ttl)
    return out + payload


def pppoe_session(payload, session=1, protocol=None):
    """A PPPoE session header and PPP protocol field, inside ether(..., ETH_PPPOE_SESSION)."""
    if protocol is None:
        protocol = PPP_IPV6 if ether_type_of(payload) == ETH_IPV6 else PPP_IPV4
    return struct.pack("!BBHHH", 0x11, 0, session, len(payload) + 2, protocol) + payload


def ppp(payload, protocol=None, address_control=True):
    """A PPP frame as link type 9 and PPTP carry it."""
    if protocol is None:
        protocol = PPP_IPV6 if ether_type_of(payload) == ETH_IPV6 else PPP_IPV4
    return (b"\xff\x03" if address_control else b"") + struct.pack("!H", protocol) + payload


def gre(payload, protocol=None, key=None, seq=None, checksum=False, version=0, ack=None):
    """A GRE header (version 0, or 1 as PPTP sends it) in front of payload."""
    if protocol is None:
        protocol = ether_type_of(payload)
    flags = version | (0x8000 if checksum else 0) | (0x2000 if key is not None else 0)
    flags |= (0x1000 if seq is not None else 0) | (0x0080 if ack is not None else 0)
    out = struct.pack("!HH", flags, protocol)
    if checksum:
        out += b"\x00" * 4
    if key is not None:
        out += struct.pack("!I", key)
    if seq is not None:
        out += struct.pack("!I", seq)
    if ack is not None:
        out += struct.pack("!I", ack)
    return out + payload


def erspan2(frame, session=1):
    """An ERSPAN type II header (in GRE with a sequence number) in front of an Ethernet frame."""
    return struct.pack("!HHI", 1 << 12, session & 0x3FF, 0) + frame


def erspan3(frame, session=1, platform=False):
    """An ERSPAN type III header, with the optional platform subheader, in front of a frame."""
    header = struct.pack("!HHIHH", 2 << 12, session & 0x3FF, 0, 0, 1 if platform else 0)
    return header + (b"\x00" * 8 if platform else b"") + frame


def vxlan(frame, vni=42):
    return struct.pack("!II", 0x08 << 24, vni << 8) + frame


def geneve(payload, protocol=ETH_BRIDGED, options=b"", vni=7):
    """A Geneve header; options must be a multiple of 4 bytes."""
    return struct.pack("!BBHI", len(options) // 4, 0, protocol, vni << 8) + options + payload


def gtp_u(payload, teid=1, extensions=()):
    """A GTPv1-U G-PDU header; extensions are (type, body) pairs, body 2 bytes short of a multiple of 4."""
    if not extensions:
        return struct.pack("!BBHI", 0x30, 0xFF, len(payload), teid) + payload
    ext = b""
    for i, (_, body) in enumerate(extensions):
        following = extensions[i + 1][0] if i + 1 < len(extensions) else 0
        ext += bytes([(len(body) + 2) // 4]) + body + bytes([following])
    body = struct.pack("!HBB", 0, 0, extensions[0][0]) + ext + payload
    return struct.pack("!BBHI", 0x34, 0xFF, len(body), teid) + body


def linux_sll(payload, protocol=None, address="02:00:00:00:00:01", packet_type=0):
    """A Linux cooked (v1) header in front of payload."""
    if protocol is None:
        protocol = ether_type_of(payload)
    return struct.pack("!HHH8sH", packet_type, 1, 6, mac(address) + b"\x00\x00", protocol) + payload


def linux_sll2(payload, protocol=None, address="02:00:00:00:00:01", packet_type=0, ifindex=2):
    """A Linux cooked v2 header in front of payload."""
    if protocol is None:
        protocol = ether_type_of(payload)
    return struct.pack("!HHIHBB8s", protocol, 0, ifindex, 1, packet_type, 6,
                       mac(address) + b"\x00\x00") + payload


def loopback(payload, family=None, big_endian=False):
    """A BSD null (host byte order) or OpenBSD loop (big_endian) header."""
    if family is None:
        family = 24 if ether_type_of(payload) == ETH_IPV6 else 2
    return struct.pack(">I" if big_endian else "<I", family) + payload


def cisco_hdlc(payload, protocol=None):
    if protocol is None:
        protocol = ether_type_of(payload)
    return struct.pack("!BBH", 0x0F, 0, protocol) + payload


def nflog(payload, family=2, little_endian=True):
    """An NFLOG header and its attributes (a prefix, then the packet)."""
    e = "<" if little_endian else ">"

    def attribute(kind, body):
        return _pad4(struct.pack(e + "HH", 4 + len(body), kind) + body)
    return (struct.pack("!BBH", family, 0, 0) + attribute(10, b"log\x00") +
            attribute(9, payload))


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
