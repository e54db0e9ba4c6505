#!/usr/bin/env python3
"""What the command-line tool's progress line costs.

    python3 bench/run_cli.py [--size 1G] [--reps 5] [--keep]

Times `flowsieve split CAPTURE DIR` on the benchmark capture (see
run.py) three ways, side by side in one run, each repetition in a fresh
output directory:

  progress     standard error on a pseudo-terminal: the progress line is
               redrawn five times a second (and read by this script)
  plain        standard error on a pipe: no progress line, the account only
  quiet        --quiet: nothing at all

and reports the medians and their ratios. The progress line must cost no
measurable time: `progress / quiet` should be 1.00 within the noise.
"""
import argparse
import os
import pty
import subprocess
import sys
import sysconfig
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import (DATA, add_capture_arguments, ensure_capture, machine, median, prefault_bytes, print_table,  # noqa: E402
                    remove, remove_capture, settle)

COMMAND = os.path.join(sysconfig.get_path("scripts"), "flowsieve")


def run(mode, capture, out):
    """Wall seconds of one split in the given mode, and what it wrote to stderr."""
    argv = [COMMAND, "split", capture, out] + (["--quiet"] if mode == "quiet" else [])
    seen = bytearray()
    if mode == "progress":
        master, slave = pty.openpty()

        def drain():
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                seen.extend(chunk)

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        t0 = time.perf_counter()
        subprocess.run(argv, stderr=slave, check=True)
        seconds = time.perf_counter() - t0
        os.close(slave)
        reader.join(timeout=5)
        os.close(master)
    else:
        t0 = time.perf_counter()
        done = subprocess.run(argv, stderr=subprocess.PIPE, check=True)
        seconds = time.perf_counter() - t0
        seen.extend(done.stderr)
    return seconds, bytes(seen)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_capture_arguments(ap)
    args = ap.parse_args(argv)
    if not os.path.exists(COMMAND):
        sys.exit(f"{COMMAND} is missing: install flowsieve first (pip install .)")

    out = os.path.join(DATA, "cli-out")
    remove(out)
    capture, meta, generated = ensure_capture(args.size, args.sessions, args.concurrent, "pcap",
                                              "imix", args.seed, need=3 * args.size)
    touch = prefault_bytes(os.path.getsize(capture), args.no_prefault)
    modes = ("progress", "plain", "quiet")
    times = {m: [] for m in modes}
    redraws = []
    try:
        for rep in range(args.reps + 1):  # the first round warms up
            for mode in modes:
                settle(touch, capture)
                seconds, stderr = run(mode, capture, out)
                remove(out)
                if rep:
                    times[mode].append(seconds)
                if mode == "progress" and rep:
                    redraws.append(stderr.count(b"\r") - 1)
            if rep:
                print(f"rep {rep}/{args.reps}: " +
                      ", ".join(f"{m} {times[m][-1]:.2f} s" for m in modes), flush=True)
    finally:
        remove(out)
        if generated and not args.keep:
            remove_capture(capture)

    quiet = median(times["quiet"])
    print()
    print(f"flowsieve split (command line), {machine()}")
    print(f"capture: {os.path.getsize(capture) / 1e6:,.0f} MB, {meta['packets']:,} packets; "
          f"{args.reps} repetitions, median shown; the progress line was drawn "
          f"{median(redraws):.0f} times per run")
    print()
    print_table([("run", 9, ""), ("median s", 9, ".3f"), ("min s", 8, ".3f"),
                 ("max s", 8, ".3f"), ("x quiet", 8, ".3f")],
                [[m, median(times[m]), min(times[m]), max(times[m]), median(times[m]) / quiet]
                 for m in modes])


if __name__ == "__main__":
    main()
