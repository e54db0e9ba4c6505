"""Standard input and pipes are read in chunks as the packets are needed, not
whole: the outputs are those of the same capture read from a path, byte for
byte, a capture cut short fails the same way, a stream that is no capture
fails after its first bytes, and memory does not grow with the stream."""
import functools
import os
import shutil
import subprocess
import sys
import threading

import pytest

import pcapgen as g
from child_limits import LIMIT_DATA

RUN = r"""
import sys, flowsieve
job, source, out, strategy, output_type = sys.argv[1:]
if job == "split":
    flowsieve.split(source, out, strategy, output_type=output_type)
else:
    flowsieve.create_archive(source, out, strategy)
"""


@functools.cache
def frames_of_every_size():
    """Packets of 40 sessions with sizes around the chunk boundaries, and one
    record longer than any chunk's headroom (300 KiB)."""
    packets = [(s, u, f) for s, u, f in g.interleaved_sessions(40, 60, sizes=(0, 40, 600, 1400, 8000))]
    # A jumbo of segmentation offload, whose IP length field says 0.
    jumbo = g.ether(g.ipv4("10.0.0.1", "192.0.2.1", 6, g.tcp(1024, 80, bytes(300 << 10)),
                           total_length=0))
    packets.insert(len(packets) // 2, (1_600_000_001, 5, jumbo))
    return packets


def capture(fmt, packets):
    if fmt == "pcapng":
        return g.pcapng_file([(s * 10**6 + u, f) for s, u, f in packets])
    if fmt == "pcap-be-ns":
        return g.pcap_file([(s, u * 1000, f) for s, u, f in packets], big_endian=True, nanos=True,
                           snaplen=1 << 20)
    return g.pcap_file(packets, snaplen=1 << 20)


def run(job, source, out, strategy="session", output_type="pcap", stdin=None, input=None, cwd=None):
    done = subprocess.run([sys.executable, "-c", RUN, job, source, str(out), strategy, output_type],
                          stdin=stdin, input=input, capture_output=True, timeout=300, cwd=cwd)
    return done.returncode, done.stderr.decode()


def feed_fifo(path, data):
    """Writes data into the FIFO at path on a thread of its own."""
    def write():
        with open(path, "wb") as f:
            f.write(data)
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    return writer


def outputs(path, stem):
    """An output directory's files (the stem of their names taken off), or an archive's bytes."""
    if os.path.isdir(path):
        return {name.removeprefix(stem): open(os.path.join(path, name), "rb").read()
                for name in sorted(os.listdir(path))}
    return open(path, "rb").read()


JOBS = [("split", "session", "pcap"), ("split", "host", "l7"), ("split", "nosplit", "pcap"),
        ("archive", "session", "")]


@pytest.mark.parametrize("fmt", ["pcap", "pcap-be-ns", "pcapng"])
@pytest.mark.parametrize("job,strategy,output_type", JOBS)
def test_streamed_outputs_are_those_of_the_file(fmt, job, strategy, output_type, tmp_path):
    data = capture(fmt, frames_of_every_size())
    assert len(data) > 2 << 20
    path = tmp_path / "trace.pcap"
    path.write_bytes(data)
    kind = {"output_type": output_type or "pcap"}
    assert run(job, str(path), tmp_path / "direct", strategy, **kind) == (0, "")
    expected = outputs(tmp_path / "direct", "trace")

    assert run(job, "-", tmp_path / "piped", strategy, input=data, **kind) == (0, "")
    assert outputs(tmp_path / "piped", "-") == expected

    fifo = tmp_path / "fifo" / "trace.pcap"
    fifo.parent.mkdir()
    os.mkfifo(fifo)
    writer = feed_fifo(fifo, data)
    assert run(job, str(fifo), tmp_path / "fifo-out", strategy, **kind) == (0, "")
    writer.join()
    assert outputs(tmp_path / "fifo-out", "trace") == expected


@functools.cache
def cut_cases():
    packets = frames_of_every_size()
    pcap = capture("pcap", packets)
    pcapng = capture("pcapng", packets)
    return {
        "pcap cut in a record's data": pcap[:len(pcap) // 2 + 7],
        "pcap cut in a record header": pcap[:24 + 16 + 54 + 5],
        "pcap cut in the jumbo record": pcap[:pcap.index(bytes(1000)) + 100_000],
        "pcapng cut in a block": pcapng[:len(pcapng) // 2 + 3],
        "a global header cut short": pcap[:20],
    }


@pytest.mark.parametrize("case", list(cut_cases()))
@pytest.mark.parametrize("job", ["split", "archive"])
def test_a_cut_stream_fails_as_the_cut_file_does(case, job, tmp_path):
    data = cut_cases()[case]
    path = tmp_path / "trace.pcap"
    path.write_bytes(data)
    from_file = run(job, str(path), tmp_path / "direct")
    from_pipe = run(job, "-", tmp_path / "piped", input=data)
    assert from_pipe[0] == from_file[0]
    assert from_pipe[1].strip().splitlines()[-1:] == from_file[1].strip().splitlines()[-1:]
    if from_file[0] == 0:
        assert outputs(tmp_path / "piped", "-") == outputs(tmp_path / "direct", "trace")


ENDLESS_WRITER = r"""
import os, sys
chunk = bytes(65536) if sys.argv[1] == "zeros" else os.urandom(65536)
written = 0
try:
    while True:
        written += os.write(1, chunk)
except BrokenPipeError:
    pass
print(written, file=sys.stderr)
"""


@pytest.mark.parametrize("bytes_kind", ["zeros", "random"])
@pytest.mark.parametrize("job", ["split", "archive"])
def test_an_endless_stream_that_is_no_capture_fails_at_once(bytes_kind, job, tmp_path):
    writer = subprocess.Popen([sys.executable, "-c", ENDLESS_WRITER, bytes_kind],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    returncode, stderr = run(job, "-", tmp_path / "out", stdin=writer.stdout)
    writer.stdout.close()
    written = int(writer.communicate(timeout=60)[1])
    assert returncode == 1
    assert stderr.strip().splitlines()[-1] == \
        "RuntimeError: Unsupported file format (unknown magic number)"
    # Only its first bytes were read: the writer filled the pipe and no more.
    assert written <= 2 << 20
    assert not (tmp_path / "out").exists()


def test_dev_zero_as_a_path_fails_at_once(tmp_path):
    returncode, stderr = run("split", "/dev/zero", tmp_path / "out")
    assert returncode == 1
    assert stderr.strip().splitlines()[-1] == \
        "RuntimeError: Unsupported file format (unknown magic number)"


BOUNDED_STREAM = LIMIT_DATA + r"""
import sys
import flowsieve
job, out, extra = sys.argv[1:]
limit_data(extra)
if job == "split":
    flowsieve.split("-", out, "session")
else:
    flowsieve.create_archive("-", out)
print("done")
"""

STREAM_WRITER = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
import pcapgen as g
frames = [g.ether(g.ipv4(f"10.0.0.{s + 1}", "10.9.9.9", 6, g.tcp(1000 + s, 80, bytes(1400))))
          for s in range(20)]
os.write(1, g.pcap_file([]))
block = b"".join(g.pcap_file([(1_700_000_000, i, frames[i % 20])])[24:] for i in range(4000))
for _ in range(int(sys.argv[2])):
    view = memoryview(block)
    while view:
        view = view[os.write(1, view):]
"""


@pytest.mark.address_space_limit
@pytest.mark.parametrize("job", ["split", "archive"])
def test_a_stream_far_larger_than_the_memory_allowed(job, tmp_path):
    # 300 MB of stream under a limit of 64 MiB beyond what the interpreter has.
    tools = os.path.join(os.path.dirname(__file__), "..", "..", "tools")
    writer = subprocess.Popen([sys.executable, "-c", STREAM_WRITER, tools, "50"],
                              stdout=subprocess.PIPE)
    done = subprocess.run([sys.executable, "-c", BOUNDED_STREAM, job, str(tmp_path / "out"),
                           str(64 << 20)], stdin=writer.stdout, capture_output=True, text=True,
                          timeout=600)
    writer.stdout.close()
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["done"]
    assert writer.wait(timeout=60) == 0
    if job == "split":
        sizes = [p.stat().st_size for p in (tmp_path / "out").iterdir()]
        assert len(sizes) == 20 and sum(sizes) == 20 * 24 + 50 * 4000 * (16 + 1454)
    # 300 MB that pytest would keep.
    if job == "split":
        shutil.rmtree(tmp_path / "out")
    else:
        (tmp_path / "out").unlink()
