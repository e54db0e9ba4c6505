"""Shared helpers of the archive tests: a small described capture, a model of the archive a
capture must give (as a parsed description and as bytes), an independent archive parser, and
helpers to patch archive bytes.

The model works from what each test packet is declared to be (its IP layer and MAC
addresses), never from the library: keys only need to group packets the way each strategy
does, so they are tuples here, not the library's key texts."""
import ipaddress
import struct
from dataclasses import dataclass
from typing import Optional

import pcapgen as g

STRATEGIES = ["session", "flow", "host", "hostpair", "mac", "bssid", "nosplit"]
HEADER_MAGIC = b"FSIEVE02"
FOOTER_MAGIC = b"FSVEFOOT"
HEADER_SIZE = 64
ENTRY_SIZE = 96
FOOTER_SIZE = 128
INDEX_HEADER_SIZE = 36

# Footer field offsets.
F_DATA_OFFSET, F_DATA_LENGTH, F_LISTS_OFFSET, F_LISTS_LENGTH = 16, 24, 32, 40
F_TABLE_OFFSET, F_TABLE_LENGTH, F_FLOW_COUNT, F_INDEX_OFFSET, F_INDEX_LENGTH = 48, 56, 64, 72, 80
# Flow entry field offsets of the offset list's position and length.
E_LIST_POS, E_LIST_LEN = 56, 64


def pcap_header(link_type):
    """The global header of every pcap file the system writes."""
    return struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, link_type)


def addr16(text):
    """16-byte stored form of an address text; None gives sixteen zero bytes."""
    if text is None:
        return bytes(16)
    a = ipaddress.ip_address(text)
    return b"\x00" * 10 + b"\xff\xff" + a.packed if a.version == 4 else a.packed


def leb128(n):
    out = bytearray()
    while True:
        if n >= 128:
            out.append(n % 128 + 128)
            n //= 128
        else:
            out.append(n)
            return bytes(out)


# ---------------------------------------------------------------------------------------------
# Described packets

@dataclass
class Pkt:
    ts_sec: int
    ts_usec: int
    data: bytes
    ip: Optional[tuple] = None       # (proto, src text, dst text, sport, dport)
    src_mac: Optional[str] = None
    dst_mac: Optional[str] = None
    orig_len: Optional[int] = None   # None: equal to len(data)

    @property
    def orig(self):
        return len(self.data) if self.orig_len is None else self.orig_len


def eth_ip(ts, proto, src, dst, sport, dport, payload=b"", smac="02:00:00:00:00:01",
           dmac="02:00:00:00:00:02", orig_len=None, cut=None, tagged=False):
    """An Ethernet frame carrying IPv4 or IPv6 with TCP, UDP, ICMP(v6) or a portless protocol."""
    if proto == 6:
        l4 = g.tcp(sport, dport, payload)
    elif proto == 17:
        l4 = g.udp(sport, dport, payload)
    else:
        l4 = payload
    v6 = ipaddress.ip_address(src).version == 6
    layer3 = g.ipv6(src, dst, proto, l4) if v6 else g.ipv4(src, dst, proto, l4)
    if tagged:
        frame = g.ether(g.vlan(layer3), src=smac, dst=dmac, ether_type=g.ETH_VLAN)
    else:
        frame = g.ether(layer3, src=smac, dst=dmac)
    if cut is not None:
        orig_len = len(frame)
        frame = frame[:cut]
    return Pkt(ts[0], ts[1], frame, (proto, src, dst, sport, dport), smac, dmac, orig_len)


A, B = "00:1a:2b:3c:4d:5e", "02:00:00:00:00:02"
C, D = "02:00:00:00:00:0c", "02:00:00:00:00:0d"
E, F = "aa:bb:cc:dd:ee:ff", "02:00:00:00:00:0f"
BROADCAST = "ff:ff:ff:ff:ff:ff"
T0 = 1_700_000_000


