"""What Python sees of archives: the module, Archive, Flow and Packet with their attributes,
methods, reprs and errors, read_flows and its temporary file, pipe_archive, and the lifetime of
the objects."""
import gc
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import threading

import flowsieve
import pytest

import archive_support as s
import pcapgen as g

from flowsieve import Archive, Flow, Packet

TEMP_PATH = f"/tmp/flowsieve_py_{os.getpid()}.fsieve"


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    """(capture path, archive path) of the mixed capture under session."""
    d = tmp_path_factory.mktemp("api")
    capture = d / "mixed.pcap"
    capture.write_bytes(s.capture_bytes(s.mixed_packets()))
    out = d / "mixed.fsieve"
    flowsieve.create_archive(str(capture), str(out))
    return str(capture), str(out)


@pytest.fixture
def archive(mixed):
    return Archive.open(mixed[1])


@pytest.fixture(scope="module")
def model():
    return s.expected_archive(s.mixed_packets(), "session")


@pytest.fixture
def empty_archive(tmp_path):
    path = tmp_path / "empty.fsieve"
    path.write_bytes(s.empty_archive(1))
    return str(path)


def raises(cls, message, fn, *args, **kwargs):
    with pytest.raises(cls) as info:
        fn(*args, **kwargs)
    assert type(info.value) is cls
    assert info.value.args == (message,)
    assert str(info.value) == message
    return info.value


def addr_text(b):
    if b[:12] == bytes(10) + b"\xff\xff":
        return ".".join(str(x) for x in b[12:])
    return ":".join(b[i:i + 2].hex() for i in range(0, 16, 2))


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# ---------------------------------------------------------------------------------------------
# Module, classes, docstrings

def test_module_contents_in_order():
    assert [n for n in vars(flowsieve) if not n.startswith("__")] == [
        "Archive", "Flow", "Packet", "create_archive", "split", "pipe_archive", "read_flows"]
    assert flowsieve.__doc__ == ""


@pytest.mark.parametrize("fn,signature,doc", [
    (flowsieve.create_archive,
     '(input_path, output_path, strategy="session", max_sessions=10000, ip_filters=..., port_filters=...)',
     "Create a .fsieve archive from a pcap/pcapng file."),
    (flowsieve.read_flows,
     '(input_path, strategy="session", max_sessions=10000, ip_filters=..., port_filters=...)',
     "Directly read a pcap/pcapng file and return all flows as an Archive.\n\n"
     "Internally creates a temporary .fsieve archive, opens it, and returns\n"
     "the Archive. The temp file is cleaned up when the Archive is garbage collected."),
    (flowsieve.pipe_archive, "(archive_path)",
     "Yield each flow from a .fsieve archive as a complete pcap file (bytes).\n"
     "Returns a list of bytes; each bytes object is a standalone pcap file."),
    (Archive.open, "(path)", "Open a .fsieve archive file."),
    (Archive.flows, "($self)", "Return all flows as a list of Flow objects."),
    (Archive.get_flow, "($self, flow_id)", "Get a specific flow by ID."),
    (Archive.find_by_ip, "($self, ip_str)", "Find flows matching an IP address (src or dst)."),
    (Archive.find_by_port, "($self, port)", "Find flows matching a port number (src or dst)."),
    (Archive.find_by_protocol, "($self, proto_str)",
     'Find flows matching a protocol: "tcp", "udp", or "icmp".'),
    (Flow.packets, "($self)", "Return all packets in this flow as a list of Packet objects."),
])
def test_docstrings_and_signatures(fn, signature, doc):
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


ATTRIBUTES = {
    Archive: ["flow_count", "link_type"],
    Flow: ["id", "proto", "proto_name", "src_addr", "dst_addr", "src_port", "dst_port",
           "packet_count", "total_bytes", "start_ts", "end_ts"],
    Packet: ["ts_sec", "ts_usec", "length", "orig_len", "ts", "data"],
}


