#!/usr/bin/env python3
"""Commands side by side against cat, for comparing two builds of the tool.

    python3 bench/compare.py [--size 4G --sessions 400000] [--reps 4] \\
        'old=/path/to/old/flowsieve archive {capture} {out}' \\
        'new=/path/to/new/flowsieve archive {capture} {out}'

Each NAME=COMMAND is run through the shell with {capture} and {out}
replaced (out is a path under bench/data/, removed before each run). Every
round runs `cat capture > out` and then each command in the given order,
each after the same preparation as the suite's runs (see common.settle()).
Prints per round, then per command the median wall time and the median of
its ratios to cat's run of the same round, with their quartiles. A command's
place in the round can move its time on a virtual machine, so it is worth
running a second time in the reverse order.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import (DATA, add_capture_arguments, ensure_capture, machine, median, prefault_bytes,  # noqa: E402
                    remove, remove_capture, settle)


def parse_command(text):
    name, sep, command = text.partition("=")
    if not sep or not name or not command:
        raise argparse.ArgumentTypeError(f"expected NAME=COMMAND, got {text!r}")
    return name, command


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    add_capture_arguments(ap)
    ap.add_argument("commands", nargs="+", type=parse_command, metavar="NAME=COMMAND")
    args = ap.parse_args(argv)

    out = os.path.join(DATA, "compare-out")
    commands = [("cat", "cat {capture} > {out}")] + args.commands
    capture, meta, generated = ensure_capture(args.size, args.sessions, args.concurrent, "pcap",
                                              "imix", args.seed, need=3 * args.size)
    size = os.path.getsize(capture)
    touch = prefault_bytes(size, args.no_prefault)
    times = {name: [] for name, _ in commands}
    try:
        for rep in range(args.reps + 1):  # the first round warms up
            for name, command in commands:
                remove(out)
                settle(touch, capture)
                start = time.perf_counter()
                subprocess.run(command.format(capture=capture, out=out), shell=True, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if rep:
                    times[name].append(time.perf_counter() - start)
            remove(out)
            if rep:
                print(f"round {rep}/{args.reps}: " +
                      "  ".join(f"{name} {times[name][-1]:.3f} s" for name, _ in commands),
                      flush=True)
    finally:
        remove(out)
        if generated and not args.keep:
            remove_capture(capture)

    print()
    print(f"side by side against cat, {machine()}")
    print(f"capture: {size / 1e6:,.0f} MB, {meta['packets']:,} packets; "
          f"{args.reps} rounds after a warm-up round")
    for name, _ in commands:
        ratios = [t / c for t, c in zip(times[name], times["cat"])]
        low, _, high = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
        print(f"{name:16s} median {median(times[name]):.3f} s   x cat {median(ratios):.3f} "
              f"(quartiles {low:.2f}-{high:.2f})")


if __name__ == "__main__":
    main()
