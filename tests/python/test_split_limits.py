"""Resource limits of the process: open files and huge buffer sizes, each in a fresh interpreter."""
import flowsieve
import pytest

import pcapgen as g

# 300 sessions that are all open at once: every session has a packet before any ends.
MANY_SESSIONS = g.interleaved_sessions(300, 3, sizes=(0, 30, 200))

OPEN_FILE_LIMIT = r"""
import os, resource, sys
import flowsieve
path, out, strategy, output_type, soft, hard = sys.argv[1:]
resource.setrlimit(resource.RLIMIT_NOFILE, (int(soft), int(hard)))
fds = len(os.listdir("/proc/self/fd"))
flowsieve.split(path, out, strategy, output_type=output_type)
print(len(os.listdir("/proc/self/fd")) - fds, *resource.getrlimit(resource.RLIMIT_NOFILE))
"""


@pytest.mark.parametrize("strategy,output_type", [("session", "pcap"), ("host", "l7")])
@pytest.mark.parametrize("soft,hard", [
    (64, 64),      # the limit cannot be raised: writers are closed to free descriptors
    (16, 16),
    (64, 4096),    # the soft limit can be raised
])
def test_more_groups_than_open_file_limit(strategy, output_type, soft, hard, write_capture,
                                          tmp_path, read_dir, run_python):
    path = write_capture(g.pcap_file(MANY_SESSIONS))
    reference = tmp_path / "reference"
    flowsieve.split(path, str(reference), strategy, output_type=output_type)
    expected = read_dir(reference)
    assert len(expected) >= 300

    out = tmp_path / "out"
    done = run_python(OPEN_FILE_LIMIT, path, out, strategy, output_type, soft, hard)
    assert done.returncode == 0, done.stderr
    leaked, soft_after, hard_after = map(int, done.stdout.split())
    assert leaked == 0
    assert hard_after == hard
    if hard > soft:
        assert soft < soft_after <= hard
    else:
        assert soft_after == soft
    assert read_dir(out) == expected


def test_open_file_limit_is_never_lowered(write_capture, tmp_path, run_python):
    path = write_capture(g.pcap_file(MANY_SESSIONS[:20]))
    done = run_python(OPEN_FILE_LIMIT.replace("flowsieve.split(path, out, strategy,",
                                              "flowsieve.split(path, out, strategy, max_sessions=1,"),
                      path, tmp_path / "out", "session", "pcap", 3000, 4000)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "3000", "4000"]


HUGE_BUFFER = r"""
import resource, sys
import flowsieve
path, out, max_sessions, buffer_bytes = sys.argv[1:]
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
flowsieve.split(path, out, max_sessions=int(max_sessions), buffer_bytes=int(buffer_bytes))
print("done")
"""

# Interleaved sessions, and one session of about 6 MB.
BULK = g.interleaved_sessions(20, 30) + [
    (1_700_000_000, i, g.ether(g.ipv4("10.7.7.7", "10.8.8.8", 6, g.tcp(7, 8, bytes([i % 256]) * 1400))))
    for i in range(4300)]


@pytest.mark.address_space_limit
@pytest.mark.parametrize("buffer_bytes", [2**63, 2**64 - 1])
@pytest.mark.parametrize("max_sessions", [10000, 1, 2**32 - 1])
def test_huge_buffer_size_is_bounded(buffer_bytes, max_sessions, write_capture, tmp_path,
                                     read_dir, run_python):
    path = write_capture(g.pcap_file(BULK))
    reference = tmp_path / "reference"
    flowsieve.split(path, str(reference))
    expected = read_dir(reference)
    assert len(expected) == 21

    out = tmp_path / "out"
    done = run_python(HUGE_BUFFER, path, out, max_sessions, buffer_bytes)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["done"]
    assert read_dir(out) == expected
