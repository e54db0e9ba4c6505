"""The `flowsieve` command, driven as a user drives it: arguments, exit
statuses, standard output and error, and the files it leaves, compared with
what the Python module makes of the same capture and options."""
import heapq
import importlib.metadata
import ipaddress
import json
import os
import pty
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import threading
import time
from datetime import datetime, timezone
from pathlib import Path

import flowsieve
import pytest

import pcapgen as g
from cli_support import is_cli_message

ACCOUNT = re.compile(r"flowsieve: ([0-9,]+) packets read from 1 input, ([0-9,]+) accepted, ([0-9,]+) records written, "
                     r"([0-9,]+) groups, ([0-9,]+) bytes out, [0-9]+\.[0-9]{3} s\n")

A4, B4, C4, D4, E4, F4 = "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"
A6, B6 = "2001:db8::1", "2001:db8::2"
ARP_FRAME = g.ether(g.arp("02:00:00:00:00:01", A4, B4), dst="ff:ff:ff:ff:ff:ff", ether_type=g.ETH_ARP)


def conversation(proto, src, dst, sport, dport, count, payload=b""):
    """count packets of one conversation, alternating direction: (meta, frame) pairs,
    meta being (proto, src, dst, sport, dport) as the packet carries them."""
    packets = []
    for i in range(count):
        a, b, pa, pb = (src, dst, sport, dport) if i % 2 == 0 else (dst, src, dport, sport)
        if proto == 6:
            l4 = g.tcp(pa, pb, payload + bytes([i % 256]))
        elif proto == 17:
            l4 = g.udp(pa, pb, payload + bytes([i % 256]))
        else:
            l4, pa, pb = g.icmp_echo(seq=i, reply=i % 2 == 1), 0, 0
        l3 = g.ipv6(a, b, proto, l4) if ":" in a else g.ipv4(a, b, proto, l4)
        packets.append(((proto, a, b, pa, pb), g.ether(l3)))
    return packets


def mixed_packets():
    """IPv4, IPv6 and non-IP traffic, the conversations interleaved so that groups
    alternate; one UDP conversation of 1,200 packets for thousands in the counts."""
    conversations = [
        [(None, ARP_FRAME)],
        conversation(6, A4, B4, 40000, 80, 6, b"GET /"),
        conversation(17, A4, C4, 5353, 53, 2, b"query"),
        conversation(6, A6, B6, 40001, 443, 4, b"hello"),
        conversation(1, C4, A4, 0, 0, 2),
        conversation(58, B6, A6, 0, 0, 2),
        conversation(17, F4, F4, 7, 7, 1, b"self"),
        conversation(17, D4, E4, 1000, 2000, 1200, b"bulk"),
    ]
    ordered = []
    while any(conversations):
        for c in conversations:
            if c:
                ordered.append(c.pop(0))
    return ordered


def timestamped(packets, start_us=1_700_000_000_123_456, step_us=12_345):
    return [(t // 10**6, t % 10**6, frame)
            for t, (_, frame) in ((start_us + k * step_us, p) for k, p in enumerate(packets))]


MIXED = mixed_packets()


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """Captures and other input files, built once for the module."""
    d = tmp_path_factory.mktemp("inputs")
    capture = g.pcap_file(timestamped(MIXED))
    (d / "mixed.pcap").write_bytes(capture)
    (d / "mixed.pcapng").write_bytes(g.pcapng_file(
        [(sec * 10**6 + usec, frame) for sec, usec, frame in timestamped(MIXED)]))
    small = [p for p in MIXED if p[0] is None or D4 not in p[0]][:12]
    (d / "small.pcap").write_bytes(g.pcap_file(timestamped(small)))
    one = conversation(17, A4, B4, 1234, 53, 3, b"one")
    (d / "one.pcap").write_bytes(g.pcap_file(timestamped(one)))
    (d / "empty.pcap").write_bytes(g.pcap_file([]))
    (d / "notes.txt").write_text("not a capture at all\n" * 20)
    # After a packet, a packet block too short to hold its fields: damaged
    # for both faces (a capture merely cut short is read up to the cut by
    # the command).
    first = g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2, b"x")))
    (d / "damaged.pcapng").write_bytes(g.pcapng_file([(0, first)]) + g.pcapng_block(6, b"\x00" * 4))
    flowsieve.create_archive(str(d / "mixed.pcap"), str(d / "mixed.fsieve"))
    flowsieve.create_archive(str(d / "empty.pcap"), str(d / "empty.fsieve"))
    return d


def account(stderr):
    m = ACCOUNT.fullmatch(stderr)
    assert m, f"no account line in {stderr!r}"
    return [int(x.replace(",", "")) for x in m.groups()]


def snapshot(path):
    """Everything under path: relative name -> bytes, or "dir"; None when path is absent."""
    path = Path(path)
    if not path.exists():
        return None
    if path.is_file():
        return path.read_bytes()
    return {str(p.relative_to(path)): ("dir" if p.is_dir() else p.read_bytes())
            for p in sorted(path.rglob("*"))}


