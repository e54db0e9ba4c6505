#!/usr/bin/env python3
"""Captures as analysts have them: streamed, compressed, in pieces.

    python3 bench/inputs.py [--reps 3] [--only NAME,...] [--memory]

Runs the command-line tool on the suite's 1 GB capture (run.py's "a") in
the ways below, side by side in one run (each pair alternates, a fresh
output each time), and prints each run's median next to its baseline's:

  stdin      `cat capture | flowsieve archive|split - OUT` against the same
             by path; and the pipe alone: `cat capture | read_alone`, the
             engine's own stream reader with nothing to do (bench/read_alone.cc)
  zstd/gzip/lz4
             the archive of capture.pcap.zst (.gz, .lz4) against decompressing
             it to /dev/null with the fastest tool there is (igzip, pigz or
             gzip for gzip)
  pieces     the archive of the capture as 100 pieces (editcap -c) against
             the archive of the whole
  interleaved
             the archive of 4 captures of 250 MB given together against the
             archive of their merge (mergecap)

With --memory it also measures the peak anonymous memory of a streamed
archive and split of 1 GB and of 8 GB (the capture, then its records seven
times more: the same sessions), which must lie within 10 % of each other.
The derived files go to bench/data/inputs/ and are kept for the next run.
"""
import argparse
import os
import shutil
import subprocess
import sys
import sysconfig
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import DATA, bench_tool, ensure_capture, measure_child, median, print_table, remove  # noqa: E402

COMMAND = os.path.join(sysconfig.get_path("scripts"), "flowsieve")
WORK = os.path.join(DATA, "inputs")
OUT = os.path.join(WORK, "out")


def shell(command):
    return ["bash", "-c", "set -o pipefail; " + command]


def fastest(*tools):
    for t in tools:
        if shutil.which(t):
            return t
    sys.exit(f"none of {', '.join(tools)} is installed")


