"""Stream output of the command's split: each TCP connection's bytes, a file
for each side, retransmissions and overlaps once, early segments in order,
lost bytes recorded as gaps beside the streams; UDP payloads in order.
Checked against tshark's and tcpflow's reassembly of real captures, and on
fixtures that show each case."""
import collections
import glob
import os
import re
import subprocess

import pytest

import pcapgen as g
from external import ENV, need_tool

# Where tshark's reassembly differs, and why:
TSHARK_DIFFERS = {
    # a server answered two SYNs with two initial sequence numbers: tshark
    # drops all of its bytes; tcpflow and flowsieve follow the first
    "nDPI__KakaoTalk_chat.pcap",
    # tshark decompresses IPComp, which flowsieve does not decode
    "libpcap__AH-IPcomp-IPv6.pcap",
}
# Real captures whose TCP connections tcpflow reassembles too (it reads
# fewer link layers); nDPI__smtp-starttls has a lost segment (a gap).
TCPFLOW_CAPTURES = [
    "dpkt__http.pcap", "zeek__wikipedia.pcap", "nDPI__KakaoTalk_chat.pcap",
    "suricata-verify__tls-subjectaltname.pcap", "nDPI__smtp-starttls.pcap", "nDPI__gnutella.pcap",
    "suricata-verify__http-mime-truncated.pcap", "zeek__irc-dcc-send.pcapng", "arkime__arkime_synthetic.pcap",
]


def split_streams(cli, path, out):
    done = cli("split", "-t", "stream", path, "-o", out)
    assert done.returncode == 0, done.stderr
    return done


def tcp_streams(out, capture_name):
    """{file name: bytes} of the TCP streams flowsieve wrote."""
    prefix = os.path.basename(capture_name).rsplit(".", 1)[0] + "_6_"
    return {os.path.basename(f): open(f, "rb").read() for f in glob.glob(str(out / "*.stream"))
            if os.path.basename(f).startswith(prefix)}


def gaps(out):
    """{stream file name: [(offset, missing bytes)]} from the index files."""
    found = collections.defaultdict(list)
    for f in glob.glob(str(out / "*.gaps")):
        base = f[:-len(".gaps")]
        for line in open(f):
            side, offset, missing = line.rstrip("\n").split("\t")
            found[os.path.basename(f"{base}_{side}.stream")].append((int(offset), int(missing)))
    return found


def tshark_follow(path):
    """The bytes of each side of every TCP stream, as tshark follows them,
    without the note it puts where bytes are missing."""
    # tshark fails (after reading it) on a capture cut short: no check.
    ids = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "tcp.stream"], capture_output=True,
                         text=True, env=ENV).stdout.split()
    if not ids:
        return []
    args = []
    for i in range(max(map(int, ids)) + 1):
        args += ["-z", f"follow,tcp,raw,{i}"]
    out = subprocess.run(["tshark", "-r", path, "-q", *args], capture_output=True, text=True, env=ENV).stdout
    sides = []
    for block in out.split("=" * 67)[1:]:
        lines = block.strip("\n").splitlines()
        if not lines or not lines[0].startswith("Follow:"):
            continue
        first, second = b"", b""
        for line in lines[4:]:
            if line.startswith("\t"):
                second += bytes.fromhex(line.strip())
            elif line.strip():
                first += bytes.fromhex(line.strip())
        sides += [first, second]
    return [re.sub(rb"\[\d+ bytes missing in capture file\]\x00?", b"", s) for s in sides]


def test_streams_agree_with_tshark(capture_name, captures_dir, tmp_path, cli):
    """Every TCP connection of every real capture, both sides."""
    need_tool("tshark")
    if capture_name in TSHARK_DIFFERS:
        pytest.skip("tshark's reassembly differs here (TSHARK_DIFFERS says why)")
    path = str(captures_dir / capture_name)
    split_streams(cli, path, tmp_path / "out")
    ours = sorted(b for b in tcp_streams(tmp_path / "out", capture_name).values() if b)
    assert ours == sorted(s for s in tshark_follow(path) if s)


