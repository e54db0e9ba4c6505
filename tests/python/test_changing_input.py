"""Input that changes while flowsieve reads it. A capture or an archive that
shrinks gives a clear error, never a crash (the missing pages of the mapping
would otherwise kill the process with SIGBUS); a removed capture is read to
its end; standard input closed early ends the split where it broke. Each case
runs in a fresh interpreter (without faulthandler, which would take SIGBUS
first), stopped while it runs for the change to be made."""
import os
import signal
import subprocess
import sys
import time

import flowsieve

import pcapgen as g

# 20,000 packets of one session: far more than the reading thread may queue
# ahead of the writer, so the file is still being read when it shrinks.
MANY = g.pcap_file([(1, i, g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2, b"x" * 200))))
                    for i in range(20000)])

SPLIT = r"""
import sys, flowsieve
try:
    flowsieve.split(sys.argv[1], sys.argv[2], max_sessions=1)
    print("ok")
except RuntimeError as e:
    print("RuntimeError:", e)
"""

BUILD = r"""
import sys, flowsieve
try:
    flowsieve.create_archive(sys.argv[1], sys.argv[2])
    print("ok")
except RuntimeError as e:
    print("RuntimeError:", e)
"""

# Two sessions taking turns: with one file open at a time, every packet
# closes one file and opens the other, so a split takes long enough to be
# caught in the middle.
TWO_SESSIONS = g.pcap_file([(1, i, g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 17,
                                                  g.udp(1 + i % 2, 2, b"x" * 200))))
                            for i in range(20000)])


def run_stopped_once(code, args, appears, action, timeout=120):
    """Runs code in a fresh interpreter, stops it as soon as the file
    `appears` exists, runs action() and lets it go on; returns its outcome."""
    proc = subprocess.Popen([sys.executable, "-c", code, *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < deadline:
        if os.path.exists(appears):
            proc.send_signal(signal.SIGSTOP)
            action()
            proc.send_signal(signal.SIGCONT)
            break
    out, err = proc.communicate(timeout=timeout)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def test_split_of_a_capture_that_shrinks(tmp_path):
    capture = tmp_path / "t.pcap"
    capture.write_bytes(TWO_SESSIONS)
    out = tmp_path / "out"
    done = run_stopped_once(SPLIT, [capture, out], out / ".t_17_10_0_0_1_10_0_0_2_1_2.pcap.tmp",
                            lambda: os.truncate(capture, 4096))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "RuntimeError: Input file was truncated while it was read"
    assert not [n for n in os.listdir(out) if not n.startswith(".")]  # no final file


def test_archive_of_a_capture_that_shrinks(tmp_path):
    # The temporary archive is made before the first packet is read.
    capture = tmp_path / "t.pcap"
    capture.write_bytes(MANY)
    done = run_stopped_once(BUILD, [capture, tmp_path / "a.fsieve"], tmp_path / "a.fsieve.tmp",
                            lambda: os.truncate(capture, 4096))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "RuntimeError: Input file was truncated while it was read"
    assert not (tmp_path / "a.fsieve").exists()


READ_SHRUNKEN = r"""
import os, sys, flowsieve
archive = flowsieve.Archive.open(sys.argv[1])
flow = archive.flows()[0]
assert len(flow.packets()) == 20000
os.truncate(sys.argv[1], 4096)
for call in (flow.packets, lambda: flowsieve.pipe_archive(sys.argv[1])):
    try:
        call()
        print("ok")
    except (RuntimeError, OSError) as e:
        print(type(e).__name__ + ":", e)
print(archive.find_by_port(1))
"""


def test_reading_an_archive_that_shrinks(tmp_path, run_python):
    capture = tmp_path / "t.pcap"
    capture.write_bytes(MANY)
    archive = tmp_path / "a.fsieve"
    flowsieve.create_archive(str(capture), str(archive))
    done = run_python(READ_SHRUNKEN, archive)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "RuntimeError: Archive file was truncated while it was read",
        # A fresh open sees the shrunken file and refuses it.
        "OSError: Invalid archive footer",
        "[Flow(id=1, UDP 10.0.0.1:1 -> 10.0.0.2:2, 20000 pkts, 4840000 bytes)]",
    ]


def test_split_of_a_capture_removed_while_read(tmp_path, read_dir):
    # Removing a file takes nothing from a mapping of it: the split completes,
    # byte for byte as without the removal.
    capture = tmp_path / "t.pcap"
    capture.write_bytes(TWO_SESSIONS)
    reference = tmp_path / "reference"
    flowsieve.split(str(capture), str(reference))
    out = tmp_path / "out"
    done = run_stopped_once(SPLIT, [capture, out], out / ".t_17_10_0_0_1_10_0_0_2_1_2.pcap.tmp",
                            lambda: os.remove(capture))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
    assert not capture.exists()
    assert read_dir(out) == read_dir(reference)


STDIN = r"""
import sys, flowsieve
try:
    flowsieve.split("-", sys.argv[1])
    print("ok")
except RuntimeError as e:
    print("RuntimeError:", e)
"""


def test_standard_input_closed_early(tmp_path, run_python, read_dir):
    # The writer of the pipe stops in the middle of a record: the packets before
    # it are written to temporary files and the split says where the input broke.
    records = 100
    cut = 24 + 100 * (16 + 242) + 16 + 50
    out = tmp_path / "out"
    with open(tmp_path / "part", "wb") as f:
        f.write(MANY[:cut])
    with open(tmp_path / "part", "rb") as stdin:
        done = run_python(STDIN, out, stdin=stdin, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (
        f"RuntimeError: Invalid PCAP format: packet incl_len 242 exceeds remaining data at offset "
        f"{cut - 50}")
    files = read_dir(out)
    assert list(files) == [".-_17_10_0_0_1_10_0_0_2_1_2.pcap.tmp"]
    assert files[".-_17_10_0_0_1_10_0_0_2_1_2.pcap.tmp"] == MANY[:24 + records * (16 + 242)]