def mixed_packets():
    """A small Ethernet capture with every kind of case the archive must store: both
    directions of sessions, UDP, ICMP, ICMPv6, ARP (no IP layer), IPv6, a packet from an
    address to itself between equal MAC addresses, a truncated packet, an 802.1Q frame, a
    protocol without ports, time going backwards, and records far enough apart to need two-
    and three-byte LEB128 differences."""
    return [
        # 0: TCP request
        eth_ip((T0, 5), 6, "192.168.1.10", "10.0.0.5", 999, 443, b"GET /", A, B),
        # 1: reply with a large payload
        eth_ip((T0 + 1, 0), 6, "10.0.0.5", "192.168.1.10", 443, 999, bytes(range(256)) * 5, B, A),
        # 2: UDP to port 300 (its little-endian bytes sort before those of 53)
        eth_ip((T0 + 1, 250000), 17, "10.0.0.2", "10.0.0.1", 53, 300, b"dns", C, D),
        # 3: ICMP echo
        eth_ip((T0 + 2, 0), 1, "10.0.0.2", "10.0.0.1", 0, 0, g.icmp_echo(), C, D),
        # 4: acknowledgement of session 0, stamped before packet 0
        eth_ip((T0 - 5, 999999), 6, "192.168.1.10", "10.0.0.5", 999, 443, b"", A, B),
        # 5: ARP broadcast
        Pkt(T0 + 3, 0, g.ether(g.arp(C, "10.0.0.2", "10.0.0.1"), src=C, dst=BROADCAST,
                                  ether_type=g.ETH_ARP), None, C, BROADCAST),
        # 6: IPv6 UDP
        eth_ip((T0 + 3, 1), 17, "2001:db8::1", "2001:db8::2", 443, 500, b"v6", E, F),
        # 7: TCP from an address to itself between equal MAC addresses
        eth_ip((T0 + 3, 2), 6, "10.0.0.1", "10.0.0.1", 1024, 80, b"lo", E, E),
        # 8: truncated capture of a session 0 packet
        eth_ip((T0 + 4, 0), 6, "192.168.1.10", "10.0.0.5", 999, 443, bytes(1400), A, B, cut=70),
        # 9: 802.1Q-tagged UDP between the hosts of session 0
        eth_ip((T0 + 4, 1), 17, "192.168.1.10", "10.0.0.5", 5000, 53, b"q", A, B, tagged=True),
        # 10: a 20000-byte reply in session 0
        eth_ip((T0 + 5, 0), 6, "10.0.0.5", "192.168.1.10", 443, 999, bytes(19946), B, A),
        # 11: ICMPv6 echo reply between the IPv6 hosts
        eth_ip((T0 + 5, 10), 58, "2001:db8::2", "2001:db8::1", 0, 0, b"\x81\x00\x00\x00pong", F, E),
        # 12: session 0 again, 20000 bytes after its previous record
        eth_ip((T0 + 6, 0), 6, "192.168.1.10", "10.0.0.5", 999, 443, b"bye", A, B),
        # 13: GRE (no ports) between two other hosts
        eth_ip((T0 + 7, 0), 47, "10.0.0.9", "10.0.0.10", 0, 0, b"\x00" * 8, C, D),
    ]


def capture_bytes(packets, link_type=g.LINK_ETHERNET):
    return g.pcap_file([(p.ts_sec, p.ts_usec, p.data, p.orig) for p in packets], link_type)


# ---------------------------------------------------------------------------------------------
# The model

def keys(strategy, p):
    """The packet's group keys, in order, as comparable tuples."""
    ip = p.ip
    if strategy == "session":
        if ip is None:
            return [("no_session",)]
        proto, src, dst, sp, dp = ip
        return [("session", proto, frozenset([(src, sp), (dst, dp)]))]
    if strategy == "flow":
        return [("no_flow",)] if ip is None else [("flow",) + tuple(ip)]
    if strategy == "host":
        if ip is None:
            return [("no_host",)]
        return [("host", ip[1])] if ip[1] == ip[2] else [("host", ip[1]), ("host", ip[2])]
    if strategy == "hostpair":
        return [("no_hostpair",)] if ip is None else [("hostpair", frozenset([ip[1], ip[2]]))]
    if strategy == "mac":
        out = []
        if p.src_mac is not None:
            out.append(("mac", p.src_mac))
        if p.dst_mac is not None and p.dst_mac != p.src_mac:
            out.append(("mac", p.dst_mac))
        return out or [("no_mac",)]
    if strategy == "bssid":
        return [("no_bssid",)]  # the described packets are all Ethernet
    if strategy == "nosplit":
        return [("all",)]
    raise AssertionError(strategy)


