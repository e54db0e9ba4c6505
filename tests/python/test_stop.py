"""A stop that works: Ctrl-C ends a running split or build in Python with
KeyboardInterrupt, and SIGINT or SIGTERM end the command's, promptly,
whether the run is busy or waits for its input, leaving what a failure
leaves: no final file of the run."""
import os
import signal
import subprocess
import sys
import time

import pytest

TOOLS = os.path.join(os.path.dirname(__file__), "..", "..", "tools")

# A capture that never ends ("busy"), or that stops coming after a few
# packets while its pipe stays open ("stalled").
WRITER = r"""
import os, sys, time
sys.path.insert(0, sys.argv[1])
import pcapgen as g
frames = [g.ether(g.ipv4(f"10.0.0.{s + 1}", "10.9.9.9", 6, g.tcp(1000 + s, 80, bytes(600)))) for s in range(50)]
os.write(1, g.pcap_file([]))
block = b"".join(g.pcap_file([(1_700_000_000, i, frames[i % 50])])[24:] for i in range(2000))
if sys.argv[2] == "stalled":
    os.write(1, block)
    time.sleep(600)
while True:
    os.write(1, block)
"""

# Seconds a run may take to end after the signal: far more than it needs,
# so that a loaded machine does not fail the test.
PROMPT = 3.0


def start_writer(kind):
    return subprocess.Popen([sys.executable, "-c", WRITER, TOOLS, kind], stdout=subprocess.PIPE)


def stop_after_start(proc, sig, out, settle=1.0):
    """Waits until the run has its output under way, signals it, and returns
    the seconds it took to end."""
    deadline = time.monotonic() + 60
    while not os.path.exists(out) and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(settle)
    assert proc.poll() is None, proc.communicate()
    sent = time.monotonic()
    proc.send_signal(sig)
    proc.wait(timeout=60)
    return time.monotonic() - sent


def final_files(path):
    if os.path.isdir(path):
        return [n for n in os.listdir(path) if not n.startswith(".")]
    return [path] if os.path.exists(path) else []


# The filter keeps no packet: the run stays busy reading, without filling the disk.
NO_PACKET = "192.0.2.99"

MODULE_RUN = r"""
import sys, flowsieve
function, out = sys.argv[1:]
if function == "read_flows":
    flowsieve.read_flows("-", ip_filters=["192.0.2.99"])
else:
    getattr(flowsieve, function)("-", out, ip_filters=["192.0.2.99"])
"""


@pytest.mark.parametrize("kind", ["busy", "stalled"])
@pytest.mark.parametrize("function", ["split", "create_archive", "read_flows"])
def test_ctrl_c_stops_the_module(function, kind, tmp_path):
    writer = start_writer(kind)
    out = tmp_path / ("out" if function == "split" else "a.fsieve")
    proc = subprocess.Popen([sys.executable, "-c", MODULE_RUN, function, str(out)], stdin=writer.stdout,
                            stderr=subprocess.PIPE, text=True)
    writer.stdout.close()
    try:
        # read_flows writes its archive under /tmp; there is nothing to wait for here.
        watched = out if function == "split" else tmp_path
        took = stop_after_start(proc, signal.SIGINT, watched)
        stderr = proc.stderr.read()
    finally:
        writer.kill()
        proc.kill()
        proc.wait()
        # read_flows leaves, as a failure does, its temporary file under /tmp,
        # named by the process's id: this test's to remove, before another
        # process of that id plants one there.
        under_tmp = f"/tmp/flowsieve_py_{proc.pid}.fsieve"
        left_under_tmp = [p for p in (under_tmp, under_tmp + ".tmp") if os.path.lexists(p)]
        for p in left_under_tmp:
            os.unlink(p)
    assert took < PROMPT
    assert stderr.strip().splitlines()[-1] == "KeyboardInterrupt"
    assert final_files(out) == []
    if function == "read_flows":
        assert under_tmp not in left_under_tmp


@pytest.mark.parametrize("kind", ["busy", "stalled"])
@pytest.mark.parametrize("sig, status, name", [(signal.SIGINT, 130, "SIGINT"), (signal.SIGTERM, 143, "SIGTERM")])
@pytest.mark.parametrize("command", ["split", "archive"])
def test_signals_stop_the_command(command, sig, status, name, kind, tmp_path, cli_env):
    writer = start_writer(kind)
    out = tmp_path / ("out" if command == "split" else "a.fsieve")
    proc = subprocess.Popen(["flowsieve", command, "-q", "--ip", NO_PACKET, "-", str(out)], stdin=writer.stdout,
                            stderr=subprocess.PIPE, text=True, env=cli_env)
    writer.stdout.close()
    try:
        took = stop_after_start(proc, sig, out if command == "split" else str(out) + ".tmp")
        stderr = proc.stderr.read()
    finally:
        writer.kill()
        proc.kill()
    assert took < PROMPT
    assert proc.returncode == status
    if command == "split":
        assert stderr == (f"flowsieve: stopped by {name}; the files of the run stay in {out} "
                          "under temporary names (.NAME.tmp)\n")
    else:
        assert stderr == (f"flowsieve: stopped by {name}; no archive was written; its temporary "
                          f"file {out}.tmp stays\n")
        assert os.path.exists(str(out) + ".tmp")
    assert final_files(out) == []
