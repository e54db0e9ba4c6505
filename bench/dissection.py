#!/usr/bin/env python3
"""What the full dissection costs: link layers, stacks and tunnels.

    python3 bench/dissection.py [--reps 5] [--only alone,split,archive,vxlan,stream]

Side by side in one run, alternating, a fresh output each time:

  dissection alone
             bench/dissect_alone on the suite's 250 MB capture: the time a
             packet takes in the module's dissection and in the full one,
             in the cache (the work, not the waits for memory)
  split, archive
             bench/behaviour_run: the split and the archive of the suite's
             1 GB Ethernet capture with the full behaviour against the
             module's, in one process each (no interpreter, no command line)
  vxlan      the 250 MB capture with every packet inside VXLAN (outer
             Ethernet, IPv4, UDP 4789) against the same packets without the
             tunnel: the full dissection alone, and the archive (full
             behaviour), which also writes the tunnel's 50 bytes a packet
  stream     the split of the 1 GB capture into reassembled streams (full
             behaviour, -t stream) against its split into pcap files; and,
             as its floor, making and naming the files of each output alone:
             every temporary file made, its final name looked up, then every
             file renamed (what both runs do in the output directory, all of
             it under the directory's lock), empty, on one thread

The VXLAN capture goes to bench/data/tunnels/ and is kept for the next run.
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
from common import DATA, bench_tool, ensure_capture, median, print_table, remove  # noqa: E402
import pcapgen as g  # noqa: E402

WORK = os.path.join(DATA, "tunnels")
OUT = os.path.join(WORK, "out")


def vxlan_copy(capture):
    """capture with every packet wrapped in VXLAN, made once."""
    os.makedirs(WORK, exist_ok=True)
    path = os.path.join(WORK, "vxlan-" + os.path.basename(capture))
    if os.path.exists(path):
        return path
    ethernet = g.mac("02:00:00:00:00:02") + g.mac("02:00:00:00:00:01") + struct.pack("!H", g.ETH_IPV4)
    with open(capture, "rb") as f, open(path + ".part", "wb") as out:
        header = f.read(24)
        assert struct.unpack("<I", header[:4])[0] == 0xA1B2C3D4, "a little-endian microsecond pcap"
        out.write(header)
        while True:
            record = f.read(16)
            if len(record) < 16:
                break
            sec, usec, incl, orig = struct.unpack("<IIII", record)
            frame = f.read(incl)
            wrapped = ethernet + g.ipv4("198.51.100.1", "198.51.100.2", 17, g.udp(40000, 4789, g.vxlan(frame)))
            out.write(struct.pack("<IIII", sec, usec, len(wrapped), orig + len(wrapped) - incl) + wrapped)
    os.rename(path + ".part", path)
    return path


def files_alone(names, reps):
    """Median seconds to make every file of names under its temporary name
    (its final name looked up), then rename each to its final name."""
    times = []
    for _ in range(reps):
        remove(OUT)
        os.makedirs(OUT)
        subprocess.run(["sync"])
        fd = os.open(OUT, os.O_RDONLY | os.O_DIRECTORY)
        start = time.perf_counter()
        for name in names:
            os.close(os.open(f".{name}.tmp", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666, dir_fd=fd))
            try:
                os.stat(name, dir_fd=fd, follow_symlinks=False)
            except FileNotFoundError:
                pass
        for name in names:
            os.rename(f".{name}.tmp", name, src_dir_fd=fd, dst_dir_fd=fd)
        times.append(time.perf_counter() - start)
        os.close(fd)
    remove(OUT)
    return median(times)


def output_names(command):
    remove(OUT)
    subprocess.run(command, capture_output=True, check=True)
    names = os.listdir(OUT)
    remove(OUT)
    return names


def alternate(commands, reps):
    """Median seconds of each command (which prints its seconds), in alternating rounds."""
    times = {name: [] for name in commands}
    for r in range(reps + 1):  # the first round warms the page cache
        order = list(commands) if r % 2 == 0 else list(reversed(commands))
        for name in order:
            remove(OUT)
            subprocess.run(["sync"])
            seconds = float(subprocess.run(commands[name], capture_output=True, text=True,
                                           check=True).stdout.split()[-1])
            if r > 0:
                times[name].append(seconds)
    remove(OUT)
    return {name: median(v) for name, v in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--only", default="alone,split,archive,vxlan,stream",
                        help="comma-separated rows to run")
    args = parser.parse_args()
    only = set(args.only.split(","))
    quarter, _, _ = ensure_capture(250_000_000, 25_000, 1000, seed=10)
    whole, _, _ = ensure_capture(1 << 30, 100_000, 4000)
    dissect, run = bench_tool("dissect_alone"), bench_tool("behaviour_run")
    rows = []

    def dissect_alone(path):
        return json.loads(subprocess.run([dissect, path, str(max(args.reps, 3))], capture_output=True,
                                         text=True, check=True).stdout)

    if "alone" in only:
        alone = dissect_alone(quarter)
        rows.append(["dissection alone (ns a packet)", f"{alone['full_ns']:.2f}", f"{alone['module_ns']:.2f}",
                     f"{alone['full_ns'] / alone['module_ns']:.2f}"])
        rows.append(["  without tunnels (--tunnels outer)", f"{alone['full_outer_ns']:.2f}",
                     f"{alone['module_ns']:.2f}", f"{alone['full_outer_ns'] / alone['module_ns']:.2f}"])
    for job in [j for j in ["split", "archive"] if j in only]:
        t = alternate({m: [run, job, m, whole, OUT] for m in ["module", "full"]}, args.reps)
        rows.append([f"{job} of 1 GB, full vs module (s)", f"{t['full']:.3f}", f"{t['module']:.3f}",
                     f"{t['full'] / t['module']:.2f}"])
        print(f"{job}: full {t['full']:.3f} s, module {t['module']:.3f} s", flush=True)
    if "vxlan" in only:
        tunnelled = vxlan_copy(quarter)
        # Alternating rounds, as for the runs below.
        ns = {"vxlan": [], "plain": []}
        for r in range(args.reps):
            for name, path in ([("vxlan", tunnelled), ("plain", quarter)][::1 if r % 2 == 0 else -1]):
                ns[name].append(dissect_alone(path)["full_ns"])
        vxlan_ns, plain_ns = median(ns["vxlan"]), median(ns["plain"])
        rows.append(["dissection alone, all VXLAN vs plain (ns)", f"{vxlan_ns:.2f}", f"{plain_ns:.2f}",
                     f"{vxlan_ns / plain_ns:.2f}"])
        t = alternate({"vxlan": [run, "archive", "full", tunnelled, OUT],
                       "plain": [run, "archive", "full", quarter, OUT]}, args.reps)
        rows.append(["archive, all VXLAN vs plain (s)", f"{t['vxlan']:.3f}", f"{t['plain']:.3f}",
                     f"{t['vxlan'] / t['plain']:.2f}"])
    if "stream" in only:
        t = alternate({"stream": [run, "split", "full", whole, OUT, "stream"],
                       "pcap": [run, "split", "full", whole, OUT, "pcap"]}, args.reps)
        rows.append(["split into streams vs into pcap (s)", f"{t['stream']:.3f}", f"{t['pcap']:.3f}",
                     f"{t['stream'] / t['pcap']:.2f}"])
        names = {kind: output_names([run, "split", "full", whole, OUT, kind]) for kind in ["stream", "pcap"]}
        floor = {kind: files_alone(names[kind], max(args.reps // 2, 1)) for kind in names}
        rows.append([f"  files alone: {len(names['stream']):,} vs {len(names['pcap']):,} (s)",
                     f"{floor['stream']:.3f}", f"{floor['pcap']:.3f}", f"{floor['stream'] / floor['pcap']:.2f}"])
    print_table([("run", 42, "s"), ("median", 8, "s"), ("baseline", 8, "s"), ("x base", 6, "s")], rows)
    print("baselines: the module's dissection; the same packets without the tunnel; the pcap split")


if __name__ == "__main__":
    main()