def passes(p, ip_filters=(), port_filters=()):
    addresses = []
    for text in ip_filters:
        try:
            addresses.append(ipaddress.ip_address(text))
        except ValueError:
            pass
    if addresses:
        if p.ip is None:
            return False
        ends = {ipaddress.ip_address(p.ip[1]), ipaddress.ip_address(p.ip[2])}
        if not any(a in ends for a in addresses):
            return False
    if port_filters:
        if p.ip is None or not ({p.ip[3], p.ip[4]} & set(port_filters)):
            return False
    return True


def build_index(flows):
    """Index description from the flow descriptions: header fields and three sections, each
    (pair count, [(key, [ids])])."""
    def section(pairs):
        pairs = sorted(set(pairs))
        groups = []
        for key, fid in pairs:
            if groups and groups[-1][0] == key:
                groups[-1][1].append(fid)
            else:
                groups.append((key, [fid]))
        return (len(pairs), groups)

    addr = section([(f["src_addr"], f["id"]) for f in flows] + [(f["dst_addr"], f["id"]) for f in flows])
    port = section([(f["src_port"], f["id"]) for f in flows] + [(f["dst_port"], f["id"]) for f in flows])
    proto = section([(f["proto"], f["id"]) for f in flows])
    lengths = [section_length(s, w) for s, w in ((addr, 16), (port, 2), (proto, 1))]
    header = (0, lengths[0], lengths[0], lengths[1], lengths[0] + lengths[1], lengths[2])
    return {"header": header, "addr": addr, "port": port, "proto": proto}


def section_length(sec, width):
    return 4 + sum(width + 4 + 8 * len(ids) for _, ids in sec[1])


def expected_archive(packets, strategy, ip_filters=(), port_filters=(), link_type=g.LINK_ETHERNET):
    """The description (as parse_archive gives it) of the archive the capture must yield."""
    records, flows, by_key = [], [], {}
    pos = HEADER_SIZE
    for p in packets:
        if not passes(p, ip_filters, port_filters):
            continue
        ts = p.ts_sec * 1_000_000 + p.ts_usec
        for k in keys(strategy, p):
            records.append({"pos": pos, "ts_sec": p.ts_sec, "ts_usec": p.ts_usec,
                            "orig_len": p.orig, "data": p.data})
            f = by_key.get(k)
            if f is None:
                ip = p.ip or (0, None, None, 0, 0)
                f = by_key[k] = {
                    "id": len(flows) + 1, "proto": ip[0], "src_addr": addr16(ip[1]),
                    "dst_addr": addr16(ip[2]), "src_port": ip[3], "dst_port": ip[4],
                    "positions": [], "packet_count": 0, "start_ts": ts, "end_ts": ts,
                    "total_bytes": 0, "reserved": (bytes(7), bytes(4))}
                flows.append(f)
            f["positions"].append(pos)
            f["packet_count"] += 1
            f["end_ts"] = ts
            f["total_bytes"] += p.orig
            pos += 16 + len(p.data)
    data_end = pos
    for f in flows:
        ps = f["positions"]
        raw = struct.pack("<Q", ps[0]) + b"".join(leb128(b - a) for a, b in zip(ps, ps[1:]))
        f["offset_list_pos"], f["offset_list_len"], f["offset_list"] = pos, len(raw), raw
        pos += len(raw)
    table = pos
    pos += ENTRY_SIZE * len(flows)
    index = build_index(flows)
    index_length = INDEX_HEADER_SIZE + sum(index["header"][i] for i in (1, 3, 5))
    footer = {"magic": FOOTER_MAGIC, "version": 2, "data_offset": 64,
              "data_length": data_end - 64, "offset_lists_offset": data_end,
              "offset_lists_length": table - data_end, "flow_table_offset": table,
              "flow_table_length": ENTRY_SIZE * len(flows), "flow_count": len(flows),
              "index_offset": pos, "index_length": index_length, "reserved": (bytes(4), bytes(40))}
    return {"header": {"magic": HEADER_MAGIC, "version": 2, "link_type": link_type,
                       "reserved": bytes(48)},
            "records": records, "flows": flows, "index": index, "footer": footer,
            "size": pos + index_length + FOOTER_SIZE}


# ---------------------------------------------------------------------------------------------
# Bytes from a description (also for hand-made, inconsistent archives)

def encode_entry(f):
    return struct.pack("<QB7s16s16sHH4sQIIQQQ", f["id"], f["proto"], bytes(7), f["src_addr"],
                       f["dst_addr"], f["src_port"], f["dst_port"], bytes(4), f["offset_list_pos"],
                       f["offset_list_len"], f["packet_count"], f["start_ts"], f["end_ts"],
                       f["total_bytes"])