@pytest.mark.parametrize("cls", [Archive, Flow, Packet])
def test_class_shape(cls):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == {Archive: "Archive", Flow: "Flow", Packet: "Packet"}[cls]
    assert cls.__doc__ is None
    for name in ATTRIBUTES[cls]:
        expected = "Raw L2 frame data (Ethernet frame or equivalent)." if name == "data" else None
        assert getattr(cls, name).__doc__ == expected, name
    public = sorted(n for n in vars(cls) if not n.startswith("__"))
    methods = {Archive: ["find_by_ip", "find_by_port", "find_by_protocol", "flows", "get_flow",
                         "open"], Flow: ["packets"], Packet: []}[cls]
    assert public == sorted(ATTRIBUTES[cls] + methods)


@pytest.mark.parametrize("cls", [Archive, Flow, Packet])
@pytest.mark.parametrize("args,kwargs", [((), {}), ((1, "x"), {}), ((), {"path": "x"})])
def test_no_constructor(cls, args, kwargs):
    raise_message = f"No constructor defined for {cls.__name__}"
    raises(TypeError, raise_message, cls, *args, **kwargs)


@pytest.mark.parametrize("cls", [Archive, Flow, Packet])
def test_not_a_base_class(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_attributes_are_read_only_and_objects_have_no_dict(archive):
    flow = archive.flows()[0]
    packet = flow.packets()[0]
    for obj in (archive, flow, packet):
        for name in ATTRIBUTES[type(obj)]:
            before = getattr(obj, name)
            with pytest.raises(AttributeError):
                setattr(obj, name, before)
            with pytest.raises(AttributeError):
                delattr(obj, name)
            assert getattr(obj, name) == before
        with pytest.raises(AttributeError):
            obj.extra = 1
        assert not hasattr(obj, "__dict__")


def test_objects_compare_by_identity(archive, mixed):
    a, b = archive.flows(), archive.flows()
    for x, y in zip(a, b):
        assert x is not y and x != y and x == x
        assert s.flow_summary(x) == s.flow_summary(y)
        assert hash(x) != hash(y) or x is y
    p, q = a[0].packets()[0], a[0].packets()[0]
    assert p is not q and p != q
    assert archive.get_flow(1) is not archive.get_flow(1)
    assert archive != Archive.open(mixed[1])


# ---------------------------------------------------------------------------------------------
# Archive

def test_archive_basics(archive, model):
    n = len(model["flows"])
    assert (len(archive), archive.flow_count, archive.link_type) == (n, n, 1)
    assert type(archive.flow_count) is int and type(archive.link_type) is int
    assert bool(archive)
    assert repr(archive) == str(archive) == f"Archive(flows={n}, link_type=1)"
    with pytest.raises(TypeError):
        iter(archive)
    with pytest.raises(TypeError):
        archive[0]


def test_empty_archive(empty_archive):
    a = Archive.open(empty_archive)
    assert (len(a), a.flow_count, bool(a), a.flows(), repr(a)) == (
        0, 0, False, [], "Archive(flows=0, link_type=1)")
    assert a.get_flow(1) is None


def test_open_through_an_instance_and_by_keyword(archive, mixed):
    other = archive.open(mixed[1])
    assert type(other) is Archive and other is not archive
    assert [s.flow_summary(f) for f in other.flows()] == [s.flow_summary(f) for f in archive.flows()]
    assert len(Archive.open(path=mixed[1])) == len(archive)


def test_link_type_is_reported_unchecked(tmp_path):
    path = tmp_path / "a.fsieve"
    path.write_bytes(s.empty_archive(0xFFFFFFFF))
    assert repr(Archive.open(str(path))) == "Archive(flows=0, link_type=4294967295)"


def test_flow_count_counts_table_entries_not_the_footer_field(mixed, tmp_path):
    data = pathlib.Path(mixed[1]).read_bytes()
    path = tmp_path / "a.fsieve"
    path.write_bytes(s.set_footer(data, s.F_FLOW_COUNT, 2))
    a = Archive.open(str(path))
    assert len(a) == a.flow_count == 9


# ---------------------------------------------------------------------------------------------
# Flow

def test_flow_attributes(archive, model):
    flows = archive.flows()
    assert len(flows) == len(model["flows"])
    names = {1: "ICMP", 6: "TCP", 17: "UDP", 58: "ICMPv6"}
    for flow, m in zip(flows, model["flows"]):
        got = {name: getattr(flow, name) for name in ATTRIBUTES[Flow]}
        assert got == {
            "id": m["id"], "proto": m["proto"], "proto_name": names.get(m["proto"], "?"),
            "src_addr": addr_text(m["src_addr"]), "dst_addr": addr_text(m["dst_addr"]),
            "src_port": m["src_port"], "dst_port": m["dst_port"],
            "packet_count": m["packet_count"], "total_bytes": m["total_bytes"],
            "start_ts": m["start_ts"] / 1000000.0, "end_ts": m["end_ts"] / 1000000.0}
        assert {name: type(value).__name__ for name, value in got.items()} == {
            "id": "int", "proto": "int", "proto_name": "str", "src_addr": "str", "dst_addr": "str",
            "src_port": "int", "dst_port": "int", "packet_count": "int", "total_bytes": "int",
            "start_ts": "float", "end_ts": "float"}


def test_flow_reprs(archive, model):
    total = [f["total_bytes"] for f in model["flows"]]
    zero = ":".join(["0000"] * 8)
    v6 = "2001:0db8:0000:0000:0000:0000:0000:000"
    assert [repr(f) for f in archive.flows()] == [
        f"Flow(id=1, TCP 192.168.1.10:999 -> 10.0.0.5:443, 6 pkts, {total[0]} bytes)",
        f"Flow(id=2, UDP 10.0.0.2:53 -> 10.0.0.1:300, 1 pkts, {total[1]} bytes)",
        f"Flow(id=3, ICMP 10.0.0.2:0 -> 10.0.0.1:0, 1 pkts, {total[2]} bytes)",
        f"Flow(id=4, ? {zero}:0 -> {zero}:0, 1 pkts, 60 bytes)",
        f"Flow(id=5, UDP {v6}1:443 -> {v6}2:500, 1 pkts, {total[4]} bytes)",
        f"Flow(id=6, TCP 10.0.0.1:1024 -> 10.0.0.1:80, 1 pkts, 60 bytes)",
        f"Flow(id=7, UDP 192.168.1.10:5000 -> 10.0.0.5:53, 1 pkts, {total[6]} bytes)",
        f"Flow(id=8, ICMPv6 {v6}2:0 -> {v6}1:0, 1 pkts, {total[7]} bytes)",
        f"Flow(id=9, ? 10.0.0.9:0 -> 10.0.0.10:0, 1 pkts, {total[8]} bytes)",
    ]
    for f in archive.flows():
        assert str(f) == repr(f)


def test_flow_and_packet_reprs_of_a_small_capture(tmp_path, write_capture):
    frames = [g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(888, 80)))] * 3
    capture = write_capture(g.pcap_file([(1, 5000, frames[0]), (1, 6000, frames[1]),
                                         (2, 0, frames[2], 1514)]))
    flowsieve.create_archive(capture, str(tmp_path / "a.fsieve"))
    flow = Archive.open(str(tmp_path / "a.fsieve")).get_flow(1)
    assert repr(flow) == "Flow(id=1, TCP 10.0.0.1:888 -> 10.0.0.2:80, 3 pkts, 1634 bytes)"
    packets = flow.packets()
    assert [repr(p) for p in packets] == [
        "Packet(ts=1.005000, length=60, orig_len=60)",
        "Packet(ts=1.006000, length=60, orig_len=60)",
        "Packet(ts=2.000000, length=60, orig_len=1514)"]
    assert str(packets[0]) == repr(packets[0])
    assert packets[0].ts == 1.005


