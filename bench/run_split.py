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
memory is touched (untimed; see settle()). The median of the repetitions is
reported. See bench/README.md for the method and the columns.
"""
import argparse
import datetime
import json
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gencap  # noqa: E402

DATA = os.path.join(HERE, "data")
MB = 1e6

# Runs in the split's own interpreter: the import stays out of the timing.
CHILD = r"""
import json, sys, time
import flowsieve

def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0

before = status_kb("RssAnon")
t0 = time.perf_counter()
flowsieve.split(sys.argv[1], sys.argv[2])
seconds = time.perf_counter() - t0
print(json.dumps({"seconds": seconds, "anon_before_kb": before, "hwm_kb": status_kb("VmHWM")}))
"""


def status_kb(pid, fields):
    """The given fields of /proc/pid/status in kB (missing ones absent)."""
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in fields:
                    out[name] = int(rest.split()[0])
    except (OSError, ValueError, IndexError):
        pass
    return out


def run_child(argv, stdout=None, interval=0.005):
    """Runs argv to completion. Returns (wall seconds, peak RSS kB, peak RssAnon kB,
    captured stdout or None).

    The peak RSS is the child's VmHWM as last sampled from /proc, or its
    ru_maxrss when that is smaller (ru_maxrss also counts what this process
    held when it spawned the child, since the child starts on its memory)."""
    capture = stdout is None
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE if capture else stdout)
    peak_anon = hwm = 0
    done = threading.Event()

    def sample():
        nonlocal peak_anon, hwm
        while not done.is_set():
            v = status_kb(proc.pid, ("RssAnon", "VmHWM"))
            peak_anon = max(peak_anon, v.get("RssAnon", 0))
            hwm = max(hwm, v.get("VmHWM", 0))
            done.wait(interval)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    out = proc.stdout.read() if capture else None
    # wait4 gives this child's own rusage (getrusage(RUSAGE_CHILDREN) would mix
    # every child this script ever had).
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    done.set()
    sampler.join()
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} exited with {proc.returncode}")
    peak_rss = min(hwm, usage.ru_maxrss) if hwm else usage.ru_maxrss
    return wall, peak_rss, peak_anon, out


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def tree_size(path):
    files = total = 0
    for entry in os.scandir(path):
        if entry.is_file(follow_symlinks=False):
            files += 1
            total += entry.stat(follow_symlinks=False).st_size
    return files, total


def mem_available():
    return status_meminfo().get("MemAvailable", 0) * 1024


def status_meminfo():
    out = {}
    with open("/proc/meminfo") as f:
        for line in f:
            name, _, rest = line.partition(":")
            out[name] = int(rest.split()[0])
    return out


def prefault(nbytes):
    """Touches nbytes of fresh anonymous memory and frees it again.

    On a virtual machine with free page reporting (virtio-balloon), free
    memory that the guest handed back to the host costs a host-side fault per
    page when it is used again: about 1.3 s per GB here, five times what `cat`
    of a warm 1 GB file takes. Touching the memory just before a timed run
    (once reporting has settled) makes every run start with warm memory."""
    if nbytes > 0:
        # In a child, so that this process (which spawns the timed runs) stays small.
        subprocess.run([sys.executable, "-c", f"b = b'1' * {nbytes}"], check=True)


REPORTED_KIB = "/sys/module/page_reporting/parameters/reported_kib"


def wait_for_page_reporting(quiet=3.0, limit=60.0):
    """Waits until the guest has stopped handing free memory back to the host
    (its reported total unchanged for `quiet` seconds). A reporting pass starts
    a few seconds after much page cache was freed, for example by deleting the
    previous run's output, and takes pages away from under the next run."""
    if not os.path.exists(REPORTED_KIB):
        return
    start = last_change = time.monotonic()
    with open(REPORTED_KIB) as f:
        last = f.read()
    while time.monotonic() - last_change < quiet and time.monotonic() - start < limit:
        time.sleep(0.25)
        with open(REPORTED_KIB) as f:
            now = f.read()
        if now != last:
            last, last_change = now, time.monotonic()


def read_through(path):
    """Reads the file, so that all of it is in the page cache."""
    with open(path, "rb", buffering=0) as f:
        while f.read(1 << 24):
            pass


def settle(touch, capture, sync=True):
    """Before a timed run: nothing left to write back, the capture in the page
    cache (the kernel here pages out file cache that was idle for about a
    minute, so a warm-up read at the start is not enough), warm free memory."""
    if sync:
        os.sync()
    if touch:
        wait_for_page_reporting()
    read_through(capture)
    prefault(touch)


def count_packets(path):
    """Records of a little-endian classic pcap (used when no summary was saved)."""
    n = 0
    with open(path, "rb") as f:
        f.seek(24)
        hdr = f.read(16)
        while len(hdr) == 16:
            caplen = struct.unpack_from("<I", hdr, 8)[0]
            f.seek(caplen, 1)
            n += 1
            hdr = f.read(16)
    return n


