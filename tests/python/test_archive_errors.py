"""Failures and damaged input: building archives that cannot be built, opening files that are
no archives, archives with broken or hostile tables, lists, records and indexes, and the
private temporary file of read_flows."""
import json
import os
import pathlib
import struct
import subprocess

import flowsieve
import pytest

import archive_support as s
import pcapgen as g

from flowsieve import Archive


def raises(cls, message, fn, *args, **kwargs):
    with pytest.raises(cls) as info:
        fn(*args, **kwargs)
    assert type(info.value) is cls
    assert info.value.args == (message,)
    return info.value


@pytest.fixture(scope="module")
def mixed_capture(tmp_path_factory):
    path = tmp_path_factory.mktemp("errors") / "mixed.pcap"
    path.write_bytes(s.capture_bytes(s.mixed_packets()))
    return str(path)


@pytest.fixture(scope="module")
def mixed_archive(mixed_capture):
    out = pathlib.Path(mixed_capture).with_suffix(".fsieve")
    flowsieve.create_archive(mixed_capture, str(out))
    return out.read_bytes()


@pytest.fixture
def write(tmp_path):
    def write(data, name="a.fsieve"):
        path = tmp_path / name
        path.write_bytes(data)
        return str(path)
    return write


def everything(path):
    """All an archive answers: its flows, their packets, the searches and the export."""
    a = Archive.open(path)
    flows = a.flows()
    return {
        "flows": [s.flow_summary(f) for f in flows],
        "packets": [s.packet_tuples(f) for f in flows],
        "ip": {q: [s.flow_summary(f) for f in a.find_by_ip(q)]
               for q in ("10.0.0.1", "10.0.0.5", "2001:db8::1", "::", "192.0.2.1")},
        "port": {q: [s.flow_summary(f) for f in a.find_by_port(q)] for q in (0, 53, 443, 999, 7)},
        "proto": {q: [s.flow_summary(f) for f in a.find_by_protocol(q)]
                  for q in ("tcp", "udp", "icmp", "icmpv6")},
        "pipe": flowsieve.pipe_archive(path),
    }


# ---------------------------------------------------------------------------------------------
# Building

def test_unknown_strategy_is_checked_before_the_input(tmp_path):
    for fn, args in ((flowsieve.create_archive, (str(tmp_path / "missing.pcap"), str(tmp_path / "o"))),
                     (flowsieve.read_flows, (str(tmp_path / "missing.pcap"),))):
        raises(ValueError, "Unknown strategy: Foo", fn, *args, "Foo")
    assert list(tmp_path.iterdir()) == []


def test_missing_input(tmp_path):
    e = raises(OSError, f"{os.strerror(2)} (os error 2)", flowsieve.create_archive,
               str(tmp_path / "missing.pcap"), str(tmp_path / "o.fsieve"))
    assert e.errno is None
    assert list(tmp_path.iterdir()) == []


def test_output_directory_missing(mixed_capture, tmp_path):
    out = tmp_path / "no" / "such" / "o.fsieve"
    raises(OSError, f"Failed to create temp archive file: {out}.tmp", flowsieve.create_archive,
           mixed_capture, str(out))
    assert not (tmp_path / "no").exists()


def test_input_that_is_no_capture(tmp_path, write):
    raises(RuntimeError, "Unsupported file format (unknown magic number)",
           flowsieve.create_archive, write(b"not a capture at all", "x.pcap"), str(tmp_path / "o"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["x.pcap"]


def test_capture_cut_short_keeps_the_temporary_file_and_the_old_archive(tmp_path, write):
    frame = g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(1, 2)))
    capture = write(g.pcap_file([(1, 0, frame), (2, 0, frame)])[:-10], "cut.pcap")
    out = tmp_path / "o.fsieve"
    out.write_bytes(b"previous")
    with pytest.raises(RuntimeError) as split_info:
        flowsieve.split(capture, str(tmp_path / "split"))
    e = raises(RuntimeError, str(split_info.value), flowsieve.create_archive, capture, str(out))
    assert str(e).startswith("Invalid PCAP format: ")
    assert out.read_bytes() == b"previous"
    assert (tmp_path / "o.fsieve.tmp").exists()


def test_directory_at_the_output_path(mixed_capture, tmp_path):
    # The rename at the end would fail: refused before any work.
    out = tmp_path / "o.fsieve"
    out.mkdir()
    (out / "keep").write_bytes(b"")
    raises(OSError, f"Output path is a directory: {out}", flowsieve.create_archive,
           mixed_capture, str(out))
    assert sorted(os.listdir(tmp_path)) == ["o.fsieve"]
    assert os.listdir(out) == ["keep"]