def test_ipv6_and_portless_address_texts(tmp_path, write_capture):
    frames = [
        g.ether(g.ipv6("2001:db8::1", "fe80::a:b:c:d", 6, g.tcp(443, 8443))),
        g.ether(g.ipv6("::ffff:1.2.3.4", "::1", 17, g.udp(1, 2))),
        g.ether(g.arp("02:00:00:00:00:01", "10.0.0.1", "10.0.0.2"), ether_type=g.ETH_ARP),
    ]
    capture = write_capture(g.pcap_file([(i, 0, f) for i, f in enumerate(frames)]))
    flowsieve.create_archive(capture, str(tmp_path / "a.fsieve"))
    flows = Archive.open(str(tmp_path / "a.fsieve")).flows()
    assert [(f.src_addr, f.dst_addr) for f in flows] == [
        ("2001:0db8:0000:0000:0000:0000:0000:0001", "fe80:0000:0000:0000:000a:000b:000c:000d"),
        # An IPv6 packet from a mapped address reads like IPv4: the stored bytes are the same.
        ("1.2.3.4", "0000:0000:0000:0000:0000:0000:0000:0001"),
        ("0000:0000:0000:0000:0000:0000:0000:0000", "0000:0000:0000:0000:0000:0000:0000:0000"),
    ]
    assert repr(flows[0]).startswith(
        "Flow(id=1, TCP 2001:0db8:0000:0000:0000:0000:0000:0001:443 -> fe80:")
    assert [(f.proto, f.proto_name, f.src_port, f.dst_port) for f in flows[2:]] == [(0, "?", 0, 0)]


