"""Input that changes while flowsieve reads it. A capture or an archive that
shrinks gives a clear error, never a crash (the missing pages of the mapping
would otherwise kill the process with SIGBUS); a removed capture is read to
its end; standard input closed early ends the split where it broke. Each case
runs in a fresh interpreter (without faulthandler, which would take SIGBUS
first)."""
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


REMOVE = r"""
import sys, flowsieve
flowsieve.split(sys.argv[1], sys.argv[2], buffer_bytes=0)
print("ok")
"""


def test_split_of_a_capture_removed_while_read(tmp_path, run_python, read_dir):
    # Removing a file takes nothing from a mapping of it: the split completes,
    # byte for byte as without the removal.
    capture = tmp_path / "t.pcap"
    capture.write_bytes(MANY)
    reference = tmp_path / "reference"
    flowsieve.split(str(capture), str(reference))
    out = tmp_path / "out"
    out.mkdir()
    fifo = out / ".t_17_10_0_0_1_10_0_0_2_1_2.pcap.tmp"
    os.mkfifo(fifo)

    received = []

    def remove_then_drain():
        with open(fifo, "rb") as f:
            os.remove(capture)
            received.append(f.read())
    thread = threading.Thread(target=remove_then_drain, daemon=True)
    thread.start()
    done = run_python(REMOVE, capture, out, timeout=120)
    thread.join(timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
    # The FIFO was renamed to the final name; put what went through it there.
    final = out / "t_17_10_0_0_1_10_0_0_2_1_2.pcap"
    final.unlink()
    final.write_bytes(received[0])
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