WRITE_LIMIT = r"""
import resource, signal, sys, flowsieve
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    flowsieve.create_archive(sys.argv[1], sys.argv[2])
    print("ok")
except Exception as e:
    print(type(e).__name__, e)
"""


def test_write_failures(run_python, tmp_path):
    packets = [(i, 0, g.ether(g.ipv4("10.0.%d.1" % (i % 200), "10.0.0.2", 17,
                                     g.udp(1000 + i, 53, bytes(1000))))) for i in range(600)]
    capture = tmp_path / "big.pcap"
    capture.write_bytes(g.pcap_file(packets))
    reference = tmp_path / "ref.fsieve"
    flowsieve.create_archive(str(capture), str(reference))
    data = reference.read_bytes()
    index_offset = s.footer_field(data, s.F_INDEX_OFFSET)
    cases = [(100000, "RuntimeError File too large (os error 27)"),
             (index_offset + 10, "RuntimeError File too large (os error 27)"),
             (len(data) - 1, "RuntimeError Failed to write footer"),
             (len(data), "ok")]
    for limit, expected in cases:
        out = tmp_path / f"o{limit}.fsieve"
        done = run_python(WRITE_LIMIT, capture, out, limit)
        assert done.stdout.strip() == expected, (limit, done.stderr)
        assert out.exists() == (expected == "ok")
        assert pathlib.Path(f"{out}.tmp").exists() == (expected != "ok")
    assert (tmp_path / f"o{len(data)}.fsieve").read_bytes() == data


BUILDER_TYPE_ERRORS = [
    ({"input_path": b"x.pcap"}, "input_path"),
    ({"input_path": pathlib.Path("x.pcap")}, "input_path"),
    ({"output_path": None}, "output_path"),
    ({"output_path": pathlib.Path("o")}, "output_path"),
    ({"strategy": None}, "strategy"),
    ({"strategy": b"session"}, "strategy"),
    ({"max_sessions": "1"}, "max_sessions"),
    ({"max_sessions": 1.0}, "max_sessions"),
    ({"ip_filters": None}, "ip_filters"),
    ({"ip_filters": "10.0.0.1"}, "ip_filters"),
    ({"ip_filters": {"10.0.0.1"}}, "ip_filters"),
    ({"ip_filters": [b"10.0.0.1"]}, "ip_filters"),
    ({"port_filters": None}, "port_filters"),
    ({"port_filters": {80}}, "port_filters"),
    ({"port_filters": ["80"]}, "port_filters"),
    ({"port_filters": 80}, "port_filters"),
]


@pytest.mark.parametrize("fn,kwargs,name", [
    (fn, kwargs, name) for fn in ("create_archive", "read_flows") for kwargs, name in BUILDER_TYPE_ERRORS
    if fn == "create_archive" or name != "output_path"])
def test_argument_kinds_of_the_builders(fn, kwargs, name, mixed_capture, tmp_path):
    args = {"input_path": mixed_capture, **kwargs}
    if fn == "create_archive":
        args.setdefault("output_path", str(tmp_path / "o.fsieve"))
    with pytest.raises(TypeError) as info:
        getattr(flowsieve, fn)(**args)
    assert str(info.value).startswith(f"argument '{name}': ")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fn", ["create_archive", "read_flows"])
@pytest.mark.parametrize("kwargs", [{"max_sessions": -1}, {"max_sessions": 2**32},
                                    {"port_filters": [65536]}, {"port_filters": (80, -1)}])
def test_out_of_range_arguments_of_the_builders(fn, kwargs, mixed_capture, tmp_path):
    extra = (str(tmp_path / "o.fsieve"),) if fn == "create_archive" else ()
    with pytest.raises(OverflowError) as info:
        getattr(flowsieve, fn)(mixed_capture, *extra, **kwargs)
    assert type(info.value) is OverflowError and not str(info.value).startswith("argument")
    assert list(tmp_path.iterdir()) == []