def test_timestamps_are_microseconds_divided(tmp_path, write_capture):
    frame = g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2)))
    capture = write_capture(g.pcap_file([(4294967295, 999999, frame), (1, 1, frame)]))
    flowsieve.create_archive(capture, str(tmp_path / "a.fsieve"))
    flow = Archive.open(str(tmp_path / "a.fsieve")).get_flow(1)
    assert flow.start_ts == 4294967295999999 / 1000000.0
    assert flow.end_ts == 1000001 / 1000000.0          # the last packet's time, not the largest
    first, second = flow.packets()
    assert (first.ts_sec, first.ts_usec) == (4294967295, 999999)
    assert first.ts == 999999 / 1000000.0 + 4294967295.0
    assert repr(first) == f"Packet(ts={first.ts:.6f}, length=60, orig_len=60)"
    assert second.ts == 1 / 1000000.0 + 1.0 and repr(second) == "Packet(ts=1.000001, length=60, orig_len=60)"


def test_packets_of_every_flow(archive, model):
    by_pos = {r["pos"]: r for r in model["records"]}
    for flow, m in zip(archive.flows(), model["flows"]):
        packets = flow.packets()
        assert type(packets) is list
        expected = [by_pos[p] for p in m["positions"]]
        assert [(p.ts_sec, p.ts_usec, p.length, p.orig_len, p.data) for p in packets] == [
            (r["ts_sec"], r["ts_usec"], len(r["data"]), r["orig_len"], r["data"]) for r in expected]
        for p in packets:
            assert type(p) is Packet and type(p.ts) is float and type(p.data) is bytes
            assert p.ts == p.ts_usec / 1000000.0 + p.ts_sec
            assert repr(p) == f"Packet(ts={p.ts:.6f}, length={p.length}, orig_len={p.orig_len})"
    truncated = archive.get_flow(1).packets()[3]
    assert truncated.length == len(truncated.data) == 70 < truncated.orig_len == 1454


def test_packet_data_is_a_new_bytes_object_each_time(archive):
    p = archive.get_flow(1).packets()[0]
    a, b = p.data, p.data
    assert a == b and a is not b
    assert archive.get_flow(1).packets() is not archive.get_flow(1).packets()


@pytest.mark.parametrize("method,args", [("flows", (1,)), ("flows", ((),)),
                                         ("get_flow", ()), ("get_flow", (1, 2)),
                                         ("find_by_ip", ()), ("find_by_port", (1, 2)),
                                         ("find_by_protocol", ())])
def test_call_shape_errors(archive, method, args):
    with pytest.raises(TypeError):
        getattr(archive, method)(*args)


def test_methods_without_parameters_refuse_keywords(archive):
    with pytest.raises(TypeError):
        archive.flows(x=1)
    with pytest.raises(TypeError):
        archive.get_flow(1).packets(1)
    with pytest.raises(TypeError):
        archive.get_flow(id=1)


# ---------------------------------------------------------------------------------------------
# get_flow and the searches

def test_get_flow(archive, model):
    n = len(model["flows"])
    for i in range(1, n + 1):
        assert archive.get_flow(i).id == i
        assert s.flow_summary(archive.get_flow(i)) == s.flow_summary(archive.flows()[i - 1])
    for missing in (0, n + 1, 2**63, 2**64 - 1):
        assert archive.get_flow(missing) is None
    assert archive.get_flow(flow_id=2).id == 2
    assert archive.get_flow(Index(3)).id == 3
    assert archive.get_flow(True).id == 1


