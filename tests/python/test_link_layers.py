"""The command's full dissection: link layers, tag stacks and tunnels.

Every fixture carries the same inner conversations (TCP and UDP over IPv4,
UDP over IPv6) in another wrapping. The command's archive must find exactly
those conversations, with their packets and bytes, and so must tshark's
dissection of the same file, read as its innermost IP header and transport.
The module keeps its own dissection; the last tests hold it to that.
"""
import collections
import json
import subprocess

import pytest

import pcapgen as g
from external import need_tool

A4, B4, C4, D4 = "10.1.0.1", "10.1.0.2", "10.2.0.1", "10.2.0.2"
A6, B6 = "2001:db8::1", "2001:db8::2"
OUTER4 = ("192.0.2.1", "192.0.2.2")
OUTER6 = ("2001:db8:ffff::1", "2001:db8:ffff::2")


def inner_packets():
    """(ip packet, conversation key) of the inner conversations."""
    out = []
    for payload in (b"GET / HTTP/1.1\r\n\r\n", b"HTTP/1.1 200 OK\r\n\r\nhello", b"bye"):
        out.append((g.ipv4(A4, B4, 6, g.tcp(40000, 80, payload)), ("tcp", A4, 40000, B4, 80)))
    out.append((g.ipv4(B4, A4, 6, g.tcp(80, 40000, b"ok")), ("tcp", A4, 40000, B4, 80)))
    for payload in (b"question", b"answer!"):
        out.append((g.ipv4(C4, D4, 17, g.udp(5353, 53, payload)), ("udp", C4, 5353, D4, 53)))
    for payload in (b"six", b"sixsix"):
        out.append((g.ipv6(A6, B6, 17, g.udp(6000, 7000, payload)), ("udp", A6, 6000, B6, 7000)))
    return out


def is_v6(packet):
    return packet[0] >> 4 == 6


def conversation(key):
    proto, a, pa, b, pb = key
    return (proto, frozenset([(a, pa), (b, pb)]))


def eth(payload, ether_type=None):
    return g.ether(payload, ether_type=ether_type, pad=False)


def over_ipv4(proto, payload):
    return eth(g.ipv4(*OUTER4, proto, payload))


def over_udp(port, payload, sport=50000, outer_v6=False):
    segment = g.udp(sport, port, payload)
    return eth(g.ipv6(*OUTER6, 17, segment) if outer_v6 else g.ipv4(*OUTER4, 17, segment))


def ip_in_ip(packet, outer_v6=False):
    proto = 41 if is_v6(packet) else 4
    return eth(g.ipv6(*OUTER6, proto, packet) if outer_v6 else g.ipv4(*OUTER4, proto, packet))