def test_builder_arguments_convert_in_order(tmp_path):
    with pytest.raises(TypeError, match="^argument 'output_path': "):
        flowsieve.create_archive("x", None, "bogus", -1)
    with pytest.raises(OverflowError):
        flowsieve.create_archive(str(tmp_path / "x"), str(tmp_path / "o"), "bogus", -1, None)
    with pytest.raises(UnicodeEncodeError):
        flowsieve.create_archive(str(tmp_path / "x"), "o\ud800", None)
    with pytest.raises(UnicodeEncodeError):
        flowsieve.read_flows("x", "\udfff", None)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fn,args,kwargs", [
    ("create_archive", ("x",), {}),
    ("create_archive", ("x", "o", "session", 1, [], [], "extra"), {}),
    ("create_archive", ("x", "o"), {"output_type": "pcap"}),
    ("read_flows", (), {}),
    ("read_flows", ("x",), {"input_path": "x"}),
    ("pipe_archive", (), {}),
    ("pipe_archive", ("a", "b"), {}),
    ("pipe_archive", (), {"path": "a"}),
])
def test_call_shape_errors_name_the_function(fn, args, kwargs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as info:
        getattr(flowsieve, fn)(*args, **kwargs)
    assert f"{fn}()" in str(info.value)
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------------------------
# Opening

@pytest.mark.parametrize("content,message", [
    (b"", "File too small to be a valid archive"),
    (b"\x00" * 127, "File too small to be a valid archive"),
    (b"FSVEFOOT" + bytes(119), "File too small to be a valid archive"),
    (b"\x00" * 128, "Invalid archive footer"),
    (b"FSVEFOOT" + bytes(120), None),               # the smallest file that opens
    (s.empty_archive(1)[:-1], "Invalid archive footer"),
    (s.empty_archive(1) + b"\x00", "Invalid archive footer"),
    (s.empty_archive(1)[:-128] + b"FSVEFOOt" + s.empty_archive(1)[-120:], "Invalid archive footer"),
])
def test_open_failures(content, message, write):
    path = write(content)
    if message is None:
        a = Archive.open(path)
        assert (len(a), a.link_type, a.flows(), flowsieve.pipe_archive(path)) == (0, 0, [], [])
        return
    for fn in (Archive.open, flowsieve.pipe_archive):
        e = raises(OSError, message, fn, path)
        assert e.errno is None


def test_open_missing_path_and_directory(tmp_path):
    raises(OSError, "Failed to open archive", Archive.open, str(tmp_path / "missing.fsieve"))
    raises(OSError, "Failed to open archive", Archive.open, "")
    (tmp_path / "a").write_bytes(s.empty_archive(1))
    raises(OSError, "Failed to open archive", Archive.open, str(tmp_path / "a") + "\x00")
    raises(OSError, "Failed to open archive", flowsieve.pipe_archive, str(tmp_path / "a") + "\x00x")
    # Whatever size a directory shows, it is no file to map.
    raises(OSError, "Failed to mmap archive", Archive.open, str(tmp_path))


def test_truncated_archives(mixed_archive, write):
    for size in (0, 64, 127, 128, 240, 1000, len(mixed_archive) - 128, len(mixed_archive) - 1):
        path = write(mixed_archive[:size])
        expected = ("File too small to be a valid archive" if size < 128 else "Invalid archive footer")
        raises(OSError, expected, Archive.open, path)
        raises(OSError, expected, flowsieve.pipe_archive, path)


@pytest.mark.parametrize("offset,value,fmt", [
    (0, b"XXXXXXXX", "8s"),            # header magic
    (8, 77, "<I"),                     # header version
])
def test_unchecked_header_fields(mixed_archive, write, offset, value, fmt):
    reference = everything(write(mixed_archive, "ref.fsieve"))
    data = bytearray(mixed_archive)
    struct.pack_into(fmt, data, offset, value)
    assert everything(write(bytes(data))) == reference


@pytest.mark.parametrize("field,value", [
    (8, 99),                           # footer version (4 bytes)
    (s.F_DATA_OFFSET, 12345),
    (s.F_DATA_LENGTH, 2**64 - 1),
    (s.F_LISTS_OFFSET, 0),
    (s.F_LISTS_LENGTH, 2**63),
    (s.F_FLOW_COUNT, 2**64 - 1),
    (s.F_FLOW_COUNT, 0),
])
def test_unchecked_footer_fields(mixed_archive, write, field, value):
    reference = everything(write(mixed_archive, "ref.fsieve"))
    data = s.set_footer(mixed_archive, field, value, "<I" if field == 8 else "<Q")
    assert everything(write(data)) == reference


def test_flow_table_out_of_range(mixed_archive, write):
    size = len(mixed_archive)
    table = s.footer_field(mixed_archive, s.F_TABLE_OFFSET)
    for offset, length in ((table, size - table + 1), (size, 1), (2**64 - 1, 2),
                           (2**64 - 96, 96 * 2), (table, 2**64 - 1), (size + 1, 0)):
        data = s.set_footer(s.set_footer(mixed_archive, s.F_TABLE_OFFSET, offset),
                            s.F_TABLE_LENGTH, length)
        for fn in (Archive.open, flowsieve.pipe_archive):
            raises(OSError, "Flow table extends beyond file", fn, write(data))


def test_flow_table_length_decides_the_flow_count(mixed_archive, write):
    full = Archive.open(write(mixed_archive, "ref.fsieve")).flows()
    for length, count in ((200, 2), (96 * 9 - 1, 8), (95, 0), (0, 0)):
        data = s.set_footer(s.set_footer(mixed_archive, s.F_TABLE_LENGTH, length),
                            s.F_FLOW_COUNT, 1000)
        a = Archive.open(write(data))
        assert len(a) == a.flow_count == count
        assert [s.flow_summary(f) for f in a.flows()] == [s.flow_summary(f) for f in full[:count]]
        assert len(flowsieve.pipe_archive(write(data))) == count
    # Table ending exactly at the end of the file is within range.
    size = len(mixed_archive)
    data = s.set_footer(s.set_footer(mixed_archive, s.F_TABLE_OFFSET, size - 96),
                        s.F_TABLE_LENGTH, 96)
    assert len(Archive.open(write(data))) == 1


# ---------------------------------------------------------------------------------------------
# Index

@pytest.mark.parametrize("strategy", s.STRATEGIES)
def test_queries_without_index_answer_like_with_index(strategy, mixed_capture, tmp_path, write):
    out = tmp_path / "o.fsieve"
    flowsieve.create_archive(mixed_capture, str(out), strategy)
    data = out.read_bytes()
    reference = everything(str(out))
    size = len(data)
    index_offset = s.footer_field(data, s.F_INDEX_OFFSET)
    for offset, length in ((0, 0), (0, 100), (index_offset, 0), (index_offset, 35),
                           (index_offset, size), (size - 10, 36), (2**64 - 8, 48)):
        damaged = s.set_footer(s.set_footer(data, s.F_INDEX_OFFSET, offset), s.F_INDEX_LENGTH, length)
        assert everything(write(damaged)) == reference, (offset, length)


def test_queries_agree_with_and_without_index_over_all_keys(mixed_archive, write):
    with_index = Archive.open(write(mixed_archive, "with.fsieve"))
    without = Archive.open(write(s.without_index(mixed_archive), "without.fsieve"))
    addresses = {f.src_addr for f in with_index.flows()} | {f.dst_addr for f in with_index.flows()}
    for text in sorted(addresses):     # the full eight-group texts parse as IPv6
        assert [s.flow_summary(f) for f in with_index.find_by_ip(text)] == \
               [s.flow_summary(f) for f in without.find_by_ip(text)] != []
    for port in [*range(0, 65536, 997), 53, 80, 300, 443, 500, 999, 1024, 5000, 65535]:
        assert [f.id for f in with_index.find_by_port(port)] == [f.id for f in without.find_by_port(port)]
    for name in ("tcp", "udp", "icmp", "icmpv6"):
        assert [f.id for f in with_index.find_by_protocol(name)] == \
               [f.id for f in without.find_by_protocol(name)]


def index_start(data):
    return s.footer_field(data, s.F_INDEX_OFFSET)


def patch_index(data, offset, value, fmt):
    out = bytearray(data)
    struct.pack_into(fmt, out, index_start(data) + offset, value)
    return bytes(out)


def test_unusable_index_sections_give_empty_results(mixed_archive, write):
    a = Archive.open(write(mixed_archive, "ref.fsieve"))
    assert a.find_by_ip("10.0.0.1") and a.find_by_port(0) and a.find_by_protocol("tcp")
    addr_length = struct.unpack_from("<I", mixed_archive, index_start(mixed_archive) + 8)[0]
    cases = [
        # address section offset far away, or wrapping around to a small number
        (0, 2**64 - 36, "<Q", "ip"), (0, 2**64 - 1, "<Q", "ip"), (0, 10**6, "<Q", "ip"),
        # address section too short, or longer than the index
        (8, 3, "<I", "ip"), (8, 0, "<I", "ip"), (8, 2**32 - 1, "<I", "ip"),
        # pair count 0
        (36, 0, "<I", "ip"),
        (12, 2**64 - 40, "<Q", "port"), (20, 1, "<I", "port"), (24, 2**63, "<Q", "proto"),
        (32, 2, "<I", "proto"), (36 + addr_length, 0, "<I", "port"),
    ]
    for offset, value, fmt, broken in cases:
        b = Archive.open(write(patch_index(mixed_archive, offset, value, fmt)))
        assert (b.find_by_ip("10.0.0.1") == []) == (broken == "ip"), (offset, value)
        assert (b.find_by_port(0) == []) == (broken == "port"), (offset, value)
        assert (b.find_by_protocol("tcp") == []) == (broken == "proto"), (offset, value)
        assert len(b) == 9


def test_pair_count_bounds_the_groups_examined(mixed_archive, write):
    # Address groups: 0::, 10.0.0.1, 10.0.0.2, ... ; a count of 2 reaches only the first two.
    data = patch_index(mixed_archive, 36, 2, "<I")
    a = Archive.open(write(data))
    assert [f.id for f in a.find_by_ip("::")] == [4]
    assert [f.id for f in a.find_by_ip("10.0.0.1")] == [2, 3, 6]
    assert a.find_by_ip("10.0.0.2") == []
    assert a.find_by_ip("2001:db8::1") == []


def hand_made(rows, index=True, records=None):
    """Description of an archive with one flow per row (id, proto, src, dst, sport, dport),
    each listing one 60-byte record (its own, unless records are given)."""
    frame = g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(1, 2)))
    records = records or [{"pos": 64 + 76 * i, "ts_sec": i, "ts_usec": 0, "orig_len": 60,
                           "data": frame} for i in range(len(rows))]
    flows = []
    for i, (fid, proto, src, dst, sport, dport) in enumerate(rows):
        flows.append({"id": fid, "proto": proto, "src_addr": s.addr16(src), "dst_addr": s.addr16(dst),
                      "src_port": sport, "dst_port": dport, "packet_count": 1,
                      "offset_list": struct.pack("<Q", records[min(i, len(records) - 1)]["pos"]),
                      "start_ts": 0, "end_ts": 0, "total_bytes": 60})
    desc = {"header": {"magic": s.HEADER_MAGIC, "version": 2, "link_type": 1},
            "records": records, "flows": flows, "index": None,
            "footer": {"magic": s.FOOTER_MAGIC, "version": 2, "data_offset": 64}}
    return s.relayout(desc, index)