@pytest.mark.parametrize("name", TCPFLOW_CAPTURES)
def test_streams_agree_with_tcpflow(name, captures_dir, tmp_path, cli):
    """tcpflow leaves a lost segment's bytes as zeros in its file: the gap
    index says where they go in flowsieve's stream."""
    need_tool("tcpflow")
    path = str(captures_dir / name)
    flows = tmp_path / "tcpflow"
    flows.mkdir()
    # tcpflow fails (after reading it) on a capture cut short: no check.
    subprocess.run(["tcpflow", "-r", path, "-o", str(flows)], capture_output=True, env=ENV)
    theirs = sorted(b for f in flows.iterdir() if f.suffix != ".xml" for b in [f.read_bytes()] if b)
    split_streams(cli, path, tmp_path / "out")
    holes = gaps(tmp_path / "out")
    ours = []
    for file_name, data in tcp_streams(tmp_path / "out", name).items():
        for offset, missing in sorted(holes.get(file_name, []), reverse=True):
            data = data[:offset] + b"\x00" * missing + data[offset:]
        if data:
            ours.append(data)
    assert sorted(ours) == theirs


def test_a_lost_segment_is_a_gap(captures_dir, tmp_path, cli):
    done = split_streams(cli, str(captures_dir / "nDPI__smtp-starttls.pcap"), tmp_path / "out")
    assert ", 1 gap in the streams (5,760 bytes never seen), " in done.stderr
    (index,) = [v for v in gaps(tmp_path / "out").values()]
    assert index == [(634, 5760)]


C, S = "10.3.0.1", "10.3.0.2"


def segment(src, dst, sport, dport, seq, payload=b"", flags=0x18, ack=0):
    return g.ether(g.ipv4(src, dst, 6, g.tcp(sport, dport, payload, flags=flags, seq=seq, ack=ack)))


def client(seq, payload=b"", flags=0x18):
    return segment(C, S, 40000, 80, seq, payload, flags)


def server(seq, payload=b"", flags=0x18):
    return segment(S, C, 80, 40000, seq, payload, flags)


def capture(frames):
    return g.pcap_file([(1_700_000_000 + i, 0, f) for i, f in enumerate(frames)])


# name: (frames, {side: expected bytes}, {side: [(offset, missing)]})
CASES = {
    "in order": ([client(100, flags=0x02), server(500, flags=0x12), client(101, b"GET "), client(105, b"/x"),
                  server(501, b"200 OK")],
                 {"client_to_server": b"GET /x", "server_to_client": b"200 OK"}, {}),
    "retransmission and overlap": ([client(100, flags=0x02), client(101, b"abcd"), client(101, b"abcd"),
                                    client(103, b"cdef"), client(105, b"ef")],
                                   {"client_to_server": b"abcdef"}, {}),
    "out of order": ([client(100, flags=0x02), client(106, b"world"), client(101, b"hell"), client(105, b"o")],
                     {"client_to_server": b"helloworld"}, {}),
    "lost segment": ([client(100, flags=0x02), client(101, b"one"), client(110, b"three"), client(115, b"four")],
                     {"client_to_server": b"onethreefour"}, {"client_to_server": [(3, 6)]}),
    "no handshake seen": ([server(7000, b"late"), client(9000, b"reply"), server(7004, b"r")],
                          {"client_to_server": b"later", "server_to_client": b"reply"}, {}),
    "sequence numbers wrap": ([client(0xFFFFFFFD, flags=0x02), client(0xFFFFFFFE, b"ab"), client(0, b"cd")],
                              {"client_to_server": b"abcd"}, {}),
}


# More early bytes than a side holds (1 MiB): it goes on after the gap, and
# the missing segment, when it comes, is too late.
_CHUNK = bytes(range(256)) * 40
CASES["early bytes beyond what a side holds"] = (
    [client(100, flags=0x02)] + [client(111 + i * len(_CHUNK), _CHUNK) for i in range(110)] + [client(101, b"0123456789")],
    {"client_to_server": _CHUNK * 110}, {"client_to_server": [(0, 10)]})