# name: (link type, wrapping of an IP packet, which inner packets: v4, v6 or both)
CASES = {
    "ethernet-qinq": (g.LINK_ETHERNET, lambda p: eth(
        g.struct.pack("!HH", 100, g.ETH_VLAN) + g.vlan(p, vid=200), g.ETH_QINQ), "both"),
    "ethernet-three-tags": (g.LINK_ETHERNET, lambda p: eth(
        g.vlan(g.vlan(g.vlan(p, 3), 2, g.ETH_VLAN), 1, g.ETH_VLAN), g.ETH_VLAN), "both"),
    "ethernet-mpls": (g.LINK_ETHERNET, lambda p: eth(g.mpls(p, labels=(16, 17, 18)), g.ETH_MPLS), "both"),
    "ethernet-mpls-pseudowire": (g.LINK_ETHERNET, lambda p: eth(
        g.mpls(b"\x00" * 4 + eth(p)), g.ETH_MPLS), "both"),
    "ethernet-pppoe": (g.LINK_ETHERNET, lambda p: eth(g.pppoe_session(p), g.ETH_PPPOE_SESSION), "both"),
    "linux-sll": (g.LINK_LINUX_SLL, g.linux_sll, "both"),
    "linux-sll2": (g.LINK_LINUX_SLL2, g.linux_sll2, "both"),
    "bsd-null": (g.LINK_NULL, g.loopback, "both"),
    "bsd-null-big-endian-host": (g.LINK_NULL, lambda p: g.loopback(p, big_endian=True), "both"),
    "bsd-null-macos-ipv6": (g.LINK_NULL, lambda p: g.loopback(p, family=30 if is_v6(p) else 2), "both"),
    "openbsd-loop": (g.LINK_LOOP, lambda p: g.loopback(p, big_endian=True), "both"),
    "ppp": (g.LINK_PPP, g.ppp, "both"),
    "ppp-mpls": (g.LINK_PPP, lambda p: g.ppp(g.mpls(p), protocol=g.PPP_MPLS), "both"),
    "cisco-hdlc": (g.LINK_CISCO_HDLC, g.cisco_hdlc, "both"),
    "nflog": (g.LINK_NFLOG, lambda p: g.nflog(p, family=10 if is_v6(p) else 2), "both"),
    "raw-ipv4": (g.LINK_IPV4, lambda p: p, "v4"),
    "raw-ipv6": (g.LINK_IPV6, lambda p: p, "v6"),
    "gre": (g.LINK_ETHERNET, lambda p: over_ipv4(47, g.gre(p)), "both"),
    "gre-key-sequence-checksum": (g.LINK_ETHERNET, lambda p: over_ipv4(
        47, g.gre(p, key=7, seq=9, checksum=True)), "both"),
    "gre-bridged-ethernet": (g.LINK_ETHERNET, lambda p: over_ipv4(
        47, g.gre(eth(p), protocol=g.ETH_BRIDGED, key=1)), "both"),
    "erspan-i": (g.LINK_ETHERNET, lambda p: over_ipv4(47, g.gre(eth(p), protocol=g.ETH_ERSPAN2)), "both"),
    "erspan-ii": (g.LINK_ETHERNET, lambda p: over_ipv4(
        47, g.gre(g.erspan2(eth(p)), protocol=g.ETH_ERSPAN2, seq=1)), "both"),
    "erspan-iii": (g.LINK_ETHERNET, lambda p: over_ipv4(
        47, g.gre(g.erspan3(eth(p), platform=True), protocol=g.ETH_ERSPAN3, seq=1)), "both"),
    "pptp": (g.LINK_ETHERNET, lambda p: over_ipv4(
        47, g.gre(g.ppp(p), protocol=g.ETH_PPP, version=1, key=0x00100001, seq=3)), "both"),
    "vxlan": (g.LINK_ETHERNET, lambda p: over_udp(4789, g.vxlan(eth(p))), "both"),
    "vxlan-over-ipv6": (g.LINK_ETHERNET, lambda p: over_udp(4789, g.vxlan(eth(p)), outer_v6=True), "both"),
    "geneve-with-options": (g.LINK_ETHERNET, lambda p: over_udp(
        6081, g.geneve(eth(p), options=bytes([1, 2, 3, 1]) + b"\x00" * 4)), "both"),
    "geneve-ip": (g.LINK_ETHERNET, lambda p: over_udp(
        6081, g.geneve(p, protocol=g.ether_type_of(p))), "both"),
    "gtp-u": (g.LINK_ETHERNET, lambda p: over_udp(2152, g.gtp_u(p), sport=2152), "both"),
    "gtp-u-extension": (g.LINK_ETHERNET, lambda p: over_udp(
        2152, g.gtp_u(p, extensions=[(0x85, b"\x00\x09")]), sport=2152), "both"),
    "ip-in-ipv4": (g.LINK_ETHERNET, ip_in_ip, "both"),
    "ip-in-ipv6": (g.LINK_ETHERNET, lambda p: ip_in_ip(p, outer_v6=True), "both"),
    "vxlan-in-gre": (g.LINK_ETHERNET, lambda p: over_ipv4(
        47, g.gre(g.ipv4(*OUTER4, 17, g.udp(50001, 4789, g.vxlan(eth(p)))))), "both"),
}


def fixture(name):
    link_type, wrap, versions = CASES[name]
    chosen = [(p, k) for p, k in inner_packets()
              if versions == "both" or (versions == "v6") == is_v6(p)]
    frames = [(1_700_000_000 + i, 0, wrap(p)) for i, (p, _) in enumerate(chosen)]
    expected = collections.defaultdict(lambda: [0, 0])
    for (_, _, frame), (_, key) in zip(frames, chosen):
        expected[conversation(key)][0] += 1
        expected[conversation(key)][1] += len(frame)
    return g.pcap_file(frames, link_type=link_type), {k: tuple(v) for k, v in expected.items()}


