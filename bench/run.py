#!/usr/bin/env python3
"""The benchmark suite of flowsieve: every operation against its baseline and
its target, side by side in one run on this machine.

    python3 bench/run.py                       # the whole suite (about 25 minutes)
    python3 bench/run.py --quick               # smoke run: small captures, 1 repetition
    python3 bench/run.py --only split,archive --reps 5 --keep
    python3 bench/run.py --scaling --keep      # the suite, then the scaling and memory check
    python3 bench/run.py --only scaling        # the scaling and memory check alone

Generates (or reuses, from bench/data/) its captures with bench/gencap.py:
(a) ~1 GB classic pcap of IMIX-like traffic, (b) the same packets as pcapng
with nanosecond timestamps, (c) ~1M short flows of small packets, (d) a few
very large flows. Then runs, in rounds, every timed run of the chosen groups
with the method of common.py (capture in the page cache, free memory warm,
output on the same disk, fresh interpreters), and reports the median of the
rounds after a warm-up round, one table for all, written to bench/RESULTS.md
as well. Groups (--only):

  split      split with each strategy and output type on (a), and cp -r of
             each split's own output
  archive    cat, tcpdump -r -w and create_archive on (a) and (b),
             pipe_archive of the archive of (a)
  flows      read_flows + flows() on (a), and nfstream on (a)
  queries    cat and create_archive on (c), then the queries on its archive
  large      cat, create_archive, split and cp -r on (d)
  callgrind  instructions per packet of split and create_archive
  scaling    (only when named or with --scaling) time per GB from 0.5 to 4 GB,
             and peak anonymous memory on 1 GB against 4 GB

See bench/README.md for the captures, the runs, the method and the columns.
"""
import argparse
import datetime
import hashlib
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common  # noqa: E402
import gencap  # noqa: E402
from common import (DATA, MB, add_capture_arguments, dirty_throttle_bytes,  # noqa: E402
                    ensure_capture, format_table, machine, measure_child, median, prefault_bytes,
                    remove, remove_capture, run_python, settle, tree_size)
from run_archive import CREATE, CREATE_AFTER, READ, READ_AFTER, read_flows_temp_cleanup  # noqa: E402

GB = 1 << 30
RESULTS = os.path.join(HERE, "RESULTS.md")

GROUPS = ("split", "archive", "flows", "queries", "large", "callgrind", "scaling")
DEFAULT_GROUPS = GROUPS[:-1]
STRATEGIES = ("session", "flow", "host", "nosplit")
OUTPUT_TYPES = ("pcap", "l7")
ALL_SPLITS = [f"{s}/{o}" for s in STRATEGIES for o in OUTPUT_TYPES]

# Targets: the largest ratio to the baseline that meets the goal.
SPLIT_TARGETS = {"session/pcap": 1.25, "flow/pcap": 1.25, "nosplit/pcap": 1.25,
                 "host/pcap": 1.5}
ARCHIVE_TARGETS = {"a": 1.25, "b": 1.4}
FLOWS_TARGET = 1 / 20          # read_flows + flows() at least 20 x faster than nfstream
QUERY_TARGET_US = 20.0         # median of one query, without creating its result objects
FLOW_TARGET_US = 1.0           # cost of one returned Flow
SCALING_TARGET = 1.10          # slowest over fastest time per GB
MEMORY_TARGET = 1.10           # peak anonymous growth, 4 GB over 1 GB (same sessions)
BUSY_WARNING = 0.25            # other processes' CPU share of a run worth a warning

# Timed bodies for common.run_python (the import stays out of the timing).
SPLIT = ("flowsieve.split(sys.argv[1], sys.argv[2], strategy=sys.argv[3], "
         "output_type=sys.argv[4])")
PIPE = "exported = flowsieve.pipe_archive(sys.argv[1])"
PIPE_AFTER = 'result["files"] = len(exported)\nresult["bytes"] = sum(map(len, exported))'
WRITE_ALONE_SETUP = f"sys.path.insert(0, {HERE!r})\nimport write_alone"
WRITE_ALONE = "write_alone.write(sys.argv[1], int(sys.argv[2]))"
NFSTREAM_SETUP = "import nfstream"
NFSTREAM = """
streamer = nfstream.NFStreamer(source=sys.argv[1], statistical_analysis=False, n_dissections=0)
flows = [flow for flow in streamer]
"""
NFSTREAM_AFTER = 'result["flows"] = len(flows)\nresult["meters"] = streamer.n_meters'

# The queries of run_archive.py, in a child process: the rows of its table
# are kept (by wrapping its print_table) and written to a JSON file.
QUERIES = """
import json, sys
sys.path.insert(0, sys.argv[1])
import run_archive
rows = []
shown = run_archive.print_table
def keep(columns, r):
    rows.extend(r)
    shown(columns, r)
run_archive.print_table = keep
mismatches = run_archive.query_bench(sys.argv[2], sys.argv[3], float(sys.argv[4]))
with open(sys.argv[5], "w") as f:
    json.dump({"rows": rows, "mismatches": mismatches}, f)
"""

# One call of split or create_archive, under callgrind.
CALLGRIND_SPLIT = "import flowsieve, sys\nflowsieve.split(sys.argv[1], sys.argv[2])"
CALLGRIND_CREATE = "import flowsieve, sys\nflowsieve.create_archive(sys.argv[1], sys.argv[2])"


# ---------------------------------------------------------------- helpers

def fmt_time(seconds):
    if seconds is None:
        return None
    if seconds >= 0.1:
        return f"{seconds:.3f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.2f} us"


