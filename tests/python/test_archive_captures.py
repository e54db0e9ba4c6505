"""Every real capture under every strategy: the archive holds exactly what split writes.

create_archive either fails as split fails, or its flows are the split's groups: the pcap files
that pipe_archive exports are byte for byte the files split writes (matched by content, since
flows carry no key), and each flow's packets() are the records of its exported file."""
import collections
import struct

import flowsieve
import pytest

import archive_support as s
import pcapgen as g

from flowsieve import Archive


def outcome(fn, *args):
    try:
        fn(*args)
    except Exception as e:
        return type(e), str(e)
    return None


def capture_link_type(data):
    """The link type in a classic pcap header, or of the first pcapng interface described
    before the first packet block (1 when there is none)."""
    if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        return struct.unpack_from("<I", data, 20)[0]
    if data[:4] in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        return struct.unpack_from(">I", data, 20)[0]
    pos, e = 0, "<"
    while pos + 12 <= len(data):
        if data[pos:pos + 4] == b"\x0a\x0d\x0d\x0a":
            e = "<" if data[pos + 8:pos + 12] == b"\x4d\x3c\x2b\x1a" else ">"
        kind, length = struct.unpack_from(e + "II", data, pos)
        if kind == 1:
            return struct.unpack_from(e + "H", data, pos + 8)[0]
        if kind in (3, 6) or length < 12:
            break
        pos += length
    return 1


@pytest.mark.parametrize("strategy", s.STRATEGIES)
def test_archive_matches_split(capture_name, strategy, captures_dir, tmp_path, read_dir):
    capture = str(captures_dir / capture_name)
    split_dir = tmp_path / "split"
    archive = tmp_path / "a.fsieve"
    split_failure = outcome(flowsieve.split, capture, str(split_dir), strategy)
    assert outcome(flowsieve.create_archive, capture, str(archive), strategy) == split_failure
    if split_failure is not None:
        assert not archive.exists()
        return

    files = read_dir(split_dir)
    pcaps = flowsieve.pipe_archive(str(archive))
    assert len(pcaps) == len(files)
    assert collections.Counter(pcaps) == collections.Counter(files.values())

    a = Archive.open(str(archive))
    flows = a.flows()
    assert [f.id for f in flows] == list(range(1, len(pcaps) + 1))
    for flow, pcap in zip(flows, pcaps):
        assert pcap[:24] == s.pcap_header(a.link_type)
        link_type, records = g.read_pcap(pcap)
        assert 24 + sum(16 + len(r[2]) for r in records) == len(pcap)
        packets = flow.packets()
        assert [(p.ts_sec, p.ts_usec, p.data, p.orig_len) for p in packets] == records
        assert all(p.length == len(p.data) for p in packets)
        assert flow.packet_count == len(records)
        assert flow.total_bytes == sum(r[3] for r in records)
        assert flow.start_ts == (records[0][0] * 10**6 + records[0][1]) / 1e6
        assert flow.end_ts == (records[-1][0] * 10**6 + records[-1][1]) / 1e6


def test_link_type_is_the_captures(capture_name, captures_dir, tmp_path):
    capture = captures_dir / capture_name
    archive = tmp_path / "a.fsieve"
    if outcome(flowsieve.create_archive, str(capture), str(archive), "nosplit") is not None:
        pytest.skip("the capture cannot be read")
    expected = capture_link_type(capture.read_bytes())
    assert Archive.open(str(archive)).link_type == expected
    assert archive.read_bytes()[12:16] == struct.pack("<I", expected)


def test_searches_with_and_without_index(capture_name, captures_dir, tmp_path):
    archive = tmp_path / "a.fsieve"
    if outcome(flowsieve.create_archive, str(captures_dir / capture_name), str(archive)) is not None:
        pytest.skip("the capture cannot be read")
    bare = tmp_path / "bare.fsieve"
    bare.write_bytes(s.without_index(archive.read_bytes()))
    indexed, scanned = Archive.open(str(archive)), Archive.open(str(bare))
    flows = indexed.flows()
    names = {1: "icmp", 6: "tcp", 17: "udp", 58: "icmpv6"}
    for text in sorted({f.src_addr for f in flows} | {f.dst_addr for f in flows}):
        ids = [f.id for f in flows if text in (f.src_addr, f.dst_addr)]
        assert [f.id for f in indexed.find_by_ip(text)] == ids
        assert [f.id for f in scanned.find_by_ip(text)] == ids
    for port in sorted({f.src_port for f in flows} | {f.dst_port for f in flows}):
        ids = [f.id for f in flows if port in (f.src_port, f.dst_port)]
        assert [f.id for f in indexed.find_by_port(port)] == ids
        assert [f.id for f in scanned.find_by_port(port)] == ids
    for proto, name in names.items():
        ids = [f.id for f in flows if f.proto == proto]
        assert [f.id for f in indexed.find_by_protocol(name)] == ids
        assert [f.id for f in scanned.find_by_protocol(name)] == ids