def archive_conversations(path, tmp_path, cli, *options):
    archive = str(tmp_path / "out.fsieve")
    cli("archive", "-q", "--force", *options, path, archive, check=True)
    listing = cli("flows", "--json", archive, check=True).stdout
    found = collections.defaultdict(lambda: [0, 0])
    other = []
    for line in listing.splitlines():
        f = json.loads(line)
        if f["proto"] in (6, 17):
            key = conversation(("tcp" if f["proto"] == 6 else "udp", f["src_addr"], f["src_port"],
                                f["dst_addr"], f["dst_port"]))
            found[key][0] += f["packets"]
            found[key][1] += f["bytes"]
        else:
            other.append(f)
    return {k: tuple(v) for k, v in found.items()}, other


def tshark_innermost(path, options=()):
    """Conversations as tshark dissects the file: each frame's last IP header
    and its TCP (or else last UDP) ports; packets and frame bytes."""
    fields = ["frame.protocols", "frame.len", "ip.src", "ip.dst", "ipv6.src", "ipv6.dst",
              "tcp.srcport", "tcp.dstport", "udp.srcport", "udp.dstport"]
    command = ["tshark", "-r", path, *options, "-T", "fields", "-E", "separator=|", "-E", "occurrence=a"]
    for f in fields:
        command += ["-e", f]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    found = collections.defaultdict(lambda: [0, 0])
    for line in out.splitlines():
        protocols, length, s4, d4, s6, d6, ts, td, us, ud = line.split("|")
        layers = protocols.split(":")
        ip_layers = [x for x in layers if x in ("ip", "ipv6")]
        if not ip_layers:
            continue
        last = ip_layers[-1]
        src, dst = (s4, d4) if last == "ip" else (s6, d6)
        src, dst = src.split(",")[-1], dst.split(",")[-1]
        if ts:
            key = ("tcp", src, int(ts.split(",")[-1]), dst, int(td.split(",")[-1]))
        elif us:
            key = ("udp", src, int(us.split(",")[-1]), dst, int(ud.split(",")[-1]))
        else:
            continue
        found[conversation(key)][0] += 1
        found[conversation(key)][1] += int(length)
    return {k: tuple(v) for k, v in found.items()}


@pytest.mark.parametrize("name", sorted(CASES))
def test_inner_conversations_are_found(name, tmp_path, cli, write_capture):
    data, expected = fixture(name)
    path = write_capture(data, name + ".pcap")
    found, other = archive_conversations(path, tmp_path, cli)
    assert found == expected
    assert other == []


# tshark guesses an MPLS payload without a control word unless told.
TSHARK_OPTIONS = {"ethernet-mpls-pseudowire": ["-d", "mpls.label==16,pwethcw"]}


@pytest.mark.parametrize("name", sorted(CASES))
def test_conversations_agree_with_tshark(name, write_capture):
    need_tool("tshark")
    data, expected = fixture(name)
    path = write_capture(data, name + ".pcap")
    assert tshark_innermost(path, TSHARK_OPTIONS.get(name, ())) == expected


TUNNELS = sorted(n for n in CASES if n.startswith(("gre", "erspan", "pptp", "vxlan", "geneve", "gtp", "ip-in")))


@pytest.mark.parametrize("name", TUNNELS)
def test_tunnels_outer_keys_by_the_outer_header(name, tmp_path, cli, write_capture):
    data, expected = fixture(name)
    path = write_capture(data, name + ".pcap")
    found, other = archive_conversations(path, tmp_path, cli, "--tunnels", "outer")
    flows = [(f["proto"], f["src_addr"], f["dst_addr"]) for f in other]
    flows += [(17 if k[0] == "udp" else 6, *sorted(a for a, _ in k[1])) for k in found]
    outer = {tuple(sorted(OUTER4)), tuple(sorted(OUTER6))}
    assert all(tuple(sorted(f[1:])) in outer for f in flows), flows
    assert sum(v[0] for v in found.values()) + sum(f["packets"] for f in other) == \
        sum(v[0] for v in expected.values())


def test_tunnels_mode_must_be_known(tmp_path, cli, write_capture):
    data, _ = fixture("vxlan")
    path = write_capture(data)
    r = cli("archive", "--tunnels", "inside", path, tmp_path / "a.fsieve")
    assert r.returncode == 2
    assert "Unknown tunnels mode: inside. Valid: inner, outer" in r.stderr


def test_filters_match_the_inner_packet(cli, write_capture, out_dir, read_dir):
    data, _ = fixture("vxlan")
    path = write_capture(data)
    cli("split", "-q", "--ip", A6, path, "-o", out_dir, check=True)
    files = read_dir(out_dir)
    records = [r for content in files.values() for r in g.read_pcap(content)[1]]
    assert len(files) == 1 and len(records) == 2


