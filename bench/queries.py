#!/usr/bin/env python3
"""Latency of single queries on an opened archive (find_by_ip, find_by_port,
find_by_protocol, get_flow, flows()), timed with time.perf_counter_ns; the
suite (run.py, group queries) runs it on the archive of capture (c).

    python3 bench/queries.py ARCHIVE [--query-time 1]

See bench/README.md for what is asked and the columns.
"""
import argparse
import collections
import ipaddress
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import MB, median, print_table  # noqa: E402


def address_key(text):
    """The order of the archive's address index: IPv4 in IPv4-mapped form."""
    a = ipaddress.ip_address(text)
    if a.version == 4:
        a = ipaddress.IPv6Address(b"\0" * 10 + b"\xff\xff" + a.packed)
    return a.packed


def spread(items, n):
    """n items evenly spread over the sorted list items (all when fewer)."""
    if len(items) <= n:
        return list(items)
    return [items[i * (len(items) - 1) // (n - 1)] for i in range(n)]


def measure(fn, args, budget_s, min_calls, max_calls=200_000):
    """Times single calls fn(arg), cycling through args, for at least
    min_calls calls and budget_s seconds (at most max_calls). The result of a
    call is released outside the timed span. Returns (nanoseconds per call,
    result sizes of the first pass over args)."""
    pc = time.perf_counter_ns
    times = []
    sizes = []
    n = len(args)
    end = pc() + int(budget_s * 1e9)
    i = 0
    while i < max_calls and (i < min_calls or pc() < end):
        arg = args[i % n]
        t0 = pc()
        r = fn(arg)
        t1 = pc()
        times.append(t1 - t0)
        if i < n:
            sizes.append(len(r) if isinstance(r, list) else int(r is not None))
        del r
        i += 1
    return times, sizes


def percentile(sorted_values, q):
    """Nearest-rank percentile of an ascending list."""
    return sorted_values[max(0, math.ceil(q / 100 * len(sorted_values)) - 1)]


def timer_overhead():
    pc = time.perf_counter_ns
    d = []
    for _ in range(100_000):
        t0 = pc()
        t1 = pc()
        d.append(t1 - t0)
    return median(d)


def query_bench(path, title, budget_s):
    """Times the queries on the archive at path (printing their table under
    title). Returns (the table's rows, the mismatches found)."""
    import flowsieve

    opens = []
    for _ in range(5):
        t0 = time.perf_counter()
        archive = flowsieve.Archive.open(path)
        opens.append(time.perf_counter() - t0)
        if len(opens) < 5:
            del archive
    nflows = len(archive)

    # What to ask for: counted from the flow table (untimed).
    by_addr = collections.Counter()
    by_port = collections.Counter()
    for f in archive.flows():
        by_addr[f.src_addr] += 1
        if f.dst_addr != f.src_addr:
            by_addr[f.dst_addr] += 1
        by_port[f.src_port] += 1
        if f.dst_port != f.src_port:
            by_port[f.dst_port] += 1
    one_flow_addrs = sorted((a for a, c in by_addr.items() if c == 1), key=address_key)
    busy_addr = min(by_addr, key=lambda a: (-by_addr[a], address_key(a)))
    rare = min(by_port.values())
    rare_ports = sorted(p for p, c in by_port.items() if c == rare)
    busy_port = min(by_port, key=lambda p: (-by_port[p], p))
    ids = spread(list(range(1, nflows + 1)), 101)

    # The whole table as Flow objects: the cost of one object in bulk.
    flow_times, _ = measure(lambda _: archive.flows(), [None], budget_s, 5)

    cases = [
        # label, argument text, fn, args, expected result sizes or None
        ("len(archive) (call floor)", "", len, [archive], None),
        ("find_by_ip, one-flow addr",
         f"{min(len(one_flow_addrs), 101)} addrs spread over the key order",
         archive.find_by_ip, spread(one_flow_addrs, 101), 1),
        ("find_by_ip, busiest addr", busy_addr, archive.find_by_ip, [busy_addr],
         by_addr[busy_addr]),
        ("find_by_port, rarest port",
         f"{min(len(rare_ports), 101)} ports with {rare} flow{'s' * (rare > 1)}",
         archive.find_by_port, spread(rare_ports, 101), rare),
        ("find_by_port, busiest port", str(busy_port), archive.find_by_port, [busy_port],
         by_port[busy_port]),
        ('find_by_protocol("udp")', "", archive.find_by_protocol, ["udp"], None),
        ("get_flow(id)", f"101 ids spread over 1..{nflows:,}", archive.get_flow, ids, 1),
    ]
    overhead = timer_overhead()
    rows = []
    medians = {}
    mismatches = []
    for label, what, fn, args, expect in cases:
        min_calls = 3 * len(args) if len(args) > 1 else 20
        times, sizes = measure(fn, args, budget_s, min_calls)
        times.sort()
        lo, hi = min(sizes), max(sizes)
        if expect is not None and (lo, hi) != (expect, expect):
            mismatches.append(f"{label}: expected {expect} results, got {lo}..{hi}")
        m = medians[label] = median(times)
        results = None if fn is len else median(sizes)
        rows.append([label, what or None,
                     None if results is None else (f"{lo:,}" if lo == hi else f"{lo:,}-{hi:,}"),
                     len(times), m / 1e3, percentile(times, 99) / 1e3, times[-1] / 1e3,
                     m / results if results and results > 1 else None])
    ft = sorted(flow_times)
    rows.append(["flows() (whole table)", None, f"{nflows:,}", len(ft), median(ft) / 1e3,
                 percentile(ft, 99) / 1e3, ft[-1] / 1e3, median(ft) / nflows])

    print()
    print(f"queries on {title}: {os.path.relpath(path)}, {os.path.getsize(path) / MB:,.0f} MB, "
          f"{nflows:,} flows; Archive.open {median(opens) * 1e3:.1f} ms (median of 5)")
    print()
    columns = [("query", 26, ""), ("argument", 36, ""), ("results", 9, ""), ("calls", 7, ",d"),
               ("median us", 10, ".2f"), ("p99 us", 10, ".2f"), ("max us", 10, ".2f"),
               ("ns/result", 10, ".0f")]
    print_table(columns, rows)
    print()
    one = medians["get_flow(id)"] - medians["len(archive) (call floor)"]
    print(f"one Flow object: about {one:.0f} ns (get_flow minus the call floor), "
          f"{median(ft) / nflows:.0f} ns each in flows() of the whole table; "
          f"every figure includes {overhead:.0f} ns of timer overhead")
    for m in mismatches:
        print("MISMATCH:", m)
    return rows, mismatches


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("archive")
    ap.add_argument("--query-time", type=float, default=1.0,
                    help="seconds spent timing each query (default 1.0)")
    args = ap.parse_args(argv)
    _, mismatches = query_bench(args.archive, os.path.basename(args.archive), args.query_time)
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