@pytest.mark.parametrize("name", sorted(CASES))
def test_reassembly(name, tmp_path, cli, write_capture):
    frames, expected, expected_gaps = CASES[name]
    split_streams(cli, write_capture(capture(frames)), tmp_path / "out")
    streams = tcp_streams(tmp_path / "out", "trace.pcap")
    assert {k.rsplit("_80_", 1)[-1].removesuffix(".stream"): v for k, v in streams.items()} == expected
    assert {k.rsplit("_80_", 1)[-1].removesuffix(".stream"): v for k, v in gaps(tmp_path / "out").items()} \
        == expected_gaps


# Many connections at once, their sides first written in another order than
# their sessions began: more files asked for than are made ahead, written
# out while they are made, and closed and reopened under a low limit.
@pytest.mark.parametrize("limits", [[], ["--max-sessions", "7"], ["--buffer-bytes", "20"],
                                    ["--max-sessions", "1", "--buffer-bytes", "0"]])
def test_many_connections_interleaved(limits, tmp_path, cli, write_capture):
    n = 300
    frames, expected = [], {}
    for i in range(n):  # every handshake first
        frames.append(segment(C, S, 20000 + i, 80, 1000, flags=0x02))
    for rnd in range(3):
        for i in reversed(range(n)):
            if i % 3 != 1:  # a third of the clients never send
                frames.append(segment(C, S, 20000 + i, 80, 1001 + rnd * 6, b"c%03d.%d" % (i, rnd)))
            if i % 3 != 2:
                frames.append(segment(S, C, 80, 20000 + i, 5001 + rnd * 7, b"s%03d..%d" % (i, rnd)))
    for i in range(n):
        if i % 3 != 1:
            expected[f"{20000 + i}_80_client_to_server"] = b"".join(b"c%03d.%d" % (i, r) for r in range(3))
        if i % 3 != 2:
            expected[f"{20000 + i}_80_server_to_client"] = b"".join(b"s%03d..%d" % (i, r) for r in range(3))
    out = tmp_path / "out"
    done = cli("split", "-t", "stream", *limits, write_capture(capture(frames)), "-o", out)
    assert done.returncode == 0, done.stderr
    found = {p.name.split("_10_3_0_2_", 1)[1].removesuffix(".stream"): p.read_bytes() for p in out.iterdir()}
    assert found == expected
    assert f", {n} sessions, {len(expected)} stream files, " in done.stderr


def test_a_port_used_again_is_a_new_connection(tmp_path, cli, write_capture):
    frames = [client(100, flags=0x02), client(101, b"first"), client(106, flags=0x11),
              client(5000, flags=0x02), client(5001, b"second")]
    split_streams(cli, write_capture(capture(frames)), tmp_path / "out")
    streams = tcp_streams(tmp_path / "out", "trace.pcap")
    assert sorted(streams.values()) == [b"first", b"second"]
    assert any(k.endswith("_client_to_server_2.stream") for k in streams)


def test_udp_payloads_in_order(tmp_path, cli, write_capture):
    frames = [g.ether(g.ipv4(C, S, 17, g.udp(5000, 53, b"q1"))), g.ether(g.ipv4(S, C, 17, g.udp(53, 5000, b"a1"))),
              g.ether(g.ipv4(C, S, 17, g.udp(5000, 53, b"q2")))]
    done = split_streams(cli, write_capture(capture(frames)), tmp_path / "out")
    files = {p.name.rsplit("_53_", 1)[-1]: p.read_bytes() for p in (tmp_path / "out").iterdir()}
    assert files == {"client_to_server.stream": b"q1q2", "server_to_client.stream": b"a1"}
    # The account counts sessions and their files; stream output writes no records.
    assert ", 3 accepted, 1 session, 2 stream files, 6 bytes out, " in done.stderr


def test_stream_output_takes_sessions_only(tmp_path, cli, write_capture):
    path = write_capture(capture([client(100, b"x")]))
    done = cli("split", "-t", "stream", "-s", "host", path, "-o", tmp_path / "out")
    assert done.returncode == 2
    assert "Stream output is by session: it takes no other strategy" in done.stderr


def test_module_has_no_stream_output(write_capture, out_dir):
    import flowsieve
    with pytest.raises(ValueError, match=r"^Unknown output_type: stream\. Valid: pcap, l7$"):
        flowsieve.split(write_capture(capture([client(100, b"x")])), out_dir, output_type="stream")