def file_size_limit(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


MODULE_CALL = r"""
import json, resource, signal, sys
import flowsieve
name, args, kwargs, limit = json.loads(sys.argv[1])
if limit is not None:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
target = flowsieve
for part in name.split("."):
    target = getattr(target, part)
try:
    target(*args, **kwargs)
    print(json.dumps(None))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""


def module_failure(run_python, name, args, kwargs=None, limit=None):
    """(exception class name, message) of a module call in a fresh interpreter, or None."""
    done = run_python(MODULE_CALL, json.dumps([name, [str(a) for a in args], kwargs or {}, limit]))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# ---------------------------------------------------------------- usage

COMMAND_OPTIONS = {
    "split": ["--strategy", "-s,", "--max-sessions", "--buffer-bytes", "--ip", "--port", "--output-type",
              "-t,", "--quiet", "-q,", "--help"],
    "archive": ["--strategy", "--ip", "--port", "--quiet", "--help"],
    "flows": ["--ip", "--port", "--proto", "--json", "--help"],
    "export": ["--output", "-o,", "--help"],
}


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["help"]])
def test_tool_help(cli, args):
    done = cli(*args)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("usage: flowsieve COMMAND")
    for command in COMMAND_OPTIONS:
        assert re.search(rf"^  {command} ", done.stdout, re.M), command


@pytest.mark.parametrize("command", sorted(COMMAND_OPTIONS))
@pytest.mark.parametrize("extra", [["--help"], ["-h"], ["--bogus", "--help"], ["x", "y", "z", "-h"], ["help"]],
                         ids=["long", "short", "after-a-mistake", "after-surplus-arguments", "help-command"])
def test_command_help(cli, command, extra, tmp_path):
    done = cli(*(["help", command] if extra == ["help"] else [command, *extra]), cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith(f"usage: flowsieve {command} [options] ")
    for option in COMMAND_OPTIONS[command]:
        assert option in done.stdout, option
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("flag", ["--version", "-V"])
def test_version(cli, flag):
    done = cli(flag)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == f"flowsieve {importlib.metadata.version('flowsieve')}\n"


@pytest.mark.parametrize("args, message", [
    ([], "usage: flowsieve COMMAND"),
    (["splitt", "IN", "OUT"], "flowsieve: unknown command 'splitt'"),
    (["split", "--strategi", "host", "IN", "OUT"], "flowsieve split: unknown option --strategi"),
    (["split", "-x", "IN", "OUT"], "flowsieve split: unknown option -x"),
    (["split", "IN"], "flowsieve split: missing OUTDIR"),
    (["split"], "flowsieve split: missing INPUT"),
    # Several inputs need -o: the last argument is not taken for the output.
    (["split", "IN", "OUT", "MORE"], "flowsieve split: missing OUTDIR: give it with -o"),
    (["archive", "IN", "MORE", "OUT"], "flowsieve archive: missing OUTPUT: give it with -o"),
    (["split", "IN", "OUT", "--max-sessions"], "flowsieve split: option --max-sessions needs a value"),
    (["split", "IN", "OUT", "--max-sessions", "ten"],
     "flowsieve split: invalid value for --max-sessions: 'ten'"),
    (["split", "IN", "OUT", "--max-sessions", "4294967296"],
     "flowsieve split: invalid value for --max-sessions: '4294967296' (a whole number from 0 to 4294967295)"),
    (["split", "IN", "OUT", "--buffer-bytes", "-1"],
     "flowsieve split: invalid value for --buffer-bytes: '-1'"),
    (["split", "IN", "OUT", "--port", "65536"], "flowsieve split: invalid value for --port: '65536'"),
    (["split", "IN", "OUT", "--port", "http"], "flowsieve split: invalid value for --port: 'http'"),
    (["split", "IN", "OUT", "--quiet=yes"], "flowsieve split: option --quiet takes no value"),
    (["split", "IN", "OUT", "--ip", "10.0.0.0/8"],
     "flowsieve split: invalid value for --ip: '10.0.0.0/8' (an IPv4 or IPv6 address)"),
    (["archive", "IN", "OUT", "--ip", "10.0.0"],
     "flowsieve archive: invalid value for --ip: '10.0.0' (an IPv4 or IPv6 address)"),
    (["split", "IN", "OUT", "-s", "host", "--strategy", "flow"],
     "flowsieve split: option --strategy is given more than once"),
    (["flows", "A", "--port", "53", "--port", "80"], "flowsieve flows: option --port is given more than once"),
    (["split", "IN", "OUT", "-qz"], "flowsieve split: unknown option -z"),
    (["help", "splitt"], "flowsieve: unknown command 'splitt'"),
    (["archive", "IN"], "flowsieve archive: missing OUTPUT"),
    (["archive", "IN", "OUT", "--max-sessions", "5"], "flowsieve archive: unknown option --max-sessions"),
    (["archive", "IN", "OUT", "--port", "99999"], "flowsieve archive: invalid value for --port: '99999'"),
    (["flows"], "flowsieve flows: missing ARCHIVE"),
    (["flows", "A", "--port", "-3"], "flowsieve flows: invalid value for --port: '-3'"),
    (["flows", "A", "B"], "flowsieve flows: unexpected argument 'B'"),
    (["flows", "A", "--ip", "10.0.0"], "flowsieve: invalid IP address syntax\n"),
    (["flows", "A", "--proto", "ip"],
     "flowsieve flows: Unknown protocol: ip. Valid: tcp, udp, icmp, icmpv6, or a number from 0 to 255"),
    (["flows", "A", "--proto", "256"], "flowsieve flows: invalid value for --proto: '256'"),
    (["split", "IN", "OUT", "-s", "sessions"], "flowsieve split: Unknown strategy: sessions. "
     "Valid: session, flow, host, hostpair, mac, bssid, nosplit"),
    (["archive", "IN", "OUT", "--strategy", "ip"], "flowsieve archive: Unknown strategy: ip. "
     "Valid: session, flow, host, hostpair, mac, bssid, nosplit"),
    (["export", "A", "1"], "flowsieve export: missing -o PATH"),
    (["export", "-o", "OUT"], "flowsieve export: missing ARCHIVE"),
    (["export", "A", "1x", "-o", "OUT"], "flowsieve export: invalid flow id '1x'"),
    (["export", "A", "-o", "-"], "flowsieve export: standard output takes the flows named by their IDs"),
])
def test_usage_errors(cli, args, message, tmp_path):
    """Mistakes on the command line are found before any file is touched (the
    files named here do not exist)."""
    done = cli(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stdout == ""
    assert message in done.stderr
    if args and message.startswith(f"flowsieve {args[0]}: "):
        assert done.stderr.endswith(f"Try 'flowsieve {args[0]} --help'.\n")
        assert done.stderr.count("\n") == 2
    elif message.endswith("\n"):
        assert done.stderr == message
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------- split

SPLIT_OPTIONS = [
    ([], {}),
    (["-s", "flow"], {"strategy": "flow"}),
    (["--strategy", "host"], {"strategy": "host"}),
    (["--strategy=hostpair"], {"strategy": "hostpair"}),
    (["-smac"], {"strategy": "mac"}),
    (["-s", "bssid"], {"strategy": "bssid"}),
    (["-s", "nosplit"], {"strategy": "nosplit"}),
    (["-s", "HOST"], {"strategy": "HOST"}),
    (["-t", "l7"], {"output_type": "l7"}),
    (["--output-type", "L7", "-s", "host"], {"output_type": "L7", "strategy": "host"}),
    (["--ip", A4], {"ip_filters": [A4]}),
    (["--ip", C4, "--ip", B6], {"ip_filters": [C4, B6]}),
    (["--port", "80", "--port", "53"], {"port_filters": [80, 53]}),
    (["--port", "0"], {"port_filters": [0]}),
    (["--ip", A4, "--port", "53", "-s", "flow"],
     {"ip_filters": [A4], "port_filters": [53], "strategy": "flow"}),
    (["--max-sessions", "1"], {"max_sessions": 1}),
    (["--buffer-bytes", "0"], {"buffer_bytes": 0}),
    (["--max-sessions", "1", "--buffer-bytes", "0", "-s", "host"],
     {"max_sessions": 1, "buffer_bytes": 0, "strategy": "host"}),
    (["--", "-q"], {}),  # after "--" a dash starts no option (the output directory is "-q")
]


@pytest.mark.parametrize("options, kwargs", SPLIT_OPTIONS,
                         ids=[" ".join(o) or "defaults" for o, _ in SPLIT_OPTIONS])
def test_split_matches_module(cli, inputs, tmp_path, read_dir, options, kwargs):
    capture = str(inputs / "mixed.pcap")
    expected = tmp_path / "module"
    flowsieve.split(capture, str(expected), **kwargs)
    if options[:1] == ["--"]:
        done = cli("split", capture, *options, cwd=tmp_path)
        out = tmp_path / "-q"
    else:
        out = tmp_path / "cli"
        done = cli("split", *options, capture, out)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    account(done.stderr)
    assert read_dir(expected)
    assert read_dir(out) == read_dir(expected)


@pytest.mark.parametrize("command", ["split", "archive"])
@pytest.mark.parametrize("name", ["mixed.pcap", "mixed.pcapng"])
def test_standard_input(cli, inputs, tmp_path, run_python, command, name):
    """INPUT "-" reads a pipe, as the module does with its standard input."""
    out, expected = tmp_path / "cli", tmp_path / "module"
    function = "split" if command == "split" else "create_archive"
    with open(inputs / name, "rb") as f:
        done = run_python(f"import flowsieve, sys; flowsieve.{function}('-', sys.argv[1], 'host')",
                          expected, stdin=f)
    assert done.returncode == 0, done.stderr
    done = cli(command, "-", out, "-s", "host", input=(inputs / name).read_bytes(), binary=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b""
    assert account(done.stderr.decode())[:2] == [len(MIXED), len(MIXED)]
    # The command names split files after "stdin", the module after "-".
    expected = snapshot(expected)
    if command == "split":
        expected = {"stdin" + name[1:]: content for name, content in expected.items()}
    assert snapshot(out) == expected not in (None, {})


def accepts(meta, ips, ports):
    if not ips and not ports:
        return True
    if meta is None:
        return False
    _, src, dst, sport, dport = meta
    ip_ok = not ips or any(ipaddress.ip_address(x) in (ipaddress.ip_address(src), ipaddress.ip_address(dst))
                           for x in ips)
    return ip_ok and (not ports or sport in ports or dport in ports)


def group_keys(meta, strategy):
    if strategy == "host":
        return ["no_host"] if meta is None else list(dict.fromkeys(meta[1:3]))
    if meta is None:
        return ["no_session"]
    proto, src, dst, sport, dport = meta
    return [(proto, frozenset([(src, sport), (dst, dport)]))]


@pytest.mark.parametrize("command", ["split", "archive"])
@pytest.mark.parametrize("strategy, ips, ports", [
    ("session", [], []),
    ("host", [], []),
    ("session", [A4], []),
    ("session", [], [80, 0]),
    ("host", [B6, D4], [443, 2000]),
    ("host", ["192.0.2.99"], []),
])
def test_account_line(cli, inputs, tmp_path, command, strategy, ips, ports):
    """Packets read, accepted by the filters, records (two per packet under host
    between two addresses), groups and bytes out are what the run did."""
    out = tmp_path / "out"
    options = ["-s", strategy] + [x for ip in ips for x in ("--ip", ip)] + \
        [x for p in ports for x in ("--port", str(p))]
    done = cli(command, inputs / "mixed.pcap", out, *options)
    assert done.returncode == 0, done.stderr
    read, accepted, records, groups, written = account(done.stderr)

    kept = [meta for meta, _ in MIXED if accepts(meta, ips, ports)]
    keys = [key for meta in kept for key in group_keys(meta, strategy)]
    assert read == len(MIXED) > 1000
    assert accepted == len(kept)
    assert records == len(keys)
    assert groups == len(set(keys))
    if strategy == "host" and not ips and not ports:
        assert records == 2 * len(MIXED) - 2  # the ARP frame and the packet to itself have one key
    if command == "split":
        files = list(out.iterdir())
        assert groups == len(files)
        assert written == sum(f.stat().st_size for f in files)
    else:
        assert groups == flowsieve.Archive.open(str(out)).flow_count
        assert written == out.stat().st_size


def test_account_line_thousands(cli, inputs, tmp_path):
    done = cli("split", inputs / "mixed.pcap", tmp_path / "out")
    assert len(MIXED) == 1218
    assert done.stderr.startswith("flowsieve: 1,218 packets read from 1 input, 1,218 accepted, 1,218 records written, ")


def test_short_options_bundle(cli, inputs, tmp_path, read_dir):
    done = cli("split", "-qs", "flow", inputs / "mixed.pcap", tmp_path / "bundled")
    assert (done.returncode, done.stderr) == (0, "")
    done = cli("split", "--quiet", "--strategy", "flow", inputs / "mixed.pcap", tmp_path / "apart")
    assert done.returncode == 0
    assert read_dir(tmp_path / "bundled") == read_dir(tmp_path / "apart") != {}


@pytest.mark.parametrize("command", ["split", "archive"])
def test_quiet_prints_nothing(cli, inputs, tmp_path, command):
    for flag in ("--quiet", "-q"):
        out = tmp_path / flag
        done = cli(command, flag, inputs / "mixed.pcap", out)
        assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
        assert snapshot(out)


def blocking_file(work):
    (work / "out").write_text("a file where the output directory should be")


def blocking_temp_directories(work):
    """A directory at the temporary name of every group's output file."""
    reference = work.parent / "reference"
    if not reference.exists():
        flowsieve.split(str(work.parent / "inputs" / "mixed.pcap"), str(reference))
    for name in os.listdir(reference):
        (work / "out" / f".{name}.tmp").mkdir(parents=True)


def directory_at_output(work):
    (work / "a.fsieve").mkdir()


# (id, command, input, output under work/, options, module kwargs, preparation, file size limit, exit)
FAILURES = [
    ("unknown-strategy", "split", "missing.pcap", "out", ["-s", "sesion"], {"strategy": "sesion"},
     None, None, 2),
    ("unknown-output-type", "split", "mixed.pcap", "out", ["-t", "Json"], {"output_type": "Json"},
     None, None, 2),
    ("missing-input", "split", "missing.pcap", "out", [], {}, None, None, 1),
    ("not-a-capture", "split", "notes.txt", "out", [], {}, None, None, 1),
    ("damaged-capture", "split", "damaged.pcapng", "out", ["-s", "host"], {"strategy": "host"},
     None, None, 1),
    ("output-dir-is-a-file", "split", "mixed.pcap", "out", [], {}, blocking_file, None, 1),
    ("output-dir-under-a-file", "split", "mixed.pcap", "out/sub", [], {}, blocking_file, None, 1),
    ("temp-file-is-a-directory", "split", "mixed.pcap", "out", [], {}, blocking_temp_directories,
     None, 1),
    ("file-too-large", "split", "mixed.pcap", "out", ["--buffer-bytes", "0"], {"buffer_bytes": 0},
     None, 3000, 1),
    ("archive-unknown-strategy", "archive", "missing.pcap", "a.fsieve", ["-s", "Sessions"],
     {"strategy": "Sessions"}, None, None, 2),
    ("archive-missing-input", "archive", "missing.pcap", "a.fsieve", [], {}, None, None, 1),
    ("archive-not-a-capture", "archive", "notes.txt", "a.fsieve", [], {}, None, None, 1),
    ("archive-damaged-capture", "archive", "damaged.pcapng", "a.fsieve", [], {}, None, None, 1),
    ("archive-missing-directory", "archive", "mixed.pcap", "no/such/a.fsieve", [], {}, None, None, 1),
    ("archive-output-is-a-directory", "archive", "mixed.pcap", "a.fsieve", [], {}, directory_at_output,
     None, 1),
    ("archive-file-too-large", "archive", "mixed.pcap", "a.fsieve", [], {}, None, 3000, 1),
]


@pytest.mark.parametrize("command, input_name, output, options, kwargs, prepare, limit, status",
                         [case[1:] for case in FAILURES], ids=[case[0] for case in FAILURES])
def test_failures_match_module(cli, inputs, tmp_path, run_python, command, input_name, output, options,
                               kwargs, prepare, limit, status):
    """The module's message after "flowsieve: ", exit 2 for a value the module
    refuses with ValueError and 1 otherwise, and the same files left behind."""
    shutil.copytree(inputs, tmp_path / "inputs")
    work = tmp_path / "work"
    capture, target = tmp_path / "inputs" / input_name, work / output

    def fresh():
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir()
        if prepare:
            prepare(work)

    fresh()
    done = cli(command, *options, capture, target, preexec_fn=file_size_limit(limit) if limit else None)
    left_by_cli = snapshot(work)
    fresh()
    function = "split" if command == "split" else "create_archive"
    failure = module_failure(run_python, function, [capture, target], kwargs, limit)
    assert failure is not None
    exception, message = failure
    assert (exception == "ValueError") == (status == 2)
    assert done.returncode == status
    assert done.stdout == ""
    if message.startswith("Unknown output_type: "):  # the command writes pcapng and streams too
        message = message.replace("Valid: pcap, l7", "Valid: pcap, pcapng, l7, stream")
    if message.startswith("Unknown strategy: "):  # a usage error of the command, with the valid names
        assert done.stderr.startswith(f"flowsieve {command}: {message}. Valid: session, flow, "), done.stderr
    else:
        assert done.stderr.startswith("flowsieve: ") and done.stderr.endswith("\n")
        assert is_cli_message(done.stderr[len("flowsieve: "):-1], message, (str(capture), str(target))), \
            done.stderr
    assert left_by_cli == snapshot(work)


# ---------------------------------------------------------------- archive

@pytest.mark.parametrize("options, kwargs", [
    ([], {}),
    (["-s", "host"], {"strategy": "host"}),
    (["--strategy", "mac"], {"strategy": "mac"}),
    (["-s", "nosplit"], {"strategy": "nosplit"}),
    (["--ip", A4, "--ip", B6], {"ip_filters": [A4, B6]}),
    (["--port", "443", "--port", "0", "-s", "flow"], {"port_filters": [443, 0], "strategy": "flow"}),
    (["--ip", D4, "--port", "1000"], {"ip_filters": [D4], "port_filters": [1000]}),
])
@pytest.mark.parametrize("name", ["mixed.pcap", "empty.pcap"])
def test_archive_matches_module(cli, inputs, tmp_path, name, options, kwargs):
    expected, out = tmp_path / "module.fsieve", tmp_path / "cli.fsieve"
    flowsieve.create_archive(str(inputs / name), str(expected), **kwargs)
    done = cli("archive", *options, inputs / name, out)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    account(done.stderr)
    assert out.read_bytes() == expected.read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cli.fsieve", "module.fsieve"]


# ---------------------------------------------------------------- flows

def micros(seconds):
    return round(seconds * 10**6)


def utc_text(us):
    return datetime.fromtimestamp(us // 10**6, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S") + \
        f".{us % 10**6:06d}Z"


def address(text):
    """The flow's address, or None for a flow without IP layer (stored as all zeros)."""
    ip = ipaddress.ip_address(text)
    return None if ip == ipaddress.ip_address("::") else ip


def endpoint_text(addr, port):
    ip = address(addr)
    if ip is None:
        return "-"
    return f"[{ip}]:{port}" if ip.version == 6 else f"{ip}:{port}"


TABLE_HEADER = ["ID", "PROTO", "SOURCE", "DESTINATION", "PACKETS", "BYTES", "START (UTC)", "DURATION"]
RIGHT_ALIGNED = {"ID", "PACKETS", "BYTES", "DURATION"}


def table_cells(stdout):
    """Lines of the table as [(start, end, text)] per column; columns are two or more spaces apart."""
    return [[(m.start(), m.end(), m.group()) for m in re.finditer(r"\S+(?: \S+)*", line)]
            for line in stdout.splitlines()]


def test_flows_table(cli, inputs):
    archive = flowsieve.Archive.open(str(inputs / "mixed.fsieve"))
    flows = archive.flows()
    assert {f.proto_name for f in flows} == {"?", "TCP", "UDP", "ICMP", "ICMPv6"}
    done = cli("flows", inputs / "mixed.fsieve")
    assert (done.returncode, done.stderr) == (0, "")
    lines = table_cells(done.stdout)
    assert [text for _, _, text in lines[0]] == TABLE_HEADER
    assert all(len(cells) == len(TABLE_HEADER) for cells in lines)
    for column, name in enumerate(TABLE_HEADER):
        edge = 1 if name in RIGHT_ALIGNED else 0
        assert len({cells[column][edge] for cells in lines}) == 1, f"column {name} is not aligned"
    rows = [[text for _, _, text in cells] for cells in lines[1:]]
    expected = [[str(f.id), f.proto_name, endpoint_text(f.src_addr, f.src_port),
                 endpoint_text(f.dst_addr, f.dst_port), f"{f.packet_count:,}", f"{f.total_bytes:,}",
                 utc_text(micros(f.start_ts)), f"{(micros(f.end_ts) - micros(f.start_ts)) / 1e6:.6f}"]
                for f in flows]
    assert rows == expected
    assert any("," in row[4] for row in rows) and any(row[2].startswith("[") for row in rows)


def test_flows_json(cli, inputs):
    flows = flowsieve.Archive.open(str(inputs / "mixed.fsieve")).flows()
    done = cli("flows", "--json", inputs / "mixed.fsieve")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.endswith("}\n")
    objects = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(objects) == len(flows)
    for obj, f in zip(objects, flows):
        assert list(obj) == ["id", "proto", "proto_name", "src_addr", "src_port", "dst_addr", "dst_port",
                             "packets", "bytes", "start", "end", "duration"]
        src = None if obj["src_addr"] is None else ipaddress.ip_address(obj["src_addr"])
        dst = None if obj["dst_addr"] is None else ipaddress.ip_address(obj["dst_addr"])
        assert (obj["id"], obj["proto"], obj["proto_name"], src, obj["src_port"], dst, obj["dst_port"]) == \
            (f.id, f.proto, f.proto_name, address(f.src_addr), f.src_port, address(f.dst_addr), f.dst_port)
        assert (obj["packets"], obj["bytes"]) == (f.packet_count, f.total_bytes)
        start = datetime.fromisoformat(obj["start"].replace("Z", "+00:00"))
        end = datetime.fromisoformat(obj["end"].replace("Z", "+00:00"))
        assert start == datetime.fromtimestamp(micros(f.start_ts) // 10**6, timezone.utc).replace(
            microsecond=micros(f.start_ts) % 10**6)
        assert (end - start).total_seconds() == pytest.approx(f.end_ts - f.start_ts, abs=1e-6)
        assert obj["duration"] == pytest.approx((end - start).total_seconds(), abs=1e-9)


def test_flows_of_an_empty_archive(cli, inputs):
    table = cli("flows", inputs / "empty.fsieve")
    assert (table.returncode, table.stderr) == (0, "")
    assert [[t for _, _, t in cells] for cells in table_cells(table.stdout)] == [TABLE_HEADER]
    listing = cli("flows", "--json", inputs / "empty.fsieve")
    assert (listing.returncode, listing.stdout, listing.stderr) == (0, "", "")


@pytest.mark.parametrize("options", [
    ["--ip", A4],
    ["--ip", "::ffff:" + A4],
    ["--ip", "2001:DB8::2"],
    ["--ip", "::"],
    ["--port", "80"],
    ["--port", "0"],
    ["--proto", "UDP"],
    ["--proto", "icmpv6"],
    ["--ip", A4, "--proto", "tcp"],
    ["--proto", "udp", "--port", "53", "--ip", A4],
    ["--ip", A6, "--proto", "udp"],
    ["--ip", "10.9.9.9"],
    ["--proto", "6"],
    ["--proto", "017", "--port", "53"],
    ["--proto", "47"],
])
def test_flows_searches(cli, inputs, options):
    """Each search narrows the list as the module's query does; together they
    intersect, in the order of the flow table."""
    archive = flowsieve.Archive.open(str(inputs / "mixed.fsieve"))
    pairs = dict(zip(options[::2], options[1::2]))
    keep = {f.id for f in archive.flows()}
    if "--ip" in pairs:
        keep &= {f.id for f in archive.find_by_ip(pairs["--ip"])}
    if "--port" in pairs:
        keep &= {f.id for f in archive.find_by_port(int(pairs["--port"]))}
    if pairs.get("--proto", "").isdigit():  # a protocol number: the command's own
        keep &= {f.id for f in archive.flows() if f.proto == int(pairs["--proto"])}
    elif "--proto" in pairs:
        keep &= {f.id for f in archive.find_by_protocol(pairs["--proto"])}
    expected = [f.id for f in archive.flows() if f.id in keep]

    table = cli("flows", inputs / "mixed.fsieve", *options)
    assert (table.returncode, table.stderr) == (0, "")
    cells = table_cells(table.stdout)
    assert [t for _, _, t in cells[0]] == TABLE_HEADER
    assert [int(row[0][2]) for row in cells[1:]] == expected
    listing = cli("flows", "--json", *options, inputs / "mixed.fsieve")
    assert (listing.returncode, listing.stderr) == (0, "")
    assert [json.loads(line)["id"] for line in listing.stdout.splitlines()] == expected


PROTOCOLS = "Valid: tcp, udp, icmp, icmpv6, or a number from 0 to 255"


@pytest.mark.parametrize("options, start", [
    (["--ip", "10.0.0.01"], "flowsieve: invalid IP address syntax\n"),
    (["--ip", "host.example"], "flowsieve: invalid IP address syntax\n"),
    (["--ip", "[2001:db8::1]"], "flowsieve: invalid IP address syntax\n"),
    (["--ip", ""], "flowsieve: invalid IP address syntax\n"),
    (["--proto", "SCTP"], f"flowsieve flows: Unknown protocol: sctp. {PROTOCOLS}\n"),
    (["--port", "80", "--proto", "gre"], f"flowsieve flows: Unknown protocol: gre. {PROTOCOLS}\n"),
])
def test_flows_refused_searches(cli, inputs, options, start):
    done = cli("flows", inputs / "mixed.fsieve", *options)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(start), done.stderr


def hundred_and_twenty_eight_zeros(path):
    path.write_bytes(bytes(128))


@pytest.mark.parametrize("name, make", [
    ("missing.fsieve", None),
    ("notes.txt", None),
    ("zeros.fsieve", hundred_and_twenty_eight_zeros),
    ("mixed.pcap", None),
    (".", None),
])
@pytest.mark.parametrize("command", ["flows", "export"])
def test_not_an_archive(cli, inputs, tmp_path, run_python, name, make, command):
    """Exit 1 with the message the module's Archive.open gives."""
    shutil.copytree(inputs, tmp_path / "inputs")
    path = tmp_path / "inputs" / name
    if make:
        make(path)
    exception, message = module_failure(run_python, "Archive.open", [path])
    assert exception == "OSError"
    args = ["flows", path] if command == "flows" else ["export", path, "-o", tmp_path / "out"]
    done = cli(*args)
    assert (done.returncode, done.stdout) == (1, "")
    message_of_cli = done.stderr.removeprefix("flowsieve: ").removesuffix("\n")
    assert is_cli_message(message_of_cli, message, (str(path),)), done.stderr
    assert message_of_cli.startswith(f"{path}: "), done.stderr  # names the file
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("content, message", [
    (None, "Failed to open archive: No such file or directory"),
    (bytes(127), "File too small to be a valid archive"),
    (bytes(128), "Invalid archive footer"),
])
def test_flows_known_messages(cli, tmp_path, content, message):
    path = tmp_path / "archive.fsieve"
    if content is not None:
        path.write_bytes(content)
    done = cli("flows", path)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"flowsieve: {path}: {message}\n")


@pytest.mark.parametrize("prepare, output, message", [
    (None, "no/such/dir/a.fsieve",
     "Failed to create temp archive file: {out}.tmp: No such file or directory"),
    (lambda out: os.mkdir(f"{out}.tmp"), "a.fsieve",
     "Failed to create temp archive file: {out}.tmp: Is a directory"),
])
def test_archive_failures_carry_the_cause(cli, inputs, tmp_path, prepare, output, message):
    """The module's message, then what the operating system said."""
    out = tmp_path / output
    if prepare:
        prepare(out)
    done = cli("archive", inputs / "mixed.pcap", out)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"flowsieve: {message.format(out=out)}\n"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("args", [["flows"], ["flows", "--json"], ["export", "-o", "-", "2"]])
def test_failed_write_to_standard_output(cli_env, inputs, args):
    with open("/dev/full", "wb") as full:
        done = subprocess.run(["flowsieve", args[0], inputs / "mixed.fsieve", *args[1:]], env=cli_env,
                              stdout=full, stderr=subprocess.PIPE, text=True)
    assert done.returncode == 1
    assert done.stderr == "flowsieve: standard output: No space left on device\n"


# ---------------------------------------------------------------- export

def flow_id(archive, proto, port=None):
    (f,) = [f for f in archive.flows()
            if f.proto == proto and (port is None or port in (f.src_port, f.dst_port))]
    return f.id


@pytest.fixture(scope="module")
def exported(inputs):
    """{flow id: its pcap file as pipe_archive gives it}."""
    archive = flowsieve.Archive.open(str(inputs / "mixed.fsieve"))
    pcaps = flowsieve.pipe_archive(str(inputs / "mixed.fsieve"))
    return dict(zip((f.id for f in archive.flows()), pcaps))


def test_export_all_flows(cli, inputs, exported, tmp_path, read_dir):
    out = tmp_path / "deep" / "flows"
    done = cli("export", inputs / "mixed.fsieve", "-o", out)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert read_dir(out) == {f"flow_{i}.pcap": pcap for i, pcap in exported.items()}
    assert len(exported) == 8


def test_export_of_an_empty_archive(cli, inputs, tmp_path):
    done = cli("export", inputs / "empty.fsieve", "-o", tmp_path / "out")
    assert (done.returncode, done.stderr) == (0, "")
    assert list((tmp_path / "out").iterdir()) == []


def pcap_records(pcap):
    """The records of a little-endian microsecond pcap file, as (time, bytes)."""
    records, at = [], 24
    while at < len(pcap):
        seconds, micros, captured = struct.unpack_from("<III", pcap, at)
        records.append(((seconds, micros), pcap[at:at + 16 + captured]))
        at += 16 + captured
    return records


def merged_in_time(pcaps):
    """One pcap file of the records of pcaps, merged by time: each file's own
    order kept, and on equal times the earlier file first."""
    merged = heapq.merge(*(pcap_records(p) for p in pcaps), key=lambda record: record[0])
    return pcaps[0][:24] + b"".join(data for _, data in merged)


@pytest.mark.parametrize("ids, output, directory", [
    (["3", "1"], "out", False),
    (["1", "3"], "out", False),
    (["8", "2", "6"], "several.pcap", False),
    (["5", "5"], "out", False),
    (["3", "1"], "existing", True),
    (["3", "1"], "out/", True),
    (["5", "5"], "out/", True),
    (["2"], "existing", True),
    (["2"], "out/", True),
    (["2"], "one.pcap", False),
    (["8"], "flow", False),
])
def test_export_named_flows(cli, inputs, exported, tmp_path, read_dir, ids, output, directory):
    """Into one file, the flows merged in time order, unless the destination is
    a directory."""
    (tmp_path / "existing").mkdir()
    done = cli("export", "--output", output, inputs / "mixed.fsieve", *ids, cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    target = tmp_path / output
    if directory:
        assert read_dir(target) == {f"flow_{i}.pcap": exported[int(i)] for i in ids}
    else:
        unique = list(dict.fromkeys(int(i) for i in ids))
        assert target.read_bytes() == merged_in_time([exported[i] for i in unique])
    assert {p.name for p in tmp_path.iterdir()} == {"existing", Path(output).name}


def test_export_of_several_flows_interleaves_them(cli, inputs, exported):
    """The merge is in time, not one flow after the other: the flows of the
    test archive overlap in time."""
    done = cli("export", inputs / "mixed.fsieve", "1", "2", "3", "4", "5", "6", "7", "8", "-o", "-",
               binary=True)
    assert (done.returncode, done.stderr) == (0, b"")
    times = [t for t, _ in pcap_records(done.stdout)]
    assert times == sorted(times)
    assert len(times) == sum(len(pcap_records(p)) for p in exported.values())
    assert done.stdout != exported[1][:24] + b"".join(exported[i][24:] for i in range(1, 9))


@pytest.mark.parametrize("flow", ["tcp", "bulk"])
def test_export_to_standard_output(cli, inputs, exported, flow):
    archive = flowsieve.Archive.open(str(inputs / "mixed.fsieve"))
    fid = flow_id(archive, 6, 80) if flow == "tcp" else flow_id(archive, 17, 2000)
    done = cli("export", inputs / "mixed.fsieve", fid, "-o", "-", binary=True)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == exported[fid]


@pytest.mark.skipif(shutil.which("tcpdump") is None, reason="tcpdump is not installed")
@pytest.mark.parametrize("proto, port", [(6, 80), (17, 2000), (0, None)])
def test_export_piped_into_tcpdump(cli_env, inputs, proto, port):
    """A shell pipeline: the export on standard output is a capture tcpdump reads
    to its end (the bulk flow is larger than a pipe's buffer)."""
    archive = flowsieve.Archive.open(str(inputs / "mixed.fsieve"))
    fid = flow_id(archive, proto, port)
    flow = archive.get_flow(fid)
    command = f"set -o pipefail; flowsieve export '{inputs / 'mixed.fsieve'}' {fid} -o - | tcpdump -n -r -"
    done = subprocess.run(["bash", "-c", command], env=cli_env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == flow.packet_count
    if proto == 6:
        assert all(f"{A4}.40000 > {B4}.80" in line or f"{B4}.80 > {A4}.40000" in line for line in lines)
    elif proto == 17:
        assert len(lines) == 1200
        assert all(f"{D4}.1000 > {E4}.2000" in line or f"{E4}.2000 > {D4}.1000" in line for line in lines)
    else:
        assert "ARP" in lines[0]


def directory_at_flow_file(out):
    (out / "flow_2.pcap").mkdir(parents=True)


@pytest.mark.parametrize("ids, output, prepare, limit, status, message", [
    ([], "-", None, None, 2,
     "flowsieve export: standard output takes the flows named by their IDs; name at least one"),
    (["x1"], "out", None, None, 2, "flowsieve export: invalid flow id 'x1'"),
    (["2", "-3"], "out", None, None, 2, "flowsieve export: unknown option -3"),
    (["1", "99"], "out", None, None, None, "99"),
    (["0"], "out", None, None, None, "0"),
    (["2"], "no/such/dir/f.pcap", None, None, 1, "flowsieve: no/such/dir/f.pcap: No such file or directory\n"),
    ([], "out", directory_at_flow_file, None, 1, "flowsieve: Output path is a directory: out/flow_2.pcap\n"),
    ([], "out", None, 5000, 1, "flowsieve: out: File too large\n"),
])
def test_export_failures(cli, inputs, tmp_path, ids, output, prepare, limit, status, message):
    out = tmp_path / "out"
    if prepare:
        prepare(out)
    before = snapshot(tmp_path)
    done = cli("export", inputs / "mixed.fsieve", *ids, "-o", output, cwd=tmp_path, binary=True,
               preexec_fn=file_size_limit(limit) if limit else None)
    stderr = done.stderr.decode()
    assert done.stdout == b""
    if status is None:  # an id the archive does not hold: refused, naming it, before anything is written
        assert done.returncode != 0
        assert re.fullmatch(rf"flowsieve: [^\n]*\bflow\b[^\n]*\b{message}\b[^\n]*\n", stderr, re.I)
        assert snapshot(tmp_path) == before
    else:
        assert done.returncode == status
        assert stderr == message if status == 1 else stderr.startswith(message + "\n")
        if status == 2:
            assert snapshot(tmp_path) == before


@pytest.mark.parametrize("args, prepare, stderr", [
    (["split", "trace.pcap", "out"], None, "flowsieve: trace.pcap: No such file or directory\n"),
    (["split", "IN", "afile"], lambda d: (d / "afile").write_text(""), "flowsieve: afile: File exists\n"),
    (["archive", "IN", "afile/a.fsieve"], lambda d: (d / "afile").write_text(""),
     "flowsieve: Failed to create temp archive file: afile/a.fsieve.tmp: Not a directory\n"),
    (["flows", "/tmp"], None, "flowsieve: /tmp: Failed to mmap archive: Is a directory\n"),
    (["flows", "IN"], None, "flowsieve: in.pcap: Invalid archive footer\n"),
    (["export", "nothing.fsieve", "-o", "x"], None,
     "flowsieve: nothing.fsieve: Failed to open archive: No such file or directory\n"),
])
def test_failures_name_their_file(cli, inputs, tmp_path, args, prepare, stderr):
    """As tcpdump and tshark do: "flowsieve: FILE: what went wrong", in the
    system's words without the module's error codes."""
    shutil.copy(inputs / "mixed.pcap", tmp_path / "in.pcap")
    if prepare:
        prepare(tmp_path)
    done = cli(*[a.replace("IN", "in.pcap") for a in args], cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", stderr)


# ---------------------------------------------------------------- progress

def read_available(fd, seconds):
    """What arrives on fd within `seconds`, stopping early at end of file."""
    data, deadline = b"", time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # a pseudo-terminal whose other side is closed
            break
        if not chunk:
            break
        data += chunk
    return data


def read_until(fd, needle, proc, seconds=120):
    """What arrives on fd until needle shows, or the process ends, or time runs out."""
    data, deadline = b"", time.monotonic() + seconds
    while needle not in data and time.monotonic() < deadline:
        data += read_available(fd, 0.5)
        if proc.poll() is not None:
            break
    return data


def run_watched(cli_env, args, *, terminal, stdin_data=b"", until=None, hold=0.0, release=None):
    """Runs the command with standard error on a pseudo-terminal (or a pipe) and
    standard input on a pipe held open until `until` shows on standard error, or
    for `hold` seconds: so the run lasts as long as the test needs, at any
    machine speed. Returns (exit status, standard error bytes, standard output)."""
    reader, writer = pty.openpty() if terminal else os.pipe()
    stdin_r, stdin_w = os.pipe()
    proc = subprocess.Popen(["flowsieve", *map(str, args)], env=cli_env, stdin=stdin_r,
                            stdout=subprocess.PIPE, stderr=writer)
    os.close(stdin_r)
    os.close(writer)
    try:
        os.write(stdin_w, stdin_data)
        seen = read_until(reader, until, proc) if until else read_available(reader, hold)
        if release:
            release()
        os.close(stdin_w)
        stdin_w = None
        stdout = proc.stdout.read()
        proc.wait(timeout=300)
        seen += read_available(reader, 5)
    finally:
        if stdin_w is not None:
            os.close(stdin_w)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(reader)
        proc.stdout.close()
    return proc.returncode, seen, stdout


@pytest.mark.parametrize("command, output", [("split", "out"), ("archive", "a.fsieve")])
def test_progress_on_a_terminal(cli_env, inputs, tmp_path, command, output):
    status, seen, stdout = run_watched(cli_env, [command, "-", tmp_path / output], terminal=True,
                                       stdin_data=(inputs / "small.pcap").read_bytes(), until=b"groups")
    assert (status, stdout) == (0, b"")
    text = seen.decode()
    progress, _, rest = text.rpartition("\r\x1b[K")  # the line is cleared before the account
    assert progress.startswith("\r")
    assert re.search(r"\r[^\r\n]* read +[0-9,]+ packets +[0-9,]+ groups", progress)
    assert "\n" not in progress
    assert account(rest.replace("\r\n", "\n"))[0] == 12


def test_progress_bar_of_a_file(cli_env, tmp_path):
    """For a file the line shows a bar of the input read against its size. The
    run lasts long enough to be drawn: a sparse GiB of empty records (each a
    packet of no bytes), which the filter keeps from every file."""
    capture = tmp_path / "zeros.pcap"
    with open(capture, "wb") as f:
        f.write(g.pcap_file([]))
        f.truncate(24 + (1 << 30))
    status, seen, _ = run_watched(cli_env, ["split", "--port", "9", capture, tmp_path / "out"],
                                  terminal=True, until=b"% ")
    capture.unlink()
    assert status == 0
    assert re.search(rb"\r\[[#.]+\] +[0-9]+% [^\r]* / 1\.1 GB  [0-9,]+ packets  0 groups", seen), seen
    assert b"67,108,864 packets read from 1 input, 0 accepted" in seen


@pytest.mark.parametrize("command, output", [("split", "out"), ("archive", "a.fsieve")])
def test_no_progress_off_a_terminal(cli_env, inputs, tmp_path, command, output):
    status, seen, _ = run_watched(cli_env, [command, "-", tmp_path / output], terminal=False,
                                  stdin_data=(inputs / "small.pcap").read_bytes(), hold=1.0)
    assert status == 0
    assert account(seen.decode())[0] == 12


@pytest.mark.parametrize("command, output", [("split", "out"), ("archive", "a.fsieve")])
def test_no_progress_when_quiet(cli_env, inputs, tmp_path, command, output):
    status, seen, stdout = run_watched(cli_env, [command, "-q", "-", tmp_path / output], terminal=True,
                                       stdin_data=(inputs / "small.pcap").read_bytes(), hold=1.0)
    assert (status, seen, stdout) == (0, b"", b"")
    assert snapshot(tmp_path / output)
