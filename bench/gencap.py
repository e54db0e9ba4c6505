#!/usr/bin/env python3
"""Deterministic synthetic capture generator for the benchmarks.

    python3 bench/gencap.py OUT [--size 1G] [--sessions N] [--concurrent N]
                                [--format pcap|pcapng] [--profile imix|small|large] [--seed N]

The same options and seed always give the same bytes. Traffic is Ethernet
(about 10 % of the sessions 802.1Q-tagged), a quarter IPv6, TCP, UDP and
ICMP/ICMPv6 sessions between unique client addresses and a few thousand
servers. At most --concurrent sessions are active at once; each packet goes to
a randomly chosen active session and alternates direction within it, TCP
sessions open with SYN / SYN-ACK and close with FIN-ACKs, and a finished session
is replaced by a new one until --size bytes have been written.

Profiles (frame lengths are the captured Ethernet frame, headers included):
  imix   64 / 576 / 1500 bytes in proportion 7:4:1; default 100k sessions, 4000 concurrent
  small  60..128 bytes, mostly UDP; default 1M short flows, 4000 concurrent
  large  bulk TCP (1500-byte data one way, bare ACKs back); default 8 flows, all concurrent

pcapng output has one interface with nanosecond timestamps (if_tsresol 9) and
Enhanced Packet Blocks; pcap output is little-endian with microseconds. Both
formats of the same options hold the same packets: --size is where the classic
pcap of them ends, so the pcapng file is larger (by 16-19 bytes a packet). The
transport checksums are left zero; the IPv4 header checksum is correct.

The packet loop is the small C++ program gencap.cc beside this script, built
once with g++ into bench/data/bin/: about 8 M packets/s on one core into
/dev/null, 5 M packets/s into a new 1 GB file on this machine.
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "gencap.cc")
BIN_DIR = os.path.join(HERE, "data", "bin")

PROFILE_DEFAULTS = {  # profile: (sessions, concurrent)
    "imix": (100_000, 4000),
    "small": (1_000_000, 4000),
    "large": (8, 8),
}

_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def parse_size(text):
    """'1G' -> 1073741824; suffixes K, M, G, T are powers of 1024, an optional B is ignored."""
    m = re.fullmatch(r"\s*([0-9]+(?:\.[0-9]+)?)\s*([KMGT]?)i?B?\s*", str(text), re.IGNORECASE)
    if not m:
        raise argparse.ArgumentTypeError(f"not a size: {text!r}")
    return int(float(m.group(1)) * _UNITS[m.group(2).upper()])


def source_digest():
    with open(SOURCE, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()[:12]


def binary():
    """Path of the built generator, building it when the source changed."""
    exe = os.path.join(BIN_DIR, "gencap-" + source_digest())
    if not os.path.exists(exe):
        os.makedirs(BIN_DIR, exist_ok=True)
        for old in os.listdir(BIN_DIR):  # builds of earlier sources
            if old.startswith("gencap-"):
                os.remove(os.path.join(BIN_DIR, old))
        tmp = exe + ".tmp"
        subprocess.run(["g++", "-O2", "-std=c++17", "-o", tmp, SOURCE], check=True)
        os.replace(tmp, exe)
    return exe


def generate(path, size, sessions=None, concurrent=None, fmt="pcap", profile="imix", seed=1):
    """Writes the capture to path (atomically) and returns a summary dict:
    packets, sessions, bytes, seconds (of the packet loop)."""
    if fmt not in ("pcap", "pcapng"):
        raise ValueError(f"unknown format {fmt!r}")
    if profile not in PROFILE_DEFAULTS:
        raise ValueError(f"unknown profile {profile!r}")
    default_sessions, default_concurrent = PROFILE_DEFAULTS[profile]
    sessions = default_sessions if sessions is None else sessions
    concurrent = default_concurrent if concurrent is None else concurrent
    concurrent = max(1, min(concurrent, sessions))
    exe = binary()
    tmp = path + ".part"
    out = subprocess.run(
        [exe, tmp, str(size), str(sessions), str(concurrent), fmt, profile, str(seed)],
        check=True, stdout=subprocess.PIPE, text=True).stdout
    os.replace(tmp, path)
    summary = {k: float(v) if "." in v else int(v)
               for k, v in (item.split("=") for item in out.split())}
    summary["concurrent"] = concurrent
    return summary


def mix_text(summary):
    """The sessions' mix from a summary of generate(), as one line of text."""
    started = summary["tcp"] + summary["udp"] + summary["icmp"]
    share = {k: 100 * summary[k] / max(started, 1) for k in ("tcp", "udp", "icmp", "ipv6", "vlan")}
    return (f"sessions {share['tcp']:.0f} % TCP, {share['udp']:.0f} % UDP, {share['icmp']:.0f} % "
            f"ICMP/ICMPv6; {share['ipv6']:.0f} % IPv6, {share['vlan']:.0f} % 802.1Q-tagged")


def cached_name(size, sessions=None, concurrent=None, fmt="pcap", profile="imix", seed=1):
    """A file name that changes with every option and with the generator's source."""
    default_sessions, default_concurrent = PROFILE_DEFAULTS[profile]
    sessions = default_sessions if sessions is None else sessions
    concurrent = default_concurrent if concurrent is None else concurrent
    return (f"{profile}-{size}-s{sessions}-c{concurrent}-seed{seed}-{source_digest()}."
            f"{fmt}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("output", help="capture file to write")
    ap.add_argument("--size", type=parse_size, default=parse_size("1G"),
                    help="bytes of capture to write (suffix K/M/G, powers of 1024; default 1G)")
    ap.add_argument("--sessions", type=int, help="sessions to aim for (default by profile)")
    ap.add_argument("--concurrent", type=int, help="most sessions active at once (default by profile)")
    ap.add_argument("--format", choices=["pcap", "pcapng"], default="pcap")
    ap.add_argument("--profile", choices=sorted(PROFILE_DEFAULTS), default="imix")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv)
    t0 = time.perf_counter()
    s = generate(args.output, args.size, args.sessions, args.concurrent, args.format,
                 args.profile, args.seed)
    wall = time.perf_counter() - t0
    print(f"{args.output}: {s['packets']:,} packets, {s['sessions']:,} sessions "
          f"(at most {s['concurrent']:,} at once), {s['bytes']:,} bytes, "
          f"{s['seconds']:.2f} s ({s['packets'] / max(s['seconds'], 1e-9) / 1e6:.1f} M packets/s; "
          f"{wall:.2f} s with the build)")
    print(mix_text(s))
    return 0


if __name__ == "__main__":
    sys.exit(main())