def encode_section(sec, kind):
    pairs, groups = sec
    out = bytearray(struct.pack("<I", pairs))
    for key, ids in groups:
        out += key if kind == "addr" else struct.pack("<H" if kind == "port" else "<B", key)
        out += struct.pack("<I", len(ids)) + b"".join(struct.pack("<Q", i) for i in ids)
    return bytes(out)


def encode_index(index):
    return (struct.pack("<QIQIQI", *index["header"]) + encode_section(index["addr"], "addr")
            + encode_section(index["port"], "port") + encode_section(index["proto"], "proto"))


def encode_footer(ft):
    return struct.pack("<8sII9Q40s", ft["magic"], ft["version"], 0, ft["data_offset"],
                       ft["data_length"], ft["offset_lists_offset"], ft["offset_lists_length"],
                       ft["flow_table_offset"], ft["flow_table_length"], ft["flow_count"],
                       ft["index_offset"], ft["index_length"], bytes(40))


def relayout(desc, index=True):
    """Recomputes the list positions, the flow table and index places and the footer of a
    description whose records or raw offset lists were edited; flow fields stay as they are."""
    pos = HEADER_SIZE + sum(16 + len(r["data"]) for r in desc["records"])
    data_end = pos
    for f in desc["flows"]:
        f["offset_list_pos"], f["offset_list_len"] = pos, len(f["offset_list"])
        pos += len(f["offset_list"])
    table = pos
    pos += ENTRY_SIZE * len(desc["flows"])
    desc["index"] = build_index(desc["flows"]) if index else None
    length = len(encode_index(desc["index"])) if index else 0
    desc["footer"].update(data_length=data_end - 64, offset_lists_offset=data_end,
                          offset_lists_length=table - data_end, flow_table_offset=table,
                          flow_table_length=ENTRY_SIZE * len(desc["flows"]),
                          flow_count=len(desc["flows"]), index_offset=pos if index else 0,
                          index_length=length)
    return desc


def reindex(desc):
    """Recomputes the index header and the footer's index length after sections were edited."""
    index = desc["index"]
    a, p, q = (section_length(index[k], w) for k, w in (("addr", 16), ("port", 2), ("proto", 1)))
    index["header"] = (0, a, a, p, a + p, q)
    desc["footer"]["index_length"] = INDEX_HEADER_SIZE + a + p + q
    return desc


def encode_archive(desc):
    h = desc["header"]
    out = bytearray(struct.pack("<8sII48s", h["magic"], h["version"], h["link_type"], bytes(48)))
    for r in desc["records"]:
        out += struct.pack("<IIII", r["ts_sec"], r["ts_usec"], len(r["data"]), r["orig_len"]) + r["data"]
    for f in desc["flows"]:
        out += f["offset_list"]
    for f in desc["flows"]:
        out += encode_entry(f)
    if desc["index"] is not None:
        out += encode_index(desc["index"])
    return bytes(out + encode_footer(desc["footer"]))


# ---------------------------------------------------------------------------------------------
# Parsing

def decode_offset_list(raw, count):
    """Positions of a builder-made list; insists on shortest-form LEB128 and exact length."""
    assert len(raw) >= 8
    positions = [struct.unpack_from("<Q", raw)[0]]
    k = 8
    while k < len(raw):
        shift = value = 0
        while True:
            byte = raw[k]
            k += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        assert byte != 0 or shift == 7, "LEB128 not in shortest form"
        positions.append(positions[-1] + value)
    assert len(positions) == count
    return positions


def parse_section(body, kind):
    width = {"addr": 16, "port": 2, "proto": 1}[kind]
    pairs = struct.unpack_from("<I", body)[0]
    groups, pos = [], 4
    while pos < len(body):
        raw = body[pos:pos + width]
        key = raw if kind == "addr" else int.from_bytes(raw, "little")
        (n,) = struct.unpack_from("<I", body, pos + width)
        ids = list(struct.unpack_from(f"<{n}Q", body, pos + width + 4))
        groups.append((key, ids))
        pos += width + 4 + 8 * n
    assert pos == len(body), "section ends inside a group"
    return (pairs, groups)