def derived(capture):
    """The compressed copies, the pieces and the interleaved captures, made once."""
    os.makedirs(WORK, exist_ok=True)
    made = {}
    for name, make in [("zst", f"zstd -q -T0 -3 -c {capture}"), ("gz", f"pigz -6 -c {capture}"),
                       ("lz4", f"lz4 -q -c {capture}")]:
        path = os.path.join(WORK, "capture.pcap." + name)
        if not os.path.exists(path):
            subprocess.run(shell(f"{make} > {path}.part && mv {path}.part {path}"), check=True)
        made[name] = path
    pieces = os.path.join(WORK, "pcap-pieces")
    if not os.path.isdir(pieces):
        packets = int(subprocess.run(["capinfos", "-c", "-M", "-T", capture], capture_output=True,
                                     text=True, check=True).stdout.split()[-1])
        os.makedirs(pieces + ".part")
        # pcap pieces, as tcpdump -C and -G write them.
        subprocess.run(["editcap", "-F", "pcap", "-c", str(packets // 100 + 1), capture,
                        os.path.join(pieces + ".part", "piece.pcap")], check=True)
        os.rename(pieces + ".part", pieces)
    made["pieces"] = sorted(os.path.join(pieces, p) for p in os.listdir(pieces))
    quarters = []
    for seed in range(4):
        path, _, _ = ensure_capture(250_000_000, 25_000, 1000, seed=10 + seed)
        quarters.append(path)
    merged = os.path.join(WORK, "merged.pcap")
    if not os.path.exists(merged):
        subprocess.run(["mergecap", "-F", "pcap", "-w", merged + ".part", *quarters], check=True)
        os.rename(merged + ".part", merged)
    made["quarters"], made["merged"] = quarters, merged
    made["read_alone"] = bench_tool("read_alone")
    return made


def runs(capture, made):
    """(name, command, baseline command) of each comparison."""
    archive = f"{COMMAND} archive -q"
    split = f"{COMMAND} split -q"
    gunzip = fastest("igzip", "pigz", "gzip")
    return [
        ("archive by stdin", f"cat {capture} | {archive} - {OUT}", f"{archive} {capture} {OUT}"),
        ("pipe alone (stdin)", f"cat {capture} | {made['read_alone']} > /dev/null", f"{archive} {capture} {OUT}"),
        ("split by stdin", f"cat {capture} | {split} - {OUT}", f"{split} {capture} {OUT}"),
        ("archive of .pcap.zst", f"{archive} {made['zst']} {OUT}", f"zstd -dc {made['zst']} > /dev/null"),
        ("archive of .pcap.gz", f"{archive} {made['gz']} {OUT}", f"{gunzip} -dc {made['gz']} > /dev/null"),
        ("archive of .pcap.lz4", f"{archive} {made['lz4']} {OUT}", f"lz4 -dc {made['lz4']} > /dev/null"),
        ("archive of 100 pieces", f"{archive} {' '.join(made['pieces'])} -o {OUT}", f"{archive} {capture} {OUT}"),
        ("archive of 4 interleaved", f"{archive} {' '.join(made['quarters'])} -o {OUT}",
         f"{archive} {made['merged']} {OUT}"),
    ]


def timed(command):
    remove(OUT)
    subprocess.run(["sync"])
    t0 = time.perf_counter()
    subprocess.run(shell(command), check=True)
    return time.perf_counter() - t0


def compare(selected, reps):
    rows = []
    for name, command, baseline in selected:
        times = {"run": [], "base": []}
        for r in range(reps + 1):  # the first round warms the page cache
            for which in (["run", "base"] if r % 2 == 0 else ["base", "run"]):
                seconds = timed(command if which == "run" else baseline)
                if r > 0:
                    times[which].append(seconds)
        run, base = median(times["run"]), median(times["base"])
        rows.append([name, f"{run:.3f} s", f"{base:.3f} s", f"{run / base:.2f}"])
        print(f"{name}: {run:.3f} s against {base:.3f} s", flush=True)
    remove(OUT)
    if not rows:
        return
    print_table([("run", 26, "s"), ("median", 10, "s"), ("baseline", 10, "s"), ("x base", 6, "s")], rows)
    print("baselines: the same by path; decompression to /dev/null; the whole capture; their merge")


def recache(paths):
    """Reads each file into the page cache afresh. The cache keeps a file's
    pages as they were made: in small pieces after a writer's many small
    writes (editcap's), in large ones after read-ahead. Mapping the first
    costs several times the kernel time of the second, so every input, and
    every baseline's, is left as a read leaves it."""
    subprocess.run(["sync"], check=True)
    for path in paths:
        with open(path, "rb") as f:
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
            while f.read(1 << 20):
                pass


def memory(capture):
    """Peak anonymous memory of streamed runs of 1 GB and of 8 GB."""
    rows = []
    eight = f"cat {capture}; for i in 1 2 3 4 5 6 7; do tail -c +25 {capture}; done"
    for job in ["archive", "split"]:
        peaks = []
        for stream in [f"cat {capture}", eight]:
            remove(OUT)
            with subprocess.Popen(shell(stream), stdout=subprocess.PIPE) as feeder:
                m = measure_child([COMMAND, job, "-q", "-", OUT], stdin=feeder.stdout)
                feeder.stdout.close()
            peaks.append(m["peak_anon_kb"] / 1024)
        rows.append([job, f"{peaks[0]:.1f} MB", f"{peaks[1]:.1f} MB", f"{peaks[1] / peaks[0]:.2f}"])
    remove(OUT)
    print_table([("streamed", 10, "s"), ("1 GB", 10, "s"), ("8 GB", 10, "s"), ("8 GB / 1 GB", 11, "s")], rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--only", help="comma-separated names of runs (their first words after 'archive of')")
    parser.add_argument("--memory", action="store_true")
    args = parser.parse_args()
    capture, _, _ = ensure_capture(1 << 30, 100_000, 4000)
    made = derived(capture)
    recache([capture, made["zst"], made["gz"], made["lz4"], *made["pieces"], *made["quarters"], made["merged"]])
    selected = runs(capture, made)
    if args.only:
        words = args.only.split(",")
        selected = [r for r in selected if any(w in r[0] for w in words)]
    compare(selected, args.reps)
    if args.memory:
        memory(capture)


if __name__ == "__main__":
    main()
