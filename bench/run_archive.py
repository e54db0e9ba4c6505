#!/usr/bin/env python3
"""Benchmark of flowsieve.create_archive and read_flows against copying the
capture, and of query latency on opened archives.

    python3 bench/run_archive.py [--size 1G] [--reps 5] [--keep] [--query-flows 1000000]

Part 1 generates (or reuses) the same classic pcap of IMIX-like traffic as
run_split.py under bench/data/, then measures side by side, in one run, with
the capture in the page cache and every output on the same disk:

  cat               cat capture > file
  create_archive    flowsieve.create_archive(capture, file), strategy session,
                    in a fresh interpreter
  read_flows        flowsieve.read_flows(capture) followed by .flows(), in a
                    fresh interpreter (its temporary archive goes to /tmp)

Each repetition runs the three in this order; outputs are deleted between
runs, and before each run the capture is read into the page cache and fresh
memory is touched (untimed; see common.settle()). The median is reported.

Part 2 opens archives once, in this process, and times single calls of the
queries (find_by_ip, find_by_port, find_by_protocol, get_flow) with
time.perf_counter_ns: the archive of the capture above (about 105k flows by
default), and one of about --query-flows short flows built from a capture of
small packets. See bench/README.md for the method and the columns.
"""
import argparse
import collections
import datetime
import ipaddress
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import (DATA, MB, add_capture_arguments, ensure_capture, machine, median, prefault_bytes,  # noqa: E402
                    print_table, remove, remove_capture, run_child, run_python, settle)

# Timed in fresh interpreters (common.run_python): the import stays out.
CREATE = "flowsieve.create_archive(sys.argv[1], sys.argv[2])"
# The flow count from the footer, which costs no memory worth mentioning.
CREATE_AFTER = """
with open(sys.argv[2], "rb") as f:
    f.seek(-128, 2)
    result["flows"] = int.from_bytes(f.read(128)[64:72], "little")
"""
READ = """
archive = flowsieve.read_flows(sys.argv[1])
marks["read_flows"] = time.perf_counter()
flows = archive.flows()
"""
READ_AFTER = """
result["flows"] = len(flows)
result["temp"] = "/tmp/flowsieve_py_%d.fsieve" % os.getpid()
"""

TIMED = ("cat", "create_archive", "read_flows+flows")

def read_flows_temp_cleanup(info):
    """The Archive of read_flows removes its temporary file when it is
    destroyed; make sure nothing is left should the child have died first."""
    path = info.get("temp")
    if path:
        for p in (path, path + ".tmp"):
            if os.path.lexists(p):
                os.remove(p)


def timed_runs(args, capture, touch, arch_out):
    """Part 1. Returns {run: [(seconds, peak RSS kB, peak anon kB, child info)]}."""
    cat_out = os.path.join(DATA, "cat-out.pcap")
    results = {k: [] for k in TIMED}
    try:
        for rep in range(args.reps + 1):  # repetition 0 warms up and is not counted
            settle(touch, capture)
            with open(cat_out, "wb") as f:
                wall, maxrss, anon, _ = run_child(["cat", capture], stdout=f)
            cat = (wall, maxrss, anon, {})
            remove(cat_out)

            remove(arch_out)
            settle(touch, capture)
            info = run_python(CREATE, [capture, arch_out], CREATE_AFTER)
            create = (info["seconds"], info["hwm_kb"],
                      max(info["sampled_anon_kb"], info["anon_after_kb"]), info)
            if rep < args.reps:  # the last one stays for the queries
                remove(arch_out)

            settle(touch, capture)
            info = run_python(READ, [capture], READ_AFTER)
            read_flows_temp_cleanup(info)
            read = (info["seconds"], info["hwm_kb"],
                    max(info["sampled_anon_kb"], info["anon_after_kb"]), info)

            tag = "warm-up" if rep == 0 else f"rep {rep}/{args.reps}"
            print(f"{tag}: cat {cat[0]:.2f} s, create_archive {create[0]:.2f} s, "
                  f"read_flows+flows {read[0]:.2f} s", flush=True)
            if rep:
                results["cat"].append(cat)
                results["create_archive"].append(create)
                results["read_flows+flows"].append(read)
    finally:
        remove(cat_out)
    return results