@pytest.mark.parametrize("index", [True, False])
def test_duplicate_and_unordered_ids(index, write):
    desc = hand_made([(2, 6, "10.0.0.1", "10.0.0.2", 80, 1000),
                      (1, 17, "10.0.0.1", "10.0.0.3", 53, 53),
                      (2, 6, "10.0.0.1", "10.0.0.4", 80, 1001),
                      (7, 6, "10.0.0.9", "10.0.0.1", 5, 80)], index=index)
    path = write(s.encode_archive(desc))
    a = Archive.open(path)
    assert [f.id for f in a.flows()] == [2, 1, 2, 7]
    # The first entry in table order with the id, whatever else has it.
    assert a.get_flow(2).dst_addr == "10.0.0.2"
    assert a.get_flow(7).src_addr == "10.0.0.9"
    assert a.get_flow(3) is None and a.get_flow(4) is None
    tcp = a.find_by_protocol("tcp")
    hits = a.find_by_ip("10.0.0.1")
    if index:
        # The index lists each id once, ascending; each turns into its first entry.
        assert [(f.id, f.dst_addr) for f in tcp] == [(2, "10.0.0.2"), (7, "10.0.0.1")]
        assert [(f.id, f.dst_addr) for f in hits] == [(1, "10.0.0.3"), (2, "10.0.0.2"), (7, "10.0.0.1")]
    else:
        # The scan collects the id of every matching entry in table order.
        assert [(f.id, f.dst_addr) for f in tcp] == [(2, "10.0.0.2"), (2, "10.0.0.2"), (7, "10.0.0.1")]
        assert [(f.id, f.dst_addr) for f in hits] == [(2, "10.0.0.2"), (1, "10.0.0.3"),
                                                      (2, "10.0.0.2"), (7, "10.0.0.1")]
    assert [f.id for f in a.find_by_port(80)] == ([2, 7] if index else [2, 2, 7])