def test_undecoded_link_type_is_counted(cli, write_capture, out_dir, read_dir):
    frames = [(1_700_000_000 + i, 0, b"\x41\x88" + bytes(20)) for i in range(5)]
    path = write_capture(g.pcap_file(frames, link_type=g.LINK_IEEE802_15_4))
    r = cli("split", path, "-o", out_dir, check=True)
    assert "5 packets read from 1 input (5 not decoded: link type 230, which flowsieve does not read)" in r.stderr
    assert len(read_dir(out_dir)) == 1  # the placeholder group holds them all


@pytest.mark.parametrize("name", ["linux-sll", "vxlan", "ethernet-qinq"])
def test_module_keeps_its_dissection(name, write_capture, out_dir, read_dir):
    """The module reads IP only on Ethernet with one tag and at the start of
    other link types, and never inside a tunnel."""
    import flowsieve
    data, _ = fixture(name)
    path = write_capture(data)
    flowsieve.split(path, out_dir)
    names = sorted(read_dir(out_dir))
    if name == "vxlan":
        # keyed by the outer UDP header: one session
        assert len(names) == 1 and "192_0_2_1" in names[0]
    else:
        assert len(names) == 1 and "no_session" in names[0]


@pytest.mark.parametrize("frame", [
    # the VXLAN header without its valid-identifier flag
    over_udp(4789, g.struct.pack("!II", 0, 42 << 8) + eth(g.ipv4(A4, B4, 6, g.tcp(1, 2)))),
    # a GRE header with the obsolete routing bit
    over_ipv4(47, g.struct.pack("!HH", 0x4000, g.ETH_IPV4) + g.ipv4(A4, B4, 6, g.tcp(1, 2))),
    # a GTP-U extension that runs past the packet
    over_udp(2152, g.gtp_u(g.ipv4(A4, B4, 6, g.tcp(1, 2)), extensions=[(0x85, b"\x00\x01")])[:13], sport=2152),
    # VXLAN whose inner frame is cut before its IP header
    over_udp(4789, g.vxlan(eth(g.ipv4(A4, B4, 6, g.tcp(1, 2))))[:30]),
], ids=["vxlan-flag", "gre-routing", "gtp-extension-cut", "vxlan-cut"])
def test_undecodable_tunnel_keys_by_outer_header(frame, tmp_path, cli, write_capture):
    path = write_capture(g.pcap_file([(1_700_000_000, 0, frame)]))
    found, other = archive_conversations(path, tmp_path, cli)
    addresses = [sorted(a for a, _ in k[1]) for k in found] + [sorted([f["src_addr"], f["dst_addr"]]) for f in other]
    assert addresses == [sorted(OUTER4)]


UNITS = {"bytes": 1, "kB": 1000, "MB": 1000 ** 2}


def tshark_conversations(path):
    """tshark's TCP and UDP conversation tables: packets, and bytes to the
    unit tshark rounds them to (packets, bytes, unit)."""
    out = subprocess.run(["tshark", "-r", path, "-q", "-z", "conv,tcp", "-z", "conv,udp"],
                         capture_output=True, text=True, check=True).stdout
    found, proto = {}, None
    for line in out.splitlines():
        if line.startswith("TCP Conversations"):
            proto = "tcp"
        elif line.startswith("UDP Conversations"):
            proto = "udp"
        fields = line.split()
        if len(fields) >= 12 and fields[1] == "<->":
            a, b = fields[0].rsplit(":", 1), fields[2].rsplit(":", 1)
            key = conversation((proto, a[0], int(a[1]), b[0], int(b[1])))
            assert key not in found, f"tshark lists {key} twice"
            found[key] = (int(fields[9]), int(fields[10]), UNITS[fields[11]])
    return found