def size_text(n):
    for unit, v in (("G", GB), ("M", 1 << 20), ("K", 1 << 10)):
        if n >= v and n % (v // 2 if unit == "G" else v) == 0:
            return f"{n / v:g}{unit}"
    return str(n)


def module_build():
    """Path, modification time and digest of the installed extension module
    (another developer may reinstall it while the suite runs)."""
    spec = importlib.util.find_spec("flowsieve")
    if spec is None or not spec.origin:
        sys.exit("flowsieve is not installed: python3 -m pip install .")
    with open(spec.origin, "rb") as f:
        digest = hashlib.sha1(f.read()).hexdigest()[:12]
    mtime = datetime.datetime.fromtimestamp(os.path.getmtime(spec.origin))
    return f"{spec.origin} (built {mtime:%Y-%m-%d %H:%M:%S}, sha1 {digest})"


def nfstream_problem():
    """None when nfstream imports here, else why not."""
    done = subprocess.run([sys.executable, "-c", "import nfstream"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode == 0:
        return None
    last = done.stdout.strip().splitlines()[-1:] or ["(no message)"]
    return f"nfstream cannot be imported: {last[0]} (install it: python3 -m pip install nfstream)"


def update_results(path, section, text):
    """Replaces the section between <!-- section:begin --> and
    <!-- section:end --> of the results file (or appends it)."""
    begin, end = f"<!-- {section}:begin -->", f"<!-- {section}:end -->"
    block = f"{begin}\n{text.rstrip()}\n{end}\n"
    old = ""
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
    if begin in old and end in old:
        new = old[:old.index(begin)] + block + old[old.index(end) + len(end) + 1:]
    else:
        head = ("# Benchmark results\n\nWritten by `python3 bench/run.py` (see README.md for "
                "the runs and the columns); each section is replaced by the next run of its "
                "part.\n\n")
        new = (old.rstrip() + "\n\n" if old else head) + block
    with open(path, "w") as f:
        f.write(new)


# ----------------------------------------------------------------- suite

class Suite:
    """The timed runs of one invocation: their order in a round, their
    measurements and their rows in the table."""

    def __init__(self, args):
        self.args = args
        self.caps = {}       # name: dict(path, meta, bytes, packets, touch, text)
        self.generated = []  # captures this run generated
        self.runs = {}       # key: [measurement]
        self.rows = []       # keys in table order
        self.row = {}        # key: dict(run, input, base, target, bytes, packets)
        self.notes = []
        self.info = {}       # key: child info of the last round
        self.problems = {}   # what could not run, and why

    # -- captures

    def capture(self, name, size, sessions, concurrent, fmt, profile, need_factor, text):
        path, meta, generated = ensure_capture(size, sessions, concurrent, fmt, profile,
                                               self.args.seed, need=int(size * need_factor))
        if generated:
            self.generated.append(path)
        nbytes = os.path.getsize(path)
        mix = gencap.mix_text(meta) if "tcp" in meta else ""
        self.caps[name] = {
            "path": path, "meta": meta, "bytes": nbytes, "packets": meta["packets"],
            "touch": 0,
            "text": (f"({name}) {os.path.basename(path)}: {nbytes / MB:,.0f} MB {text}, "
                     f"{meta['packets']:,} packets, {meta.get('sessions') or 0:,} sessions"
                     + (f" (at most {meta['concurrent']:,} at once)" if meta.get("concurrent") else "")
                     + (f"; {mix}" if mix else "")),
        }

    def settle(self, cap, sync=True, path=None):
        c = self.caps[cap]
        settle(c["touch"], path or c["path"], sync=sync)

    # -- rows and measurements

    def define(self, key, run, cap, base=None, target=None, nbytes=None, packets=None,
               base_text=None):
        if key in self.row:
            return
        self.rows.append(key)
        c = self.caps.get(cap, {})
        self.row[key] = {"run": run, "input": cap, "base": base, "base_text": base_text,
                         "target": target,
                         "bytes": c.get("bytes") if nbytes is None else nbytes,
                         "packets": c.get("packets") if packets is None else packets}
        self.runs[key] = []

    def record(self, rep, key, m):
        self.info[key] = m["info"]
        m["rep"] = rep
        if rep > 0 or self.args.no_warmup:
            self.runs[key].append(m)
        return m

    def paired_ratio(self, key, base):
        """The median over the counted rounds of the run's time over its
        baseline's time in the same round (None when no round has both)."""
        base_by_rep = {m["rep"]: m["seconds"] for m in self.runs.get(base, [])}
        ratios = [m["seconds"] / base_by_rep[m["rep"]] for m in self.runs[key]
                  if m.get("rep") in base_by_rep]
        return median(ratios) if ratios else None

    @staticmethod
    def from_child(r):
        return {"seconds": r["wall"], "rss_kb": r["peak_rss_kb"], "anon_kb": r["peak_anon_kb"],
                "others": r["others_cpu"] / max(r["wall"], 1e-9), "info": {}}

    @staticmethod
    def from_python(info, tree=False):
        return {"seconds": info["seconds"],
                "rss_kb": info["sampled_rss_kb"] if tree else info["hwm_kb"],
                "anon_kb": max(info["sampled_anon_kb"], info["anon_after_kb"]),
                "others": info["others_cpu"] / max(info["wall"], 1e-9), "info": info}

    # -- the timed runs

    def cat(self, rep, cap):
        key = f"cat {cap}"
        self.define(key, "cat capture > file", cap)
        out = os.path.join(DATA, "cat-out")
        self.settle(cap)
        with open(out, "wb") as f:
            m = self.from_child(measure_child(["cat", self.caps[cap]["path"]], stdout=f))
        remove(out)
        return self.record(rep, key, m)

    def tcpdump(self, rep, cap):
        key = f"tcpdump {cap}"
        self.define(key, "tcpdump -r capture -w file", cap, f"cat {cap}")
        if shutil.which("tcpdump") is None:
            self.problems[key] = "tcpdump is not installed (apt-get install tcpdump)"
            return None
        out = os.path.join(DATA, "tcpdump-out")
        self.settle(cap)
        m = self.from_child(measure_child(["tcpdump", "-r", self.caps[cap]["path"], "-w", out],
                                          stderr=subprocess.DEVNULL))
        remove(out)
        return self.record(rep, key, m)

    def create_archive(self, rep, cap, keep=False):
        key = f"create_archive {cap}"
        self.define(key, "create_archive", cap, f"cat {cap}", ARCHIVE_TARGETS.get(cap))
        out = os.path.join(DATA, f"archive-{cap}.fsieve")
        remove(out)
        self.settle(cap)
        m = self.from_python(run_python(CREATE, [self.caps[cap]["path"], out], CREATE_AFTER))
        m["info"]["archive_bytes"] = os.path.getsize(out)
        self.record(rep, key, m)
        if not keep:
            remove(out)
        return m

    def pipe_archive(self, rep, cap):
        """pipe_archive of the archive that create_archive(keep=True) left."""
        key = f"pipe_archive {cap}"
        archive = os.path.join(DATA, f"archive-{cap}.fsieve")
        self.define(key, "pipe_archive (its archive)", cap, f"cat {cap}",
                    nbytes=os.path.getsize(archive))
        self.settle(cap, path=archive)
        m = self.from_python(run_python(PIPE, [archive], PIPE_AFTER))
        remove(archive)
        return self.record(rep, key, m)

    def read_flows(self, rep, cap):
        key = f"read_flows {cap}"
        self.define(key, "read_flows + flows()", cap, f"nfstream {cap}", FLOWS_TARGET)
        self.settle(cap)
        info = run_python(READ, [self.caps[cap]["path"]], READ_AFTER)
        read_flows_temp_cleanup(info)
        return self.record(rep, key, self.from_python(info))

    def nfstream(self, rep, cap):
        key = f"nfstream {cap}"
        self.define(key, "nfstream (no stats, no dissection)", cap)
        if key in self.problems:
            return None
        self.settle(cap)
        try:
            info = run_python(NFSTREAM, [self.caps[cap]["path"]], NFSTREAM_AFTER,
                              setup=NFSTREAM_SETUP, tree=True)
        except (RuntimeError, ValueError) as e:
            self.problems[key] = f"nfstream failed on this capture: {e}"
            print(self.problems[key], flush=True)
            return None
        return self.record(rep, key, self.from_python(info, tree=True))

    def split(self, rep, cap, config, target=None):
        strategy, output = config.split("/")
        key = f"split {config} {cap}"
        cp_key = f"cp -r {config} {cap}"
        self.define(key, f"split {config}", cap, cp_key, target,
                    base_text="cp -r own output")
        self.define(cp_key, f"cp -r of {config} output", cap, packets=0)
        out = os.path.join(DATA, "split-out")
        copy = os.path.join(DATA, "cp-out")
        for p in (out, copy):
            remove(p)
        self.settle(cap)
        m = self.from_python(run_python(SPLIT, [self.caps[cap]["path"], out, strategy, output]))
        files, nbytes = tree_size(out)
        m["info"].update(files=files, out_bytes=nbytes)
        self.row[cp_key]["bytes"] = nbytes
        self.record(rep, key, m)
        # Without sync: the split's output stays dirty in the page cache, as
        # the capture's copy did for cat.
        self.settle(cap, sync=False)
        c = self.from_child(measure_child(["cp", "-r", out, copy]))
        for p in (out, copy):
            remove(p)
        self.record(rep, cp_key, c)
        return m, c

    # -- a round

    def round(self, rep, groups, splits):
        a = self.args
        tag = "warm-up" if rep == 0 and not a.no_warmup else f"round {rep}"

        def say(key, m):
            if m is not None:
                print(f"{tag}: {self.row[key]['run']} ({self.row[key]['input']}) "
                      f"{fmt_time(m['seconds'])}", flush=True)

        if {"split", "archive", "flows"} & groups:
            say("cat a", self.cat(rep, "a"))
        if "archive" in groups:
            say("tcpdump a", self.tcpdump(rep, "a"))
            say("create_archive a", self.create_archive(rep, "a", keep=True))
            say("pipe_archive a", self.pipe_archive(rep, "a"))
            say("cat b", self.cat(rep, "b"))
            say("tcpdump b", self.tcpdump(rep, "b"))
            say("create_archive b", self.create_archive(rep, "b"))
        if "flows" in groups:
            say("read_flows a", self.read_flows(rep, "a"))
            say("nfstream a", self.nfstream(rep, "a"))
        if "split" in groups:
            for config in splits:
                m, c = self.split(rep, "a", config, SPLIT_TARGETS.get(config))
                print(f"{tag}: split {config} (a) {fmt_time(m['seconds'])}, cp -r of its output "
                      f"{fmt_time(c['seconds'])}", flush=True)
        if "large" in groups:
            say("cat d", self.cat(rep, "d"))
            say("create_archive d", self.create_archive(rep, "d"))
            m, c = self.split(rep, "d", "session/pcap")
            print(f"{tag}: split session/pcap (d) {fmt_time(m['seconds'])}, cp -r of its output "
                  f"{fmt_time(c['seconds'])}", flush=True)
        if "queries" in groups:
            say("cat c", self.cat(rep, "c"))
            # The last round's archive stays for the queries.
            say("create_archive c", self.create_archive(rep, "c", keep=rep == a.reps))

    # -- queries

    def queries(self):
        """Runs run_archive's query benchmark on the archive of (c), in a
        child; adds its figures to the table."""
        archive = os.path.join(DATA, "archive-c.fsieve")
        out = os.path.join(DATA, "queries.json")
        flows = self.info["create_archive c"]["flows"]
        self.settle("c", path=archive)
        r = measure_child([sys.executable, "-c", QUERIES, HERE, archive,
                           f"the archive of (c), {flows:,} short flows", str(self.args.query_time),
                           out])
        print(r["out"].decode(), flush=True)
        with open(out) as f:
            q = json.load(f)
        remove(out)
        remove(archive)
        rows = {row[0]: row for row in q["rows"]}
        per_flow_ns = rows["flows() (whole table)"][7]

        def results(label):
            text = rows[label][2]
            return int(text.replace(",", "").split("-")[-1]) if text else 0

        def add(key, run, median_us, target_us, checked_us=None):
            self.define(key, run, "c", target=target_us)
            self.row[key].update(query=True, checked=median_us if checked_us is None else checked_us)
            self.runs[key] = [{"seconds": median_us / 1e6, "rss_kb": None, "anon_kb": None,
                               "others": None, "info": {}}]

        for label in ("find_by_ip, one-flow addr", "find_by_port, rarest port", "get_flow(id)"):
            row = rows[label]
            n = results(label)
            checked = row[4] - n * per_flow_ns / 1e3
            add(f"q {label}", label, row[4], QUERY_TARGET_US, checked)
            self.notes.append(f"{label}: median {row[4]:.2f} us, p99 {row[5]:.2f} us; "
                              f"{checked:.2f} us without creating its {n} Flow object"
                              f"{'s' * (n != 1)} ({per_flow_ns:.0f} ns each, from flows())")
        for label in ("find_by_ip, busiest addr", "find_by_port, busiest port",
                      'find_by_protocol("udp")'):
            row = rows[label]
            add(f"q {label}", f"{label} ({results(label):,})", row[4], None)
        for label in ("find_by_ip, busiest addr", "find_by_port, busiest port"):
            add(f"q per-flow {label}", f"{label.split(',')[0]}: per Flow", rows[label][7] / 1e3,
                FLOW_TARGET_US)
        add("q per-flow flows()", f"flows() ({results('flows() (whole table)'):,}): per Flow",
            per_flow_ns / 1e3, FLOW_TARGET_US)
        floor = rows["len(archive) (call floor)"][4]
        self.notes.append(f"queries: call floor (len(archive)) {floor:.2f} us; one Flow from "
                          f"get_flow about {(rows['get_flow(id)'][4] - floor) * 1e3:.0f} ns over "
                          f"the floor; peak RSS of the query process {r['peak_rss_kb'] / 1024:.0f} MB")
        for m in q["mismatches"]:
            self.problems[f"query {m}"] = f"MISMATCH: {m}"
        return not q["mismatches"]

    # -- the table

    def table_rows(self):
        rows = []
        meds = {k: median([m["seconds"] for m in v]) for k, v in self.runs.items() if v}
        for key in self.rows:
            row = self.row[key]
            runs = self.runs[key]
            if not runs:
                rows.append([row["run"], row["input"], "not run", None, None, None, None,
                             None, None, None, None, None, None])
                continue
            m = meds[key]
            target = row["target"]
            if row.get("query"):
                met = None if target is None else ("yes" if row["checked"] <= target else "NO")
                rows.append([row["run"], row["input"], fmt_time(m), None, None, None,
                             None if target is None else f"{target:g} us", met,
                             None, None, None, None, None])
                continue
            times = [r["seconds"] for r in runs]
            spread = (max(times) - min(times)) / m * 100 if len(times) > 1 else None
            base = row["base"]
            # Paired by round: this machine's speed drifts by tens of percent
            # from minute to minute, and a run and its baseline, timed one
            # right after the other, drift together.
            ratio = self.paired_ratio(key, base) if base in meds else None
            base_text = row["base_text"] or (
                f"{self.row[base]['run'].split(' ')[0]} ({self.row[base]['input']})" if base else None)
            if base and base not in meds:
                base_text = f"{base_text}: not run"
            met = None
            if target is not None and ratio is not None:
                met = "yes" if ratio <= target else "NO"
            nbytes, packets = row["bytes"], row["packets"]
            rows.append([
                row["run"], row["input"], fmt_time(m), spread,
                None if ratio is None else f"{ratio:.2f}", base_text,
                None if target is None else f"<= {target:.2f}", met,
                nbytes / MB / m if nbytes else None,
                packets / m / 1e6 if packets else None,
                max(r["rss_kb"] for r in runs) / 1024,
                max(r["anon_kb"] for r in runs) / 1024,
                median([r["others"] for r in runs]) * 100,
            ])
        return rows

    COLUMNS = [("run", 36, ""), ("in", 2, ""), ("median", 10, ""), ("spread %", 8, ".0f"),
               ("x base", 6, ""), ("baseline", 17, ""), ("target", 7, ""), ("met", 3, ""),
               ("MB/s", 6, ".0f"), ("Mpkt/s", 6, ".2f"), ("peak RSS MB", 11, ".0f"),
               ("peak anon MB", 12, ".1f"), ("other CPU %", 11, ".0f")]


# --------------------------------------------------------------- callgrind

def callgrind_instructions(code, args, log):
    """Instructions the whole process executed (every thread), from valgrind's
    own count."""
    env = dict(os.environ, PYTHONHASHSEED="0")
    subprocess.run(["valgrind", "--tool=callgrind", f"--log-file={log}",
                    f"--callgrind-out-file={log}.out", sys.executable, "-c", code, *args],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    with open(log) as f:
        text = f.read()
    remove(log)
    remove(log + ".out")
    m = re.search(r"Collected\s*:\s*([0-9]+)", text)
    if not m:
        raise RuntimeError("no instruction count in valgrind's log")
    return int(m.group(1))


def callgrind(suite, cap):
    """Instructions per packet of split and create_archive: a run on the
    capture minus a run on an empty capture (the same header, no packets),
    which leaves out the interpreter's start, the import and the call's fixed
    cost; both threads of the split are counted."""
    if shutil.which("valgrind") is None:
        suite.problems["callgrind"] = "valgrind is not installed (apt-get install valgrind)"
        return []
    c = suite.caps[cap]
    empty = os.path.join(DATA, "callgrind-empty.pcap")
    with open(c["path"], "rb") as src, open(empty, "wb") as dst:
        dst.write(src.read(24))
    out = os.path.join(DATA, "callgrind-out")
    log = os.path.join(DATA, "callgrind.log")
    rows = []
    try:
        for name, code in (("split session/pcap", CALLGRIND_SPLIT),
                           ("create_archive", CALLGRIND_CREATE)):
            counts = []
            for path in (c["path"], empty):
                remove(out)
                counts.append(callgrind_instructions(code, [path, out], log))
                remove(out)
            full, base = counts
            rows.append([name, c["packets"], full, base, (full - base) / c["packets"]])
            print(f"callgrind: {name} {(full - base) / c['packets']:,.0f} instructions per packet",
                  flush=True)
    finally:
        for p in (empty, out):
            remove(p)
    return rows


# ----------------------------------------------------------------- scaling

def scaling(args, suite):
    """Time per GB of cat, split and create_archive on captures of one
    profile from 0.5 to 4 GB (sessions in proportion), in interleaved rounds;
    then split and create_archive once on a capture of the largest size with
    the session count of the 1 GB one, for the peak anonymous memory."""
    per_byte = args.sessions / args.size
    sizes = sorted(set(args.scaling_sizes) | {args.size})
    caps = []
    for size in sizes:
        name = f"s{size_text(size)}"
        suite.capture(name, size, max(1, round(per_byte * size)), args.concurrent, "pcap", "imix",
                      3.0, "classic pcap, IMIX sizes")
        caps.append(name)
    ref = f"s{size_text(args.size)}"  # the size of capture (a), for the memory check
    fixed = f"s{size_text(sizes[-1])}-fixed"
    suite.capture(fixed, sizes[-1], args.sessions, args.concurrent, "pcap", "imix", 3.0,
                  f"classic pcap, IMIX sizes, the sessions of the {size_text(args.size)} capture")
    for name in caps + [fixed]:
        print(suite.caps[name]["text"])
    os.sync()
    for name in caps + [fixed]:
        suite.caps[name]["touch"] = prefault_bytes(suite.caps[name]["bytes"], args.no_prefault)

    throttle = dirty_throttle_bytes()
    archive_bytes = {}
    times = {n: {"cat": [], "split": [], "create": [], "write": []} for n in caps + [fixed]}
    memory = {n: {} for n in caps + [fixed]}
    out = os.path.join(DATA, "scaling-out")
    archive = os.path.join(DATA, "scaling.fsieve")
    cat_out = os.path.join(DATA, "cat-out")

    def one(rep, name, cat=True):
        cap = suite.caps[name]
        if cat:
            suite.settle(name)
            with open(cat_out, "wb") as f:
                m = measure_child(["cat", cap["path"]], stdout=f)
            remove(cat_out)
            if rep:
                times[name]["cat"].append(m["wall"])
        remove(out)
        suite.settle(name)
        info = run_python(SPLIT, [cap["path"], out, "session", "pcap"])
        files, _ = tree_size(out)
        remove(out)
        memory[name]["split"] = (info["anon_before_kb"],
                                 max(info["sampled_anon_kb"], info["anon_after_kb"]), files)
        if rep:
            times[name]["split"].append(info["seconds"])
        remove(archive)
        suite.settle(name)
        info = run_python(CREATE, [cap["path"], archive], CREATE_AFTER)
        archive_bytes[name] = os.path.getsize(archive)
        remove(archive)
        memory[name]["create"] = (info["anon_before_kb"],
                                  max(info["sampled_anon_kb"], info["anon_after_kb"]), info["flows"])
        if rep:
            times[name]["create"].append(info["seconds"])
        if cat:
            # The archive's bytes written from memory alone, as the builder writes them.
            suite.settle(name)
            write = run_python(WRITE_ALONE, [archive, str(archive_bytes[name])],
                               setup=WRITE_ALONE_SETUP)
            remove(archive)
            if rep:
                times[name]["write"].append(write["seconds"])
        return info

    try:
        for rep in range(1 if args.no_warmup else 0, args.reps + 1):
            for name in caps:
                one(rep, name)
            print(f"scaling {'warm-up' if rep == 0 else f'round {rep}'}: " + ", ".join(
                f"{n[1:]} split {times[n]['split'][-1]:.2f} s create {times[n]['create'][-1]:.2f} s "
                f"write {times[n]['write'][-1]:.2f} s"
                for n in caps if rep), flush=True)
        one(1, fixed, cat=False)
    finally:
        for p in (out, archive, cat_out):
            remove(p)

    rows = []
    per_gb = {"split": [], "create": [], "cat": [], "write": []}
    for name in caps + [fixed]:
        cap = suite.caps[name]
        gbytes = cap["bytes"] / 1e9
        t = {k: median(v) if v else None for k, v in times[name].items()}
        # create_archive against cat of the same capture, paired by round.
        over_cat = (median([c / k for c, k in zip(times[name]["create"], times[name]["cat"])])
                    if times[name]["cat"] else None)
        if name != fixed:
            per_gb["split"].append(t["split"] / gbytes)
            per_gb["create"].append(t["create"] / gbytes)
            per_gb["cat"].append(t["cat"] / gbytes)
            per_gb["write"].append(t["write"] / gbytes)
        s_before, s_peak, groups = memory[name]["split"]
        c_before, c_peak, flows = memory[name]["create"]
        rows.append([
            size_text(sizes[-1]) + " fixed" if name == fixed else name[1:],
            cap["bytes"] / MB, cap["packets"], cap["meta"].get("sessions"),
            None if t["cat"] is None else t["cat"] / gbytes,
            t["split"] and t["split"] / gbytes, t["create"] and t["create"] / gbytes,
            None if t["write"] is None else t["write"] / gbytes,
            None if over_cat is None else f"{over_cat:.2f}",
            groups, (s_peak - s_before) / 1024, flows, (c_peak - c_before) / 1024,
        ])
    columns = [("capture", 10, ""), ("MB", 6, ",.0f"), ("packets", 11, ",d"), ("sessions", 9, ",d"),
               ("cat s/GB", 8, ".3f"), ("split s/GB", 10, ".3f"), ("create s/GB", 11, ".3f"),
               ("write s/GB", 10, ".3f"),
               ("create x cat", 12, ""),
               ("split files", 11, ",d"), ("split anon+ MB", 14, ".1f"), ("flows", 9, ",d"),
               ("create anon+ MB", 15, ".1f")]
    lines = [format_table(columns, rows), ""]

    def check(label, values, target):
        ratio = max(values) / min(values)
        lines.append(f"{label}: slowest / fastest time per GB = {ratio:.3f} (target <= "
                     f"{target:.2f}): {'met' if ratio <= target else 'NOT met'}")

    check("scaling, split session/pcap", per_gb["split"], SCALING_TARGET)
    check("scaling, create_archive", per_gb["create"], SCALING_TARGET)
    ratio = max(per_gb["cat"]) / min(per_gb["cat"])
    lines.append(f"for comparison, cat of the same captures: slowest / fastest time per GB = "
                 f"{ratio:.3f} (the machine's own write speed per GB; no target)")
    ratio = max(per_gb["write"]) / min(per_gb["write"])
    lines.append(f"for comparison, each archive's bytes written from memory alone, as "
                 f"create_archive writes them (bench/write_alone.py): slowest / fastest time "
                 f"per GB = {ratio:.3f} (a floor for create_archive on this machine; no target)")
    if throttle:
        above = [f"{n[1:]} ({archive_bytes[n] / 1e9:.2f} GB)" for n in caps
                 if archive_bytes[n] > throttle]
        lines.append(f"the kernel's dirty throttle level before the rounds: {throttle / 1e9:.2f} GB "
                     f"(halfway between its background and its hard dirty limits); archives "
                     f"above it: {', '.join(above) or 'none'}. Past that level every writer "
                     f"goes at the disk's pace, cat too")
    if ref != fixed[:-len("-fixed")]:
        for op, label in (("split", "split session/pcap"), ("create", "create_archive")):
            b1, p1, g1 = memory[ref][op]
            b4, p4, g4 = memory[fixed][op]
            grow1, grow4 = (p1 - b1) * 1024, (p4 - b4) * 1024
            ratio = grow4 / max(grow1, 1)
            if op == "split":
                buffers = min(g4, 10000) * 10000
                lines.append(f"split session/pcap on {size_text(sizes[-1])} fixed: the open writers' "
                             f"buffers take at most min(files, max_sessions 10000) x buffer_bytes "
                             f"10000 = {buffers / MB:.0f} MB; beyond them "
                             f"{(grow4 - buffers) / max(g4, 1):,.0f} B per file")
            lines.append(
                f"memory, {label}: peak anonymous growth {grow1 / MB:.1f} MB on {ref[1:]} "
                f"({g1:,} {'files' if op == 'split' else 'flows'}, {grow1 / max(g1, 1):,.0f} B each), "
                f"{grow4 / MB:.1f} MB on {size_text(sizes[-1])} with the same sessions "
                f"({g4:,}): x {ratio:.2f} (target <= {MEMORY_TARGET:.2f}, independent of the "
                f"capture's size): {'met' if ratio <= MEMORY_TARGET else 'NOT met'}")
    return "\n".join(lines)


# ------------------------------------------------------------------- main

def parse_sizes(text):
    return [gencap.parse_size(t) for t in text.split(",") if t.strip()]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="Groups: " + ", ".join(GROUPS))
    add_capture_arguments(ap, keep_help="keep the captures this run generates in bench/data "
                                        "for later runs (without it they are deleted at the end; "
                                        "captures that were there already always stay)")
    ap.set_defaults(size=None, sessions=None, concurrent=None, reps=None)
    ap.add_argument("--only", help="comma-separated groups to run (default: all but scaling)")
    ap.add_argument("--splits", default=",".join(ALL_SPLITS),
                    help="strategy/output pairs of split on (a) (default: all eight)")
    ap.add_argument("--scaling", action="store_true",
                    help="also run the scaling and memory check (long; ~12 GB of disk)")
    ap.add_argument("--scaling-sizes", type=parse_sizes, default=parse_sizes("512M,1G,2G,4G"),
                    help="capture sizes of the scaling check (default 512M,1G,2G,4G)")
    ap.add_argument("--quick", action="store_true",
                    help="smoke run: 32 MB captures, 1 repetition, no warm-up, no prefault; "
                         "writes no results file unless --results is given")
    ap.add_argument("--query-flows", type=int, default=None,
                    help="sessions of capture (c) (default 1000000; quick 20000)")
    ap.add_argument("--large-size", type=gencap.parse_size, default=None,
                    help="size of capture (d) (default 1G; quick 32M)")
    ap.add_argument("--callgrind-size", type=gencap.parse_size, default=None,
                    help="size of the callgrind capture (default 8M; quick 2M)")
    ap.add_argument("--query-time", type=float, default=None,
                    help="seconds spent timing each query (default 1; quick 0.05)")
    ap.add_argument("--no-warmup", action="store_true", help="count every round")
    ap.add_argument("--idle-limit", type=float, default=30.0,
                    help="seconds to wait at most, before each timed run, for the other "
                         "processes of the machine to go idle (default 30)")
    ap.add_argument("--results", default=None,
                    help=f"results file (default {os.path.relpath(RESULTS)}; none with --quick)")
    args = ap.parse_args(argv)

    q = args.quick
    args.size = args.size or gencap.parse_size("32M" if q else "1G")
    args.sessions = args.sessions or (3200 if q else 100_000)
    args.concurrent = args.concurrent or (400 if q else 4000)
    args.reps = args.reps or (1 if q else 3)
    args.query_flows = args.query_flows or (20_000 if q else 1_000_000)
    args.large_size = args.large_size or gencap.parse_size("32M" if q else "1G")
    args.callgrind_size = args.callgrind_size or gencap.parse_size("2M" if q else "8M")
    args.query_time = args.query_time or (0.05 if q else 1.0)
    if q:
        args.no_warmup = args.no_prefault = True
        if args.scaling_sizes == parse_sizes("512M,1G,2G,4G"):
            args.scaling_sizes = parse_sizes("16M,32M,64M,128M")
    results_path = args.results or (None if q else RESULTS)
    common.IDLE_LIMIT = args.idle_limit

    groups = set(DEFAULT_GROUPS) if not args.only else set(args.only.split(","))
    if args.scaling:
        groups.add("scaling")
    unknown = groups - set(GROUPS)
    if unknown:
        ap.error(f"unknown group(s) {', '.join(sorted(unknown))}; groups: {', '.join(GROUPS)}")
    splits = [s for s in args.splits.split(",") if s]
    bad = [s for s in splits if s not in ALL_SPLITS]
    if bad:
        ap.error(f"unknown split(s) {', '.join(bad)}; choose from {', '.join(ALL_SPLITS)}")

    os.makedirs(DATA, exist_ok=True)
    build = module_build()
    started = datetime.datetime.now()
    print(f"flowsieve benchmark suite, {started:%Y-%m-%d %H:%M}, {machine()}")
    print(f"flowsieve: {build}")
    suite = Suite(args)
    suite_groups = groups - {"scaling"}
    failed = False
    try:
        # Captures (generated once, reused from bench/data/ afterwards).
        if {"split", "archive", "flows"} & groups:
            suite.capture("a", args.size, args.sessions, args.concurrent, "pcap", "imix", 4.5,
                          "classic pcap, IMIX sizes")
        if "archive" in groups:
            suite.capture("b", args.size, args.sessions, args.concurrent, "pcapng", "imix", 3.0,
                          "pcapng, nanosecond timestamps, the packets of (a)")
        if "queries" in groups:
            suite.capture("c", args.query_flows * 220, args.query_flows, None, "pcap", "small",
                          3.0, "classic pcap, 60-128-byte frames")
        if "large" in groups:
            suite.capture("d", args.large_size, None, None, "pcap", "large", 3.0,
                          "classic pcap, a few bulk flows")
        if "callgrind" in groups:
            n = max(1, round(args.sessions * args.callgrind_size / args.size))
            suite.capture("e", args.callgrind_size, n, min(n, args.concurrent), "pcap", "imix",
                          3.0, "classic pcap, IMIX sizes (callgrind)")
        for c in suite.caps.values():
            print(c["text"])
        # The captures' own dirty pages must not be written back during a timed run.
        os.sync()
        for c in suite.caps.values():
            c["touch"] = prefault_bytes(c["bytes"], args.no_prefault)
        problem = nfstream_problem() if "flows" in groups else None
        if problem:
            suite.problems["nfstream a"] = problem
            print(problem)

        text = []
        if suite_groups - {"callgrind"}:
            first = 1 if args.no_warmup else 0
            for rep in range(first, args.reps + 1):
                suite.round(rep, suite_groups, splits)
            if "queries" in groups:
                failed |= not suite.queries()

            when = datetime.datetime.now()
            rounds = f"{args.reps} round{'s' * (args.reps > 1)}" + (
                "" if args.no_warmup else " after a warm-up round")
            text += [f"flowsieve benchmark suite, {when:%Y-%m-%d %H:%M}, {machine()}",
                     f"flowsieve: {build}",
                     f"groups: {', '.join(g for g in GROUPS if g in suite_groups)}; {rounds}, "
                     f"median shown, x base the median of the rounds' ratios"
                     + ("; no memory prefault" if args.no_prefault else ""), ""]
            text += [c["text"] for n, c in suite.caps.items() if n in "abcd"]
            text += ["", format_table(Suite.COLUMNS, suite.table_rows(), left=2), ""]
            text += suite_notes(suite)
        if "callgrind" in groups:
            rows = callgrind(suite, "e")
            if rows:
                if not text:
                    text += [f"flowsieve benchmark suite, {datetime.datetime.now():%Y-%m-%d %H:%M}, "
                             f"{machine()}", f"flowsieve: {build}"]
                text += ["", f"instructions per packet (valgrind --tool=callgrind, all threads, "
                             f"minus a run on an empty capture) on {suite.caps['e']['text']}:", "",
                         format_table([("run", 20, ""), ("packets", 8, ",d"),
                                       ("instructions", 13, ",d"), ("empty capture", 13, ",d"),
                                       ("per packet", 10, ",.0f")], rows)]
        for key, why in suite.problems.items():
            text.append(f"not run or failed: {key}: {why}")
        if module_build() != build:
            text.append(f"WARNING: the flowsieve module was reinstalled during the run; now "
                        f"{module_build()}")
        if text:
            print()
            print("\n".join(text))
            if results_path:
                update_results(results_path, "suite", "## Suite\n\n```text\n" + "\n".join(text)
                               + "\n```")

        if "scaling" in groups:
            head = [f"flowsieve scaling and memory check, {datetime.datetime.now():%Y-%m-%d %H:%M}, "
                    f"{machine()}", f"flowsieve: {build}",
                    f"{args.reps} round{'s' * (args.reps > 1)}"
                    + ("" if args.no_warmup else " after a warm-up round")
                    + "; median shown; the memory run (fixed) once", ""]
            body = scaling(args, suite)
            out = "\n".join(head + [c["text"] for n, c in suite.caps.items() if n.startswith("s")]
                            + ["", body])
            if module_build() != build:
                out += f"\nWARNING: the flowsieve module was reinstalled during the run"
            print()
            print(out)
            if results_path:
                update_results(results_path, "scaling",
                               "## Scaling and memory (`--scaling`)\n\n```text\n" + out + "\n```")
        if results_path and (text or "scaling" in groups):
            print(f"\nwritten to {os.path.relpath(results_path)}")
    finally:
        for p in ("split-out", "cp-out", "cat-out", "tcpdump-out", "archive-a.fsieve",
                  "archive-b.fsieve", "archive-c.fsieve", "archive-d.fsieve", "queries.json"):
            remove(os.path.join(DATA, p))
        if not args.keep:
            for path in suite.generated:
                remove_capture(path)
    return 1 if failed else 0


def suite_notes(suite):
    """The lines under the table: what the columns do not show."""
    lines = []
    info = suite.info
    caps = suite.caps
    meds = {k: median([m["seconds"] for m in v]) for k, v in suite.runs.items() if v}
    if "create_archive a" in info:
        for cap in ("a", "b", "c", "d"):
            i = info.get(f"create_archive {cap}")
            if not i:
                continue
            growth = (max(i["sampled_anon_kb"], i["anon_after_kb"]) - i["anon_before_kb"]) * 1024
            lines.append(f"create_archive ({cap}): {i['flows']:,} flows, archive "
                         f"{i['archive_bytes'] / MB:,.0f} MB; anonymous memory growth "
                         f"{growth / MB:.1f} MB = {growth / max(i['flows'], 1):,.0f} B per flow")
    if "pipe_archive a" in info:
        i = info["pipe_archive a"]
        lines.append(f"pipe_archive (a): {i['files']:,} pcap files, {i['bytes'] / MB:,.0f} MB "
                     f"held in memory at once")
    if "read_flows a" in info:
        runs = suite.runs["read_flows a"]
        rf = median([r["info"]["read_flows"] for r in runs])
        fl = median([r["info"]["seconds"] - r["info"]["read_flows"] for r in runs])
        n = info["read_flows a"]["flows"]
        line = (f"read_flows + flows() (a): read_flows {rf:.3f} s, flows() {fl * 1e3:.0f} ms for "
                f"{n:,} flows; its temporary archive goes to /tmp (same disk)")
        if "nfstream a" in meds:
            ni = info["nfstream a"]
            line += (f"; nfstream: {ni['flows']:,} flows, {ni['meters']} metering process(es) "
                     f"besides the main one (its memory columns sum them), "
                     f"{meds['nfstream a'] / meds['read_flows a']:.1f} x the time of flowsieve")
        lines.append(line)
    for key in suite.rows:
        if key.startswith("split ") and key in info:
            i = info[key]
            cap = key.split()[-1]
            before = i["anon_before_kb"] / 1024
            lines.append(f"{suite.row[key]['run']} ({cap}): {i['files']:,} files, "
                         f"{i['out_bytes'] / MB:,.0f} MB; anonymous memory {before:.1f} MB before "
                         f"the call")
    lines += suite.notes
    busy = [suite.row[k]["run"] + f" ({suite.row[k]['input']})" for k in suite.rows
            if suite.runs[k] and suite.runs[k][0]["others"] is not None
            and median([r["others"] for r in suite.runs[k]]) > BUSY_WARNING]
    if busy:
        lines.append(f"WARNING: other processes kept more than {BUSY_WARNING:.0%} of a CPU busy "
                     f"during {len(busy)} of the runs (column other CPU %), so their times are "
                     f"not trustworthy: {', '.join(busy[:6])}{', ...' if len(busy) > 6 else ''}")
    if any(k in meds for k in ("cat a", "cat b")):
        lines.append("peak RSS of the flowsieve runs includes the pages of the memory-mapped "
                     "capture; peak anon is the process's own memory, interpreter included")
    return lines


if __name__ == "__main__":
    sys.exit(main())