def parse_archive(data):
    """Description of a builder-made archive, in the form expected_archive gives."""
    magic, version, link_type, reserved = struct.unpack_from("<8sII48s", data)
    ft_raw = data[-FOOTER_SIZE:]
    fields = struct.unpack_from("<8sII9Q40s", ft_raw)
    names = ["data_offset", "data_length", "offset_lists_offset", "offset_lists_length",
             "flow_table_offset", "flow_table_length", "flow_count", "index_offset", "index_length"]
    footer = {"magic": fields[0], "version": fields[1], **dict(zip(names, fields[3:12])),
              "reserved": (ft_raw[12:16], fields[12])}

    records, pos, end = [], HEADER_SIZE, HEADER_SIZE + footer["data_length"]
    while pos < end:
        ts_sec, ts_usec, incl, orig = struct.unpack_from("<IIII", data, pos)
        records.append({"pos": pos, "ts_sec": ts_sec, "ts_usec": ts_usec, "orig_len": orig,
                        "data": data[pos + 16:pos + 16 + incl]})
        pos += 16 + incl
    assert pos == end, "last record runs past the data area"

    flows = []
    t0 = footer["flow_table_offset"]
    for i in range(footer["flow_table_length"] // ENTRY_SIZE):
        (fid, proto, r1, src, dst, sport, dport, r2, lpos, llen, count, start, endts,
         total) = struct.unpack_from("<QB7s16s16sHH4sQIIQQQ", data, t0 + ENTRY_SIZE * i)
        raw = data[lpos:lpos + llen]
        flows.append({"id": fid, "proto": proto, "src_addr": src, "dst_addr": dst,
                      "src_port": sport, "dst_port": dport,
                      "positions": decode_offset_list(raw, count), "packet_count": count,
                      "start_ts": start, "end_ts": endts, "total_bytes": total,
                      "reserved": (r1, r2), "offset_list_pos": lpos, "offset_list_len": llen,
                      "offset_list": raw})

    index = None
    if footer["index_offset"]:
        ix = data[footer["index_offset"]:footer["index_offset"] + footer["index_length"]]
        header = struct.unpack_from("<QIQIQI", ix)
        body = ix[INDEX_HEADER_SIZE:]
        index = {"header": header}
        for kind, (o, length) in zip(("addr", "port", "proto"),
                                     ((header[0], header[1]), (header[2], header[3]),
                                      (header[4], header[5]))):
            index[kind] = parse_section(body[o:o + length], kind)
    return {"header": {"magic": magic, "version": version, "link_type": link_type,
                       "reserved": reserved},
            "records": records, "flows": flows, "index": index, "footer": footer,
            "size": len(data)}


def empty_archive(link_type):
    """The 240-byte archive of a capture without (accepted) packets, written out by hand."""
    header = b"FSIEVE02" + struct.pack("<II", 2, link_type) + bytes(48)
    index = struct.pack("<QIQIQI", 0, 4, 4, 4, 8, 4) + bytes(12)
    footer = (b"FSVEFOOT" + struct.pack("<II", 2, 0)
              + struct.pack("<9Q", 64, 0, 64, 0, 64, 0, 0, 64, 48) + bytes(40))
    return header + index + footer


# ---------------------------------------------------------------------------------------------
# Patching archive bytes

def footer_field(data, offset):
    return struct.unpack_from("<Q", data, len(data) - FOOTER_SIZE + offset)[0]


def set_footer(data, offset, value, fmt="<Q"):
    out = bytearray(data)
    struct.pack_into(fmt, out, len(out) - FOOTER_SIZE + offset, value)
    return bytes(out)


def entry_offset(data, i):
    return footer_field(data, F_TABLE_OFFSET) + ENTRY_SIZE * i


def set_entry(data, i, offset, value, fmt):
    out = bytearray(data)
    struct.pack_into(fmt, out, entry_offset(data, i) + offset, value)
    return bytes(out)


def without_index(data):
    return set_footer(set_footer(data, F_INDEX_OFFSET, 0), F_INDEX_LENGTH, 0)


def flow_summary(flow):
    return (flow.id, flow.proto, flow.src_addr, flow.dst_addr, flow.src_port, flow.dst_port,
            flow.packet_count, flow.total_bytes, flow.start_ts, flow.end_ts)


def packet_tuples(flow):
    return [(p.ts_sec, p.ts_usec, p.length, p.orig_len, p.data) for p in flow.packets()]