@pytest.mark.parametrize("value", [-1, 2**64, -(2**70)])
def test_get_flow_out_of_range(archive, value):
    with pytest.raises(OverflowError) as info:
        archive.get_flow(value)
    assert type(info.value) is OverflowError
    assert not str(info.value).startswith("argument")


def expected_ids(model, field_test):
    return [f["id"] for f in model["flows"] if field_test(f)]


@pytest.mark.parametrize("text,address", [
    ("10.0.0.1", "10.0.0.1"),
    ("::ffff:10.0.0.1", "10.0.0.1"),
    ("::FFFF:a00:1", "10.0.0.1"),
    ("0:0:0:0:0:ffff:10.0.0.1", "10.0.0.1"),
    ("10.0.0.5", "10.0.0.5"),
    ("192.168.1.10", "192.168.1.10"),
    ("2001:db8::1", "2001:db8::1"),
    ("2001:DB8:0:0:0:0:0:2", "2001:db8::2"),
    ("2001:db8::0.0.0.1", "2001:db8::1"),
    ("::", None),
    ("0.0.0.0", "0.0.0.0"),
    ("::1", "::1"),
    ("192.0.2.99", "192.0.2.99"),
    ("::a00:1", "::a00:1"),             # IPv4-compatible form is not the mapped form
    ("1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"),
    ("::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"),
    ("1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"),
    ("::1.2.3.4", "::102:304"),
    ("2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"),
])
def test_find_by_ip(archive, model, text, address):
    key = s.addr16(address)
    ids = expected_ids(model, lambda f: key in (f["src_addr"], f["dst_addr"]))
    got = archive.find_by_ip(text)
    assert type(got) is list and [f.id for f in got] == ids
    assert [f.id for f in archive.find_by_ip(ip_str=text)] == ids


def test_find_by_ip_results(archive):
    assert [f.id for f in archive.find_by_ip("10.0.0.1")] == [2, 3, 6]
    assert [f.id for f in archive.find_by_ip("::")] == [4]
    assert archive.find_by_ip("0.0.0.0") == []
    assert [f.id for f in archive.find_by_ip("2001:db8::2")] == [5, 8]


@pytest.mark.parametrize("text", [
    "10.0.0.01", " 10.0.0.1", "10.0.0.1 ", "", "10.0.0.1/32", "[::1]", "fe80::1%eth0", "10.0.0",
    "256.1.1.1", "10.0.0.1.5", "localhost", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::1", "::g",
    "10.0.0.-1", "0x0a.0.0.1", ":::", "1:2:3:4:5:6:7:8::", "\u0661.0.0.1", "10.0.0.1\x00",
    "1:2:3:4:5:6:7:1.2.3.4", "1.2.3.4::", ":1::", "1:::2", "1:2:3:4:5:6:7", "::1.2.3", "::ffff:1.2.3.256",
    "2001:db8::00001",
])
def test_find_by_ip_refuses_what_is_no_address(archive, text):
    raises(ValueError, "invalid IP address syntax", archive.find_by_ip, text)


@pytest.mark.parametrize("port", [0, 53, 80, 300, 443, 500, 999, 1024, 5000, 65535, 8])
def test_find_by_port(archive, model, port):
    ids = expected_ids(model, lambda f: port in (f["src_port"], f["dst_port"]))
    assert [f.id for f in archive.find_by_port(port)] == ids
    assert [f.id for f in archive.find_by_port(port=Index(port))] == ids


def test_find_by_port_results(archive):
    assert [f.id for f in archive.find_by_port(0)] == [3, 4, 8, 9]
    assert [f.id for f in archive.find_by_port(53)] == [2, 7]


@pytest.mark.parametrize("name,number", [
    ("tcp", 6), ("TCP", 6), ("Tcp", 6), ("udp", 17), ("UDP", 17), ("icmp", 1), ("ICMP", 1),
    ("icmpv6", 58), ("ICMPv6", 58), ("ICMPV6", 58),
])
def test_find_by_protocol(archive, model, name, number):
    ids = expected_ids(model, lambda f: f["proto"] == number)
    assert ids
    assert [f.id for f in archive.find_by_protocol(name)] == ids
    assert [f.id for f in archive.find_by_protocol(proto_str=name)] == ids