# Real captures of the link layers, tag stacks and tunnels above, and of
# obsolete pcapng Packet Blocks.
REAL_CAPTURES = [
    "zeek__http-connect-with-header.pcap",  # BSD loopback
    "tcpdump__mpls-traceroute.pcap",  # PPP with MPLS
    "suricata-verify__hdlc-http_1tx.pcap",  # Cisco HDLC
    "tcpdump__tcp-handshake-nano.pcap",  # Linux cooked
    "nDPI__KakaoTalk_chat.pcap",  # Linux cooked
    "zeek__linux_dlt_sll2.pcap",  # Linux cooked v2
    "tcpdump__nflog.pcap",  # NFLOG
    "arkime__mqtt_synthetic.pcap",  # raw IPv4
    "tcpdump__LINKTYPE_IPV6.pcap",  # raw IPv6
    "zeek__vlan-qinqinq.pcap",  # three 802.1Q tags
    "nDPI__smtp-starttls.pcap",  # 802.1Q
    "tcpdump__pptp.pcap",  # PPTP's GRE
    "scapy__pfcp.pcap",  # obsolete Packet Blocks
    "libpcap__http_PPI.pcap",  # 802.11 behind a PPI header
    "aircrack-ng__wpa.cap",  # 802.11 behind a Prism header
    "tcpdump__LINKTYPE_PKTAP.pcap",  # Apple PKTAP
    "tcpdump__ipoib.pcap",  # IP over InfiniBand
    "zeek__llc.pcap",  # FDDI
    "zeek__wlanmon.pcap",  # 802.11 QoS data
    "arkime__80211http.pcap",  # radiotap
]


@pytest.mark.parametrize("name", REAL_CAPTURES)
def test_real_captures_agree_with_tshark(name, captures_dir, tmp_path, cli):
    need_tool("tshark")
    path = str(captures_dir / name)
    found, _ = archive_conversations(path, tmp_path, cli)
    expected = tshark_conversations(path)
    assert set(found) == set(expected)
    for key, (packets, size, unit) in expected.items():
        assert found[key][0] == packets, key
        assert abs(found[key][1] - size * unit) < unit, key


def test_module_steps_over_obsolete_packet_blocks(captures_dir, out_dir, read_dir):
    import flowsieve
    flowsieve.split(str(captures_dir / "scapy__pfcp.pcap"), out_dir)
    assert read_dir(out_dir) == {}


def frames_for_cut():
    return [(1_700_000_000 + i, 0, eth(g.ipv4(A4, B4, 6, g.tcp(40000, 80, b"x" * (10 * i))))) for i in range(6)]


def pcapng_of(frames):
    return g.pcapng_file([(sec * 1_000_000 + frac, data) for sec, frac, data in frames])


# (format, how the last record is cut): the capture, and where the cut record begins.
def cut_capture(fmt, where):
    frames = frames_for_cut()
    whole = g.pcap_file(frames) if fmt == "pcap" else pcapng_of(frames)
    before = g.pcap_file(frames[:-1]) if fmt == "pcap" else pcapng_of(frames[:-1])
    last = len(whole) - len(before)
    keep = {"in its header": 5, "in its data": last - 6}[where]
    return whole[:len(before) + keep], before


@pytest.mark.parametrize("fmt", ["pcap", "pcapng"])
@pytest.mark.parametrize("where", ["in its header", "in its data"])
@pytest.mark.parametrize("how", ["path", "stdin", "gzip"])
def test_capture_cut_short_reads_to_the_cut(fmt, where, how, tmp_path, cli, write_capture):
    """Every packet before the cut, a warning with the file and the byte
    offset of the record cut short, the count in the account, and success."""
    data, before = cut_capture(fmt, where)
    expected_dir, got_dir = tmp_path / "expected", tmp_path / "got"
    cli("split", "-q", write_capture(before, "before." + fmt), "-o", expected_dir, "--prefix", "t", check=True)
    if how == "gzip":
        need_tool("gzip")
        data = subprocess.run(["gzip", "-c"], input=data, capture_output=True, check=True).stdout
    path = write_capture(data, "cut." + fmt + (".gz" if how == "gzip" else ""))
    if how == "stdin":
        with open(path, "rb") as f:
            r = cli("split", "-", "-o", got_dir, "--prefix", "t", stdin=subprocess.Popen(
                ["cat"], stdin=f, stdout=subprocess.PIPE).stdout)
        name = "standard input"
    else:
        r = cli("split", path, "-o", got_dir, "--prefix", "t")
        name = path
    assert r.returncode == 0, r.stderr
    warning = f"flowsieve: warning: {name}: cut short in the middle of a record at byte {len(before)}; " \
              "its packets before that were read\n"
    assert r.stderr.startswith(warning), r.stderr
    assert "5 packets read from 1 input, 1 input cut short," in r.stderr
    assert {p.name: p.read_bytes() for p in got_dir.iterdir()} == \
        {p.name: p.read_bytes() for p in expected_dir.iterdir()}


def test_module_still_fails_on_a_record_cut_short(write_capture, out_dir):
    import flowsieve
    data, _ = cut_capture("pcap", "in its data")
    with pytest.raises(RuntimeError, match="exceeds remaining data"):
        flowsieve.split(write_capture(data), out_dir)
