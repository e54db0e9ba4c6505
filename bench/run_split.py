#!/usr/bin/env python3
"""Benchmark of flowsieve.split against copying the same bytes.

    python3 bench/run_split.py [--size 1G] [--reps 5] [--keep]

Generates (or reuses, with --keep) a classic pcap of IMIX-like traffic under
bench/data/, then measures side by side, in one run, with the capture in the
page cache and every output on the same disk under bench/data/:

  cat          cat capture > file
  split        flowsieve.split(capture, dir) with the defaults (session, pcap),
               in a fresh interpreter, into an empty directory
  cp -r        cp -r of the directory that split just wrote

Each repetition runs the three in this order; outputs are deleted between
runs, and before each run the capture is read into the page cache and fresh
memory is touched (untimed; see common.settle()). The median of the
repetitions is reported. See bench/README.md for the method and the columns.
"""
import argparse
import datetime
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import (DATA, MB, add_capture_arguments, ensure_capture, machine, median, prefault_bytes,  # noqa: E402
                    print_table, remove, remove_capture, run_child, run_python, settle,
                    tree_size)

# Timed in the split's own interpreter: the import stays out of the timing.
SPLIT = "flowsieve.split(sys.argv[1], sys.argv[2])"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_capture_arguments(ap)
    args = ap.parse_args(argv)

    cat_out = os.path.join(DATA, "cat-out.pcap")
    split_out = os.path.join(DATA, "split-out")
    cp_out = os.path.join(DATA, "cp-out")
    os.makedirs(DATA, exist_ok=True)
    for p in (cat_out, split_out, cp_out):
        remove(p)
    # Disk space: the capture, the cat copy, the split output and its copy.
    capture, meta, generated = ensure_capture(args.size, args.sessions, args.concurrent,
                                              "pcap", "imix", args.seed,
                                              need=int(args.size * 4.5))
    cap_bytes = os.path.getsize(capture)
    packets = meta["packets"]

    # The capture's own dirty pages must not be written back during a timed run.
    os.sync()
    touch = prefault_bytes(cap_bytes, args.no_prefault)

    results = {"cat": [], "split": [], "cp -r": []}
    out_files = out_bytes = None
    anon_before = None
    try:
        for rep in range(args.reps + 1):  # repetition 0 warms up and is not counted
            settle(touch, capture)
            with open(cat_out, "wb") as f:
                wall, maxrss, anon, _ = run_child(["cat", capture], stdout=f)
            cat = (wall, maxrss, anon)
            remove(cat_out)

            settle(touch, capture)
            info = run_python(SPLIT, [capture, split_out])
            split = (info["seconds"], info["hwm_kb"],
                     max(info["sampled_anon_kb"], info["anon_before_kb"]))
            anon_before = info["anon_before_kb"]

            if out_files is None:
                out_files, out_bytes = tree_size(split_out)
            # Without sync: the split's output stays dirty in the page cache,
            # as the capture's copy did for cat.
            settle(touch, capture, sync=False)
            wall, maxrss, anon, _ = run_child(["cp", "-r", split_out, cp_out])
            cp = (wall, maxrss, anon)

            for p in (split_out, cp_out):
                remove(p)
            tag = "warm-up" if rep == 0 else f"rep {rep}/{args.reps}"
            print(f"{tag}: cat {cat[0]:.2f} s, split {split[0]:.2f} s, cp -r {cp[0]:.2f} s",
                  flush=True)
            if rep:
                results["cat"].append(cat)
                results["split"].append(split)
                results["cp -r"].append(cp)
    finally:
        for p in (cat_out, split_out, cp_out):
            remove(p)
        if generated and not args.keep:
            remove_capture(capture)

    med = {k: median([r[0] for r in v]) for k, v in results.items()}
    print()
    print(f"flowsieve.split benchmark, {datetime.datetime.now():%Y-%m-%d %H:%M}, {machine()}")
    sess = f"{meta['sessions']:,} sessions, " if meta.get("sessions") else ""
    print(f"capture: {cap_bytes / MB:,.0f} MB classic pcap, {packets:,} packets, {sess}"
          f"at most {args.concurrent:,} concurrent, IMIX sizes, seed {args.seed}")
    print(f"split output: {out_files:,} files, {out_bytes / MB:,.0f} MB; "
          f"{args.reps} repetitions, median shown"
          + ("" if touch else "; no memory prefault"))
    print()
    columns = [("run", 7, ""), ("median s", 9, ".3f"), ("min s", 7, ".3f"),
               ("max s", 7, ".3f"), ("x cat", 7, ".2f"), ("x cp -r", 8, ".2f"),
               ("MB/s", 7, ".0f"), ("Mpkt/s", 7, ".2f"), ("peak RSS MB", 12, ".1f"),
               ("peak anon MB", 13, ".1f")]
    rows = []
    for k, runs in results.items():
        times = [r[0] for r in runs]
        m = med[k]
        nbytes = out_bytes if k == "cp -r" else cap_bytes
        rows.append([k, m, min(times), max(times), m / med["cat"], m / med["cp -r"],
                     nbytes / MB / m, None if k == "cp -r" else packets / m / 1e6,
                     max(r[1] for r in runs) / 1024, max(r[2] for r in runs) / 1024])
    print_table(columns, rows)
    print()
    print(f"split / cat = {med['split'] / med['cat']:.2f}, split / cp -r = "
          f"{med['split'] / med['cp -r']:.2f}; the split's interpreter held "
          f"{anon_before / 1024:.1f} MB anonymous memory before the call")
    return 0


if __name__ == "__main__":
    sys.exit(main())