def test_index_ids_without_entries_are_skipped(write):
    desc = hand_made([(1, 6, "10.0.0.1", "10.0.0.2", 1, 2), (2, 6, "10.0.0.1", "10.0.0.3", 1, 2)])
    # The index still lists id 2 and also lists 3; the table holds ids 1 and 5.
    desc["index"]["proto"] = (3, [(6, [1, 2, 3])])
    s.reindex(desc)
    desc["flows"][1]["id"] = 5
    a = Archive.open(write(s.encode_archive(desc)))
    assert [f.id for f in a.find_by_protocol("tcp")] == [1]
    assert a.get_flow(5).dst_addr == "10.0.0.3" and a.get_flow(2) is None


# ---------------------------------------------------------------------------------------------
# Offset lists and records

def test_offset_list_out_of_range(mixed_archive, write):
    size = len(mixed_archive)
    reference = Archive.open(write(mixed_archive, "ref.fsieve")).flows()
    for pos, length in ((size, 8), (size - 4, 8), (2**64 - 4, 8), (64, 2**32 - 1), (size + 1, 0)):
        data = s.set_entry(s.set_entry(mixed_archive, 1, s.E_LIST_POS, pos, "<Q"),
                           1, s.E_LIST_LEN, length, "<I")
        path = write(data)
        a = Archive.open(path)
        flows = a.flows()
        raises(RuntimeError, "Offset list extends beyond file", flows[1].packets)
        assert s.packet_tuples(flows[0]) == s.packet_tuples(reference[0])
        assert s.packet_tuples(flows[2]) == s.packet_tuples(reference[2])
        raises(RuntimeError, "Offset list extends beyond file", flowsieve.pipe_archive, path)
    # A list ending exactly at the end of the file is in range: its position 0 (the footer's
    # last reserved bytes) reads the header as a record of 2 bytes (the version field).
    data = s.set_entry(s.set_entry(mixed_archive, 1, s.E_LIST_POS, size - 8, "<Q"),
                       1, s.E_LIST_LEN, 8, "<I")
    [p] = Archive.open(write(data)).flows()[1].packets()
    assert (p.ts_sec, p.ts_usec, p.length, p.orig_len, p.data) == (
        int.from_bytes(b"FSIE", "little"), int.from_bytes(b"VE02", "little"), 2, 1, b"\x00\x00")