@pytest.mark.parametrize("name,shown", [
    ("Sctp", "sctp"), ("", ""), ("tcp ", "tcp "), (" udp", " udp"), ("GRE", "gre"),
    ("\u00dcDP", "\u00fcdp"), ("\u0394CCP", "\u03b4ccp"), ("icmp6", "icmp6"), ("6", "6"),
    ("\u0130CMP", "i\u0307cmp"), ("\u212aCP", "kcp"),
])
def test_unknown_protocol(archive, name, shown):
    raises(ValueError, f"Unknown protocol: {shown}. Valid: tcp, udp, icmp, icmpv6",
           archive.find_by_protocol, name)


@pytest.mark.parametrize("method,value,name", [
    ("get_flow", "1", "flow_id"), ("get_flow", 1.0, "flow_id"), ("get_flow", None, "flow_id"),
    ("find_by_ip", b"10.0.0.1", "ip_str"), ("find_by_ip", None, "ip_str"),
    ("find_by_ip", 167772161, "ip_str"),
    ("find_by_port", "80", "port"), ("find_by_port", 80.0, "port"), ("find_by_port", None, "port"),
    ("find_by_protocol", 6, "proto_str"), ("find_by_protocol", b"tcp", "proto_str"),
])
def test_argument_kinds(archive, method, value, name):
    with pytest.raises(TypeError) as info:
        getattr(archive, method)(value)
    assert type(info.value) is TypeError
    assert str(info.value).startswith(f"argument '{name}': ")
    assert len(info.value.args) == 1


@pytest.mark.parametrize("value", [pathlib.Path("x.fsieve"), b"x.fsieve", None, 3])
def test_open_argument_kind(value):
    with pytest.raises(TypeError) as info:
        Archive.open(value)
    assert str(info.value).startswith("argument 'path': ")


@pytest.mark.parametrize("port", [-1, 65536, 2**64])
def test_find_by_port_out_of_range(archive, port):
    with pytest.raises(OverflowError) as info:
        archive.find_by_port(port)
    assert type(info.value) is OverflowError and not str(info.value).startswith("argument")


@pytest.mark.parametrize("call", [
    lambda a: a.find_by_ip("10.0.0.1\ud800"),
    lambda a: a.find_by_protocol("\udfff"),
    lambda a: a.open("x\ud800.fsieve"),
])
def test_lone_surrogates(archive, call):
    with pytest.raises(UnicodeEncodeError):
        call(archive)


def test_str_subclasses_are_text(archive, mixed):
    class Text(str):
        pass
    assert [f.id for f in archive.find_by_ip(Text("10.0.0.1"))] == [2, 3, 6]
    assert [f.id for f in archive.find_by_protocol(Text("icmp"))] == [3]
    assert len(Archive.open(Text(mixed[1]))) == 9


# ---------------------------------------------------------------------------------------------
# Lifetimes

def test_flow_outlives_its_archive(mixed):
    archive = Archive.open(mixed[1])
    flows = archive.flows()
    expected = [s.packet_tuples(f) for f in flows]
    del archive
    gc.collect()
    assert [s.packet_tuples(f) for f in flows] == expected
    assert [f.packet_count for f in flows] == [len(p) for p in expected]


def test_read_flows_owns_its_temporary_file(mixed, tmp_path):
    gc.collect()
    capture, _ = mixed
    archive = flowsieve.read_flows(capture, "host", 3, ["10.0.0.1", "2001:db8::1"], [0, 80])
    assert type(archive) is Archive
    assert os.path.isfile(TEMP_PATH) and not os.path.exists(TEMP_PATH + ".tmp")
    flowsieve.create_archive(capture, str(tmp_path / "same.fsieve"), "host", 3,
                             ["10.0.0.1", "2001:db8::1"], [0, 80])
    assert pathlib.Path(TEMP_PATH).read_bytes() == (tmp_path / "same.fsieve").read_bytes()
    flows = archive.flows()
    expected = [s.packet_tuples(f) for f in flows]
    assert expected and all(expected)
    del archive
    gc.collect()
    assert not os.path.exists(TEMP_PATH)
    # The flows keep reading from the mapping of the removed file.
    assert [s.packet_tuples(f) for f in flows] == expected