def machine():
    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = status_meminfo().get("MemTotal", 0) / 1024 / 1024
    return f"{os.cpu_count()} CPUs, {cpu}, {mem:.0f} GiB RAM, {platform.platform()}"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", type=gencap.parse_size, default=gencap.parse_size("1G"),
                    help="capture size (suffix K/M/G, powers of 1024; default 1G)")
    ap.add_argument("--reps", type=int, default=5, help="timed repetitions (default 5)")
    ap.add_argument("--keep", action="store_true",
                    help="keep the generated capture in bench/data for later runs "
                         "(without it a capture this run generated is deleted at the end)")
    ap.add_argument("--sessions", type=int, default=100_000)
    ap.add_argument("--concurrent", type=int, default=4000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--no-prefault", action="store_true",
                    help="neither wait for page reporting nor touch fresh memory before "
                         "each timed run (see settle())")
    args = ap.parse_args(argv)

    os.makedirs(DATA, exist_ok=True)
    name = gencap.cached_name(args.size, args.sessions, args.concurrent, "pcap", "imix", args.seed)
    capture = os.path.join(DATA, name)
    meta_path = capture + ".json"
    cat_out = os.path.join(DATA, "cat-out.pcap")
    split_out = os.path.join(DATA, "split-out")
    cp_out = os.path.join(DATA, "cp-out")
    for p in (cat_out, split_out, cp_out):
        remove(p)

    generated = False
    if os.path.exists(capture):
        print(f"reusing {os.path.relpath(capture)}")
    else:
        free = shutil.disk_usage(DATA).free
        need = int(args.size * 4.5)  # capture, cat copy, split output, its copy
        if free < need:
            sys.exit(f"not enough disk space in {DATA}: {free / 1e9:.1f} GB free, "
                     f"{need / 1e9:.1f} GB needed")
        summary = gencap.generate(capture, args.size, args.sessions, args.concurrent,
                                  "pcap", "imix", args.seed)
        with open(meta_path, "w") as f:
            json.dump(summary, f)
        generated = True
        print(f"generated {os.path.relpath(capture)} in {summary['seconds']:.1f} s")
    if os.path.exists(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)
    else:
        meta = {"packets": count_packets(capture), "sessions": None}
    cap_bytes = os.path.getsize(capture)
    packets = meta["packets"]

    # The capture's own dirty pages must not be written back during a timed run.
    os.sync()

    # Memory that the timed runs will take: the output in the page cache,
    # the split's buffers, some slack; never so much that the capture is evicted.
    touch = 0 if args.no_prefault else max(0, int(min(cap_bytes * 1.5 + (512 << 20),
                                                      mem_available() - cap_bytes - (1 << 30))))

    split_cmd = [sys.executable, "-c", CHILD, capture, split_out]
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
            wall, maxrss, anon, out = run_child(split_cmd)
            info = json.loads(out)
            split = (info["seconds"], info["hwm_kb"], max(anon, info["anon_before_kb"]))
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
            remove(capture)
            remove(meta_path)

    med = {k: statistics.median(r[0] for r in v) for k, v in results.items()}
    print()
    print(f"flowsieve.split benchmark, {datetime.datetime.now():%Y-%m-%d %H:%M}, {machine()}")
    sess = f"{meta['sessions']:,} sessions, " if meta.get("sessions") else ""
    print(f"capture: {cap_bytes / MB:,.0f} MB classic pcap, {packets:,} packets, {sess}"
          f"at most {args.concurrent:,} concurrent, IMIX sizes, seed {args.seed}")
    print(f"split output: {out_files:,} files, {out_bytes / MB:,.0f} MB; "
          f"{args.reps} repetitions, median shown"
          + ("" if touch else "; no memory prefault"))
    print()
    head = (f"{'run':<7} {'median s':>9} {'min s':>7} {'max s':>7} {'x cat':>7} {'x cp -r':>8} "
            f"{'MB/s':>7} {'Mpkt/s':>7} {'peak RSS MB':>12} {'peak anon MB':>13}")
    print(head)
    print("-" * len(head))
    for k, runs in results.items():
        times = [r[0] for r in runs]
        m = med[k]
        nbytes = out_bytes if k == "cp -r" else cap_bytes
        pps = f"{packets / m / 1e6:7.2f}" if k != "cp -r" else f"{'-':>7}"
        rss = max(r[1] for r in runs) / 1024
        anon = max(r[2] for r in runs) / 1024
        print(f"{k:<7} {m:9.3f} {min(times):7.3f} {max(times):7.3f} {m / med['cat']:7.2f} "
              f"{m / med['cp -r']:8.2f} {nbytes / MB / m:7.0f} {pps} {rss:12.1f} {anon:13.1f}")
    print()
    print(f"split / cat = {med['split'] / med['cat']:.2f}, split / cp -r = "
          f"{med['split'] / med['cp -r']:.2f}; the split's interpreter held "
          f"{anon_before / 1024:.1f} MB anonymous memory before the call")
    return 0


if __name__ == "__main__":
    sys.exit(main())