def test_records_beyond_the_file_are_skipped(mixed_archive, write):
    desc = s.parse_archive(mixed_archive)
    session = desc["flows"][0]                      # six records
    positions = session["positions"]
    reference = s.packet_tuples(Archive.open(write(mixed_archive, "ref.fsieve")).flows()[0])
    ref_pipe = flowsieve.pipe_archive(write(mixed_archive, "ref.fsieve"))
    # The second record claims more bytes than the file has: it alone is left out.
    data = bytearray(mixed_archive)
    for captured in (2**32 - 1, len(mixed_archive)):
        struct.pack_into("<I", data, positions[1] + 8, captured)
        path = write(bytes(data))
        got = s.packet_tuples(Archive.open(path).flows()[0])
        assert got == reference[:1] + reference[2:]
        pcap = flowsieve.pipe_archive(path)[0]
        assert pcap == ref_pipe[0][:24] + b"".join(
            struct.pack("<IIII", p[0], p[1], p[2], p[3]) + p[4] for p in got)
        assert flowsieve.pipe_archive(path)[1:] == ref_pipe[1:]


@pytest.mark.parametrize("first", ["size-15", "size", "huge", "wrap"])
def test_record_positions_beyond_the_file_are_skipped(mixed_archive, write, first):
    size = len(mixed_archive)
    value = {"size-15": size - 15, "size": size, "huge": 2**63, "wrap": 2**64 - 8}[first]
    list_pos = struct.unpack_from("<Q", mixed_archive, s.entry_offset(mixed_archive, 1) + s.E_LIST_POS)[0]
    data = bytearray(mixed_archive)
    struct.pack_into("<Q", data, list_pos, value)
    path = write(bytes(data))
    flows = Archive.open(path).flows()
    assert flows[1].packets() == [] and flows[1].packet_count == 1
    assert flowsieve.pipe_archive(path)[1] == s.pcap_header(1)


def lists_archive(lists, counts=None):
    """Flows over three 60-byte records at 64, 140 and 216, with the given raw offset lists."""
    frame = g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(1, 2)))
    records = [{"pos": 64 + 76 * i, "ts_sec": i, "ts_usec": 0, "orig_len": 60, "data": frame}
               for i in range(3)]
    desc = hand_made([(i + 1, 6, "10.0.0.1", "10.0.0.2", 1, 2) for i in range(len(lists))],
                     records=records)
    for i, raw in enumerate(lists):
        desc["flows"][i]["offset_list"] = raw
        desc["flows"][i]["packet_count"] = 3 if counts is None else counts[i]
    return s.encode_archive(s.relayout(desc))


Q = lambda n: struct.pack("<Q", n)