def test_read_flows_defaults_and_keywords(mixed, tmp_path):
    gc.collect()
    capture, archive_path = mixed
    a = flowsieve.read_flows(capture)
    assert pathlib.Path(TEMP_PATH).read_bytes() == pathlib.Path(archive_path).read_bytes()
    del a
    b = flowsieve.read_flows(port_filters=(443,), ip_filters=("10.0.0.5",), max_sessions=1,
                             strategy="Flow", input_path=capture)
    expected = s.expected_archive(s.mixed_packets(), "flow", ("10.0.0.5",), (443,))
    assert pathlib.Path(TEMP_PATH).read_bytes() == s.encode_archive(expected)
    assert len(b) == 2
    del b
    assert not os.path.exists(TEMP_PATH)


def test_two_read_flows_calls_use_the_same_path(mixed, tmp_path, write_capture):
    gc.collect()
    capture, _ = mixed
    other = write_capture(g.pcap_file([(1, 0, g.ether(g.ipv4("10.9.9.9", "10.8.8.8", 17,
                                                                g.udp(7, 7))))]), "other.pcap")
    first = flowsieve.read_flows(capture)
    first_flows = [s.flow_summary(f) for f in first.flows()]
    first_packets = [s.packet_tuples(f) for f in first.flows()]
    second = flowsieve.read_flows(other, "nosplit")
    assert os.path.isfile(TEMP_PATH)
    assert pathlib.Path(TEMP_PATH).read_bytes() == s.encode_archive(
        s.expected_archive([s.Pkt(1, 0, pathlib.Path(other).read_bytes()[40:],
                                  (17, "10.9.9.9", "10.8.8.8", 7, 7))], "nosplit"))
    # The first archive still reads the file it mapped, which the second call replaced.
    assert [s.flow_summary(f) for f in first.flows()] == first_flows
    assert [s.packet_tuples(f) for f in first.flows()] == first_packets
    del first
    gc.collect()
    assert not os.path.exists(TEMP_PATH)   # whichever goes first removes the shared path
    assert [f.src_addr for f in second.flows()] == ["10.9.9.9"]
    del second
    gc.collect()
    assert not os.path.exists(TEMP_PATH)


def test_read_flows_on_a_missing_file(tmp_path):
    gc.collect()
    assert not os.path.exists(TEMP_PATH)
    e = raises(OSError, f"{os.strerror(2)} (os error 2)", flowsieve.read_flows,
               str(tmp_path / "missing.pcap"))
    assert e.errno is None
    assert not os.path.exists(TEMP_PATH) and not os.path.exists(TEMP_PATH + ".tmp")


def test_threads_share_an_archive_and_its_flows(mixed):
    archive = Archive.open(mixed[1])
    flows = archive.flows()
    reference = {
        "flows": [s.flow_summary(f) for f in flows],
        "packets": [s.packet_tuples(f) for f in flows],
        "ip": [f.id for f in archive.find_by_ip("10.0.0.1")],
        "port": [f.id for f in archive.find_by_port(443)],
        "proto": [f.id for f in archive.find_by_protocol("udp")],
        "repr": [repr(f) for f in flows],
    }
    errors, start = [], threading.Barrier(6)

    def work(k):
        try:
            start.wait()
            for i in range(40):
                own = archive.flows()
                got = {
                    "flows": [s.flow_summary(f) for f in own],
                    "packets": [s.packet_tuples(f) for f in (own if i % 2 else flows)],
                    "ip": [f.id for f in archive.find_by_ip("10.0.0.1")],
                    "port": [f.id for f in archive.find_by_port(443)],
                    "proto": [f.id for f in archive.find_by_protocol("udp")],
                    "repr": [repr(archive.get_flow(j + 1)) for j in range(len(flows))],
                }
                if got != reference:
                    errors.append((k, i))
                    return
        except Exception as e:  # reported below
            errors.append((k, repr(e)))

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert errors == []


# ---------------------------------------------------------------------------------------------
# pipe_archive