def report_timed(args, results, meta, cap_bytes, arch_bytes, touch):
    packets = meta["packets"]
    med = {k: median([r[0] for r in v]) for k, v in results.items()}
    print()
    print(f"flowsieve archive benchmark, {datetime.datetime.now():%Y-%m-%d %H:%M}, {machine()}")
    sess = f"{meta['sessions']:,} sessions, " if meta.get("sessions") else ""
    print(f"capture: {cap_bytes / MB:,.0f} MB classic pcap, {packets:,} packets, {sess}"
          f"at most {args.concurrent:,} concurrent, IMIX sizes, seed {args.seed}")
    print(f"{args.reps} repetitions, median shown" + ("" if touch else "; no memory prefault"))
    print()
    columns = [("run", 16, ""), ("median s", 9, ".3f"), ("min s", 7, ".3f"),
               ("max s", 7, ".3f"), ("x cat", 7, ".2f"), ("MB/s", 7, ".0f"),
               ("Mpkt/s", 7, ".2f"), ("peak RSS MB", 12, ".1f"), ("peak anon MB", 13, ".1f")]
    rows = []
    for k, runs in results.items():
        times = [r[0] for r in runs]
        m = med[k]
        rows.append([k, m, min(times), max(times), m / med["cat"], cap_bytes / MB / m,
                     packets / m / 1e6, max(r[1] for r in runs) / 1024,
                     max(r[2] for r in runs) / 1024])
    print_table(columns, rows)
    print()

    create = [r[3] for r in results["create_archive"]]
    read = [r[3] for r in results["read_flows+flows"]]
    flows = create[0]["flows"]
    before = median([i["anon_before_kb"] for i in create]) * 1024
    peak = max(r[2] for r in results["create_archive"]) * 1024
    growth = peak - before
    print(f"create_archive: {flows:,} flows, archive {arch_bytes / MB:,.0f} MB "
          f"({(arch_bytes / cap_bytes - 1) * 100:+.1f} % over the capture); anonymous "
          f"memory {before / MB:.1f} MB before the call, peak {peak / MB:.1f} MB: "
          f"growth {growth / MB:.1f} MB = {growth / flows:,.0f} bytes per flow "
          f"({growth / packets:.1f} per packet)")
    rf = median([i["read_flows"] for i in read])
    fl = median([i["seconds"] - i["read_flows"] for i in read])
    nflows = read[0]["flows"]
    print(f"read_flows+flows: read_flows {rf:.3f} s ({rf / med['cat']:.2f} x cat), "
          f"flows() {fl * 1e3:.1f} ms for {nflows:,} flows = {fl / nflows * 1e9:.0f} ns per "
          f"Flow; its temporary archive is written under /tmp (same disk)"
          + ("" if nflows == flows else f"; NOTE: create_archive gave {flows:,} flows"))
    print(f"create_archive / cat = {med['create_archive'] / med['cat']:.2f}, "
          f"read_flows+flows / cat = {med['read_flows+flows'] / med['cat']:.2f}")


# ------------------------------------------------------------- queries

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
    return mismatches


# ---------------------------------------------------------------- main

def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_capture_arguments(ap, keep_help="keep the generated captures in bench/data for later "
                                         "runs (without it a capture this run generated is "
                                         "deleted at the end)")
    ap.add_argument("--query-flows", type=int, default=1_000_000,
                    help="sessions of the second query archive, from a capture of small "
                         "packets (default 1000000; 0: no second archive)")
    ap.add_argument("--query-time", type=float, default=1.0,
                    help="seconds spent timing each query (default 1.0)")
    ap.add_argument("--queries-only", action="store_true",
                    help="skip part 1: build the archives untimed and time the queries")
    args = ap.parse_args(argv)

    os.makedirs(DATA, exist_ok=True)
    arch_out = os.path.join(DATA, "archive-out.fsieve")
    query_arch = os.path.join(DATA, "query-archive.fsieve")
    for p in (arch_out, query_arch):
        remove(p)
    # Disk space: the capture, the cat copy, the archive, read_flows' temporary archive.
    capture, meta, generated = ensure_capture(args.size, args.sessions, args.concurrent,
                                              "pcap", "imix", args.seed,
                                              need=int(args.size * 4.5))
    small = small_generated = None
    failed = False
    try:
        if args.query_flows:
            # About 2.2 packets of 60-128 bytes per flow: about --query-flows flows.
            small, small_meta, small_generated = ensure_capture(
                args.query_flows * 220, args.query_flows, None, "pcap", "small", args.seed,
                need=args.query_flows * 220 * 3)
        cap_bytes = os.path.getsize(capture)
        # The captures' own dirty pages must not be written back during a timed run.
        os.sync()

        if not args.queries_only:
            touch = prefault_bytes(cap_bytes, args.no_prefault)
            results = timed_runs(args, capture, touch, arch_out)
            report_timed(args, results, meta, cap_bytes,
                         os.path.getsize(arch_out), touch)
        else:
            info = run_python(CREATE, [capture, arch_out], CREATE_AFTER)
            print(f"built {os.path.relpath(arch_out)} in {info['seconds']:.2f} s (untimed part)")

        failed |= bool(query_bench(arch_out, f"the archive of the {cap_bytes / MB:,.0f} MB capture",
                                   args.query_time))
        if small:
            info = run_python(CREATE, [small, query_arch], CREATE_AFTER)
            small_bytes = os.path.getsize(small)
            print()
            growth = (max(info["sampled_anon_kb"], info["anon_after_kb"])
                      - info["anon_before_kb"]) * 1024
            print(f"built {os.path.relpath(query_arch)} from {os.path.relpath(small)} "
                  f"({small_bytes / MB:,.0f} MB, {small_meta['packets']:,} packets) "
                  f"in {info['seconds']:.2f} s (once, not a warm-cache figure); anonymous "
                  f"memory growth {growth / MB:.1f} MB = {growth / info['flows']:,.0f} bytes "
                  f"per flow")
            failed |= bool(query_bench(query_arch, f"{info['flows']:,} short flows",
                                       args.query_time))
    finally:
        for p in (arch_out, query_arch):
            remove(p)
        if not args.keep:
            if generated:
                remove_capture(capture)
            if small_generated:
                remove_capture(small)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