@pytest.mark.parametrize("raw,count,seconds", [
    (Q(64) + b"\x4c\x4c", 3, [0, 1, 2]),
    (Q(64) + b"\x4c\x4c", 2, [0, 1]),                    # the count stops the decoding
    (Q(64) + b"\x4c\x4c", 0, []),
    (Q(64) + b"\x4c\x4c" + s.leb128(10**9), 2**32 - 1, [0, 1, 2]),   # the last is past the file
    (Q(216) + b"\x00\x00", 3, [2]),                      # a repeated record is read once
    (Q(64)[:7], 3, []),                                  # shorter than 8 bytes
    (Q(64) + b"\xcc", 3, [0]),                           # cut inside a LEB128 number
    (Q(64) + b"\x4c\xcc\x80", 3, [0, 1]),
    (Q(64) + b"\x4c" + b"\x80" * 9 + b"\x02", 3, [0, 1]),   # more than 64 bits
    (Q(64) + b"\x4c" + b"\x80" * 9 + b"\x81\x00", 3, [0, 1]),
    (Q(64) + b"\x4c" + b"\x80" * 10 + b"\x00", 3, [0, 1]),
    # 2**64 - 76 wraps back one record, then 76 forward again: a flow's records
    # never go backwards, so both are left out.
    (Q(140) + b"\xb4" + b"\xff" * 8 + b"\x01\x4c", 3, [1]),
    (Q(140) + s.leb128(2**64 - 76), 2, [1]),
    # 63 wraps to a misaligned header whose length (15360) runs past the file, then 64 again.
    (Q(64) + s.leb128(2**64 - 1) + b"\x01", 3, [0]),
    # A longer form than needed: the reader advances by the shortest form, one byte, and
    # then decodes 0x80 0x00 and 0x00 as two zero differences.
    (Q(140) + b"\xcc\x80\x00", 3, [1, 2]),
])
def test_offset_list_decoding(raw, count, seconds, write):
    path = write(lists_archive([raw], [count]))
    flow = Archive.open(path).flows()[0]
    # Positions past the three records are skipped as records beyond the file, and
    # positions before the end of the flow's previous record are skipped too.
    assert [p.ts_sec for p in flow.packets()] == seconds
    assert len(flowsieve.pipe_archive(path)[0]) == 24 + 76 * len(seconds)


# ---------------------------------------------------------------------------------------------
# Hostile archives: bounded work and memory

HOSTILE = r"""
import json, resource, sys
limit = 1 << 30
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import flowsieve
out = {}
for name in sys.argv[1:]:
    key = name.rsplit("/", 1)[-1]
    try:
        a = flowsieve.Archive.open(name)
        flows = a.flows()
        out[key] = {
            "flows": len(flows),
            "packets": [len(f.packets()) for f in flows],
            "ip": [f.id for f in a.find_by_ip("10.0.0.1")],
            "port": [f.id for f in a.find_by_port(1)],
            "proto": [f.id for f in a.find_by_protocol("tcp")],
            "pipe": [len(p) for p in flowsieve.pipe_archive(name)],
        }
    except Exception as e:
        out[key] = repr(e)
print(json.dumps(out))
"""


@pytest.mark.address_space_limit
def test_hostile_counts_stay_bounded(run_python, tmp_path):
    files = {}
    # A flow claiming 2**32 - 1 packets over a one-position list.
    files["count"] = lists_archive([Q(64)], [2**32 - 1])
    # A list of a million zero differences: a million positions of the one record.
    n = 1_000_000
    files["zeros"] = lists_archive([Q(64) + bytes(n)], [2**32 - 1])
    # Index pair counts and id counts of 0xFFFFFFFF.
    base = lists_archive([Q(64)], [1])
    ix = index_start(base)
    data = bytearray(base)
    addr_len = struct.unpack_from("<I", data, ix + 8)[0]
    port_len = struct.unpack_from("<I", data, ix + 20)[0]
    for section in (ix + 36, ix + 36 + addr_len, ix + 36 + addr_len + port_len):
        struct.pack_into("<I", data, section, 0xFFFFFFFF)
    files["pairs"] = bytes(data)
    struct.pack_into("<I", data, ix + 36 + 4 + 16, 0xFFFFFFFF)              # address group ids
    struct.pack_into("<I", data, ix + 36 + addr_len + 4 + 2, 0xFFFFFFFF)    # port group ids
    struct.pack_into("<I", data, ix + 36 + addr_len + port_len + 4 + 1, 0xFFFFFFFF)
    files["ids"] = bytes(data)
    # A footer whose flow count and index length are enormous.
    files["footer"] = s.set_footer(s.set_footer(base, s.F_FLOW_COUNT, 2**64 - 1),
                                   s.F_INDEX_LENGTH, 2**64 - 1)
    paths = []
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
        paths.append(tmp_path / name)
    done = run_python(HOSTILE, *paths)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got["count"] == {"flows": 1, "packets": [1], "ip": [1], "port": [1], "proto": [1],
                            "pipe": [100]}
    # The repeats of one record are read once: no more bytes than the file holds.
    assert got["zeros"] == {"flows": 1, "packets": [1], "ip": [1], "port": [1], "proto": [1],
                            "pipe": [100]}
    # The pair counts only bound the groups examined: the real groups are still found.
    assert got["pairs"] == got["count"] | {"packets": [1], "pipe": [100]}
    # A group whose ids run past its section is unusable: empty results.
    assert got["ids"] == {"flows": 1, "packets": [1], "ip": [], "port": [], "proto": [],
                          "pipe": [100]}
    assert got["footer"] == got["count"]