def pcap_records(pcap):
    link_type, records = g.read_pcap(pcap)
    return link_type, [(sec, frac, len(data), orig, data) for sec, frac, data, orig in records]


def test_pipe_archive_gives_one_pcap_per_flow(mixed, model):
    pcaps = flowsieve.pipe_archive(mixed[1])
    assert type(pcaps) is list and len(pcaps) == len(model["flows"])
    by_pos = {r["pos"]: r for r in model["records"]}
    for pcap, m, flow in zip(pcaps, model["flows"], Archive.open(mixed[1]).flows()):
        records = [by_pos[p] for p in m["positions"]]
        assert type(pcap) is bytes
        assert pcap == s.pcap_header(1) + b"".join(
            struct.pack("<IIII", r["ts_sec"], r["ts_usec"], len(r["data"]), r["orig_len"]) + r["data"]
            for r in records)
        assert pcap_records(pcap)[1] == s.packet_tuples(flow)
    assert flowsieve.pipe_archive(archive_path=mixed[1]) == pcaps


def test_pipe_archive_follows_the_archive_link_type_and_keeps_snaplen(tmp_path, write_capture):
    big = g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2) + bytes(70000), total_length=65535)
    small = g.ipv4("10.0.0.3", "10.0.0.4", 17, g.udp(1, 2, b"x"))
    capture = write_capture(g.pcap_file([(1, 2, big), (3, 4, small)], link_type=101,
                                        snaplen=262144))
    flowsieve.create_archive(capture, str(tmp_path / "a.fsieve"))
    pcaps = flowsieve.pipe_archive(str(tmp_path / "a.fsieve"))
    assert pcaps == [s.pcap_header(101) + struct.pack("<IIII", 1, 2, len(big), len(big)) + big,
                     s.pcap_header(101) + struct.pack("<IIII", 3, 4, len(small), len(small)) + small]
    assert struct.unpack_from("<I", pcaps[0], 16)[0] == 65535


def test_pipe_archive_of_one_60_byte_packet_is_100_bytes(tmp_path, write_capture):
    frame = g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(1, 2)))
    flowsieve.create_archive(write_capture(g.pcap_file([(5, 6, frame)])), str(tmp_path / "a.fsieve"))
    [pcap] = flowsieve.pipe_archive(str(tmp_path / "a.fsieve"))
    assert len(pcap) == 100 and pcap == s.pcap_header(1) + struct.pack("<IIII", 5, 6, 60, 60) + frame


def test_pipe_archive_without_flows(empty_archive):
    assert flowsieve.pipe_archive(empty_archive) == []


@pytest.mark.parametrize("content,message", [
    (b"", "File too small to be a valid archive"),
    (g.pcap_file([(1, 0, bytes(200))]), "Invalid archive footer"),
])
def test_pipe_archive_of_a_non_archive(tmp_path, content, message):
    path = tmp_path / "x"
    path.write_bytes(content)
    e = raises(OSError, message, flowsieve.pipe_archive, str(path))
    assert e.errno is None
    raises(OSError, "Failed to open archive", flowsieve.pipe_archive, str(tmp_path / "missing"))


@pytest.mark.parametrize("value", [pathlib.Path("a"), b"a", None, 1])
def test_pipe_archive_argument_kind(value):
    with pytest.raises(TypeError) as info:
        flowsieve.pipe_archive(value)
    assert str(info.value).startswith("argument 'archive_path': ")


@pytest.mark.skipif(shutil.which("tcpdump") is None, reason="tcpdump is not installed")
@pytest.mark.parametrize("strategy", ["session", "host", "nosplit"])
def test_tcpdump_reads_every_exported_pcap(mixed, tmp_path, strategy):
    out = tmp_path / "a.fsieve"
    flowsieve.create_archive(mixed[0], str(out), strategy)
    pcaps = flowsieve.pipe_archive(str(out))
    flows = Archive.open(str(out)).flows()
    for pcap, flow in zip(pcaps, flows):
        done = subprocess.run(["tcpdump", "-r", "-", "-w", "-"], input=pcap, capture_output=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr
        # tcpdump writes the same records back, under its own file header.
        assert pcap_records(done.stdout) == (1, s.packet_tuples(flow))
