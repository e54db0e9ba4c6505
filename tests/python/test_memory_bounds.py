"""Memory stays bounded: by the writers' buffers for a large capture, and by a
fixed amount per group for a capture of many tiny groups.

Each run happens in a fresh interpreter under RLIMIT_DATA, which counts the
process's private writable memory (heap, anonymous mappings, thread stacks)
but not the read-only mapping of the capture, so it bounds exactly what the
run allocates."""
import struct
import subprocess
import sys

import flowsieve
import pytest

import pcapgen as g
from child_limits import LIMIT_DATA

pytestmark = pytest.mark.address_space_limit

# What the README promises beyond the writers' buffers.
SPLIT_BYTES_PER_GROUP = 500
ARCHIVE_BYTES_PER_FLOW = 800
# The producer thread's stack (8 MiB), the packet channel and small fixed costs.
FIXED_BYTES = 16 << 20

BOUNDED_RUN = LIMIT_DATA + r"""
import sys
import flowsieve
job, path, out, extra, max_sessions = sys.argv[1:]
limit_data(extra)
if job == "split":
    flowsieve.split(path, out, max_sessions=int(max_sessions))
else:
    flowsieve.create_archive(path, out)
print("done")
"""


def bulk_capture(sessions, packets):
    """`packets` full-size TCP packets spread over `sessions` sessions."""
    frames = [g.ether(g.ipv4(f"10.0.0.{s + 1}", "10.9.9.9", 6, g.tcp(1000 + s, 80, bytes(1400))))
              for s in range(sessions)]
    return g.pcap_file((1_700_000_000, i, frames[i % sessions]) for i in range(packets))


def tiny_groups_capture(groups):
    """One 60-byte UDP packet in each of `groups` sessions, each from its own address."""
    template = bytearray(g.ether(g.ipv4("10.0.0.0", "10.200.0.1", 17, g.udp(1000, 53))))
    source = 14 + 12  # the IPv4 source address within the frame
    record = struct.pack("<IIII", 1_700_000_000, 0, len(template), len(template))
    parts = [g.pcap_file([])]
    for i in range(groups):
        struct.pack_into("!I", template, source, (10 << 24) + i + 1)
        parts.append(record + template)
    return b"".join(parts)


@pytest.mark.parametrize("job", ["split", "archive"])
def test_large_capture_needs_only_the_buffers(job, write_capture, tmp_path, run_python):
    # 70 MB of capture in 20 sessions: the writers buffer 20 x 10,000 bytes.
    path = write_capture(bulk_capture(20, 50_000))
    done = run_python(BOUNDED_RUN, job, path, tmp_path / "out", FIXED_BYTES, 10000)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["done"]
    if job == "split":
        assert len(list((tmp_path / "out").iterdir())) == 20


def test_split_of_many_tiny_groups_stays_within_bytes_per_group(write_capture, tmp_path,
                                                               run_python):
    groups = 100_000
    path = write_capture(tiny_groups_capture(groups))
    # Few open writers, so that the groups themselves are what is measured.
    extra = FIXED_BYTES + groups * SPLIT_BYTES_PER_GROUP
    done = run_python(BOUNDED_RUN, "split", path, tmp_path / "out", extra, 100)
    assert done.returncode == 0, done.stderr
    assert sum(1 for _ in (tmp_path / "out").iterdir()) == groups


def test_archive_of_many_tiny_flows_stays_within_bytes_per_flow(write_capture, tmp_path,
                                                               run_python):
    flows = 300_000
    path = write_capture(tiny_groups_capture(flows))
    out = tmp_path / "tiny.fsieve"
    extra = FIXED_BYTES + flows * ARCHIVE_BYTES_PER_FLOW
    done = run_python(BOUNDED_RUN, "archive", path, out, extra, 0)
    assert done.returncode == 0, done.stderr
    assert len(flowsieve.Archive.open(str(out))) == flows


@pytest.mark.parametrize("job", ["split", "archive"])
def test_running_out_of_memory_is_reported_as_such(job, write_capture, tmp_path, run_python):
    # Limits from too little to start up to nearly enough, so that memory runs
    # out in different places: starting the threads, growing the group map on
    # the reading thread, the writers and their buffers, the flow bookkeeping.
    # Wherever it does, the run says so (never as a panic of a thread) and
    # leaves no output behind.
    path = write_capture(tiny_groups_capture(100_000))
    known = ("Out of memory", "Failed to start producer thread")
    for mib in range(4, 64, 6):
        out = tmp_path / f"out{mib}"
        done = run_python(BOUNDED_RUN, job, path, out, mib << 20, 100)
        if done.returncode == 0:
            continue
        last = done.stderr.strip().splitlines()[-1]
        assert last.startswith("RuntimeError: ") and last[14:].startswith(known), (mib, last)
        if job == "split":
            left = [p.name for p in out.iterdir()] if out.exists() else []
            assert [name for name in left if not name.startswith(".")] == [], mib
        else:
            assert not out.exists(), mib


PEAK_OF_CHILD = r"""
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def test_flows_prints_its_table_a_row_at_a_time(write_capture, tmp_path, cli_env):
    # The aligned table of 300k flows needs no more memory than their JSON
    # lines, which were never kept: beyond the opened archive, nothing grows
    # with the rows.
    archive = tmp_path / "many.fsieve"
    flowsieve.create_archive(write_capture(tiny_groups_capture(300_000)), str(archive))
    peaks = {}
    for form in ("table", "json"):
        extra = ["--json"] if form == "json" else []
        done = subprocess.run([sys.executable, "-c", PEAK_OF_CHILD, "flowsieve", "flows", str(archive), *extra],
                              env=cli_env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        peaks[form] = int(done.stdout)
    assert peaks["table"] < 1.25 * peaks["json"], peaks