def test_flows_sharing_records_cannot_blow_up_an_export(write, tmp_path, cli_env):
    # Twenty flows over one list of all three records: each flow reads fine on
    # its own, but an export of them all would hold the records twenty times.
    path = write(lists_archive([Q(64) + b"\x4c\x4c"] * 20))
    archive = Archive.open(path)
    assert [len(f.packets()) for f in archive.flows()] == [3] * 20
    with pytest.raises(RuntimeError) as e:
        flowsieve.pipe_archive(path)
    assert e.value.args == ("Offset lists of several flows overlap: the archive is damaged",)
    done = subprocess.run(["flowsieve", "export", path, "-o", str(tmp_path / "all")],
                          env=cli_env, capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr == f"flowsieve: {tmp_path / 'all'}: Offset lists of several flows overlap: the archive is damaged\n"
    # One flow at a time is fine.
    done = subprocess.run(["flowsieve", "export", path, "7", "-o", "-"], env=cli_env,
                          capture_output=True)
    assert done.returncode == 0 and len(done.stdout) == 24 + 3 * 76


# ---------------------------------------------------------------------------------------------
# The temporary file of read_flows

PLANTED = r"""
import json, os, sys, flowsieve
os.umask(0)
capture, kind = sys.argv[1], sys.argv[2]
path = "/tmp/flowsieve_py_%d.fsieve" % os.getpid()
tmp = path + ".tmp"
victim = sys.argv[3]
if kind == "symlink":
    os.symlink(victim, tmp)
elif kind == "dangling":
    os.symlink(victim + ".new", tmp)
elif kind == "file":
    with open(tmp, "wb") as f:
        f.write(b"planted" * 1000)
    os.chmod(tmp, 0o666)
elif kind == "directory":
    os.mkdir(tmp)
out = {"path": path}
try:
    a = flowsieve.read_flows(capture)
    out["flows"] = [repr(f) for f in a.flows()]
    out["packets"] = [len(f.packets()) for f in a.flows()]
    out["mode"] = oct(os.lstat(path).st_mode)
    out["archive"] = open(path, "rb").read().hex()
    del a
    out["removed"] = not os.path.lexists(path)
except Exception as e:
    out["error"] = [type(e).__name__, str(e)]
out["tmp_left"] = os.path.lexists(tmp)
if kind == "directory":
    os.rmdir(tmp)
elif os.path.lexists(tmp):
    os.unlink(tmp)
out["victim"] = open(victim, "rb").read().hex()
out["victim_mode"] = oct(os.stat(victim).st_mode)
out["created"] = os.path.lexists(victim + ".new")
print(json.dumps(out))
"""


@pytest.mark.parametrize("kind", ["none", "symlink", "dangling", "file", "directory"])
def test_read_flows_temporary_file_is_private(kind, mixed_capture, mixed_archive, run_python, tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    victim.chmod(0o644)
    done = run_python(PLANTED, mixed_capture, kind, victim)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got["victim"] == b"precious".hex() and got["victim_mode"] == "0o100644"
    assert not got["created"] and not (tmp_path / "victim.new").exists()
    assert not got["tmp_left"] if kind != "directory" else got["tmp_left"]
    if kind == "directory":
        assert got["error"] == ["OSError", f"Failed to create temp archive file: {got['path']}.tmp"]
        return
    assert "error" not in got
    assert got["mode"] == "0o100600"
    assert bytes.fromhex(got["archive"]) == mixed_archive
    assert len(got["flows"]) == 9 and got["packets"][0] == 6
    assert got["removed"]


LEFT_BEHIND = r"""
import json, os, sys, flowsieve
path = "/tmp/flowsieve_py_%d.fsieve" % os.getpid()
out = {}
try:
    flowsieve.read_flows(sys.argv[1])
except Exception as e:
    out["error"] = [type(e).__name__, str(e)]
out["final"] = os.path.lexists(path)
out["tmp"] = os.path.isfile(path + ".tmp")
if out["tmp"]:
    os.unlink(path + ".tmp")
print(json.dumps(out))
"""


def test_read_flows_failing_midway_leaves_its_temporary_file(run_python, tmp_path):
    frame = g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(1, 2)))
    capture = tmp_path / "cut.pcap"
    capture.write_bytes(g.pcap_file([(1, 0, frame), (2, 0, frame)])[:-10])
    with pytest.raises(RuntimeError) as info:
        flowsieve.create_archive(str(capture), str(tmp_path / "o.fsieve"))
    done = run_python(LEFT_BEHIND, capture)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"error": ["RuntimeError", str(info.value)],
                                       "final": False, "tmp": True}
