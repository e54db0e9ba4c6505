"""A capture or an archive that shrinks while flowsieve reads it gives a clear
error, never a crash: the missing pages of the mapping would otherwise kill
the process with SIGBUS. Each case runs in a fresh interpreter (without
faulthandler, which would take the signal first)."""
import os
import threading

import flowsieve

import pcapgen as g

# 20,000 packets of one session: far more than the reading thread may queue
# ahead of the writer, so the file is still being read when it shrinks.
MANY = g.pcap_file([(1, i, g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2, b"x" * 200))))
                    for i in range(20000)])

SPLIT = r"""
import sys, flowsieve
try:
    flowsieve.split(sys.argv[1], sys.argv[2], buffer_bytes=0)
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


def shrink_when_opened(fifo, capture, size=4096):
    """Waits until the writer opens the FIFO standing at its output file,
    shrinks the capture, then drains the FIFO until the writer is done."""
    def work():
        with open(fifo, "rb") as f:  # returns once the writer has opened it
            os.truncate(capture, size)
            while f.read(1 << 16):
                pass
    thread = threading.Thread(target=work, daemon=True)
    thread.start()
    return thread


def test_split_of_a_capture_that_shrinks(tmp_path, run_python):
    capture = tmp_path / "t.pcap"
    capture.write_bytes(MANY)
    out = tmp_path / "out"
    out.mkdir()
    fifo = out / ".t_17_10_0_0_1_10_0_0_2_1_2.pcap.tmp"
    os.mkfifo(fifo)
    drain = shrink_when_opened(fifo, capture)
    done = run_python(SPLIT, capture, out, timeout=120)
    drain.join(timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "RuntimeError: Input file was truncated while it was read"
    assert not [n for n in os.listdir(out) if not n.startswith(".")]  # no final file


def test_archive_of_a_capture_that_shrinks(tmp_path, run_python):
    capture = tmp_path / "t.pcap"
    capture.write_bytes(MANY)
    fifo = tmp_path / "a.fsieve.tmp"
    os.mkfifo(fifo)
    drain = shrink_when_opened(fifo, capture)
    done = run_python(BUILD, capture, tmp_path / "a.fsieve", timeout=120)
    drain.join(timeout=60)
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
