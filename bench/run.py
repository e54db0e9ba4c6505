#!/usr/bin/env python3
"""The benchmark suite of flowsieve: every timed run against its baseline and
its target, side by side in one run on this machine.

    python3 bench/run.py --keep                # the suite (about 25 minutes)
    python3 bench/run.py --quick               # smoke run: small captures, 1 round
    python3 bench/run.py --only split,archive --reps 5 --keep
    python3 bench/run.py --scaling --keep      # the suite, then the scaling and memory check

The runs are the table RUNS below; bench/README.md says what each measures,
how every run is prepared and what the columns mean.
"""
import argparse
import dataclasses
import datetime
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
from common import (CREATE, CREATE_AFTER, DATA, MB, SPLIT, add_capture_arguments,  # noqa: E402
                    ensure_capture, fmt_time, format_table, machine, measure_child, median,
                    module_build, prefault_bytes, remove, remove_capture, rounds_text, run_python,
                    settle, tree_size, update_results)
from scaling import scaling_text  # noqa: E402

RESULTS = os.path.join(HERE, "RESULTS.md")

GROUPS = ("split", "archive", "flows", "queries", "large", "callgrind", "scaling")
DEFAULT_GROUPS = GROUPS[:-1]
STRATEGIES = ("session", "flow", "host", "nosplit")
OUTPUT_TYPES = ("pcap", "l7")
ALL_SPLITS = [f"{s}/{o}" for s in STRATEGIES for o in OUTPUT_TYPES]

QUERY_TARGET_US = 20.0         # median of one query, without creating its result objects
FLOW_TARGET_US = 1.0           # cost of one returned Flow
BUSY_WARNING = 0.25            # other processes' CPU share of a run worth a warning


@dataclasses.dataclass(frozen=True)
class Run:
    """One timed run of a round: a row of the table."""
    key: str                 # unique; a baseline names it
    name: str                # the table's "run" column
    cap: str                 # the capture it reads
    groups: frozenset        # it runs when any of these groups is chosen
    method: str              # the Suite method that times it
    base: str = None         # the key of its baseline, timed in the same round
    target: float = None     # the largest ratio to the baseline that meets the goal
    split: str = None        # strategy/output of a split
    keep: bool = False       # create_archive: keep the archive for the next run
    keep_last: bool = False  # create_archive: keep the last round's archive


def split_runs(cap, configs, targets=None):
    """A split and, as its baseline, cp -r of its own output (one row each)."""
    return [Run(f"split {c} {cap}", f"split {c}", cap, frozenset({"split" if cap == "a" else "large"}),
                "split", base=f"cp -r {c} {cap}", target=(targets or {}).get(c), split=c)
            for c in configs]


ARCHIVE = frozenset({"archive"})
# In the order of a round, which is the order of the table.
RUNS = [
    Run("cat a", "cat capture > file", "a", frozenset({"split", "archive", "flows"}), "cat"),
    Run("tcpdump a", "tcpdump -r capture -w file", "a", ARCHIVE, "tcpdump", base="cat a"),
    Run("create_archive a", "create_archive", "a", ARCHIVE, "create_archive", base="cat a",
        target=1.25, keep=True),
    Run("pipe_archive a", "pipe_archive (its archive)", "a", ARCHIVE, "pipe_archive",
        base="cat a"),
    Run("cat b", "cat capture > file", "b", ARCHIVE, "cat"),
    Run("tcpdump b", "tcpdump -r capture -w file", "b", ARCHIVE, "tcpdump", base="cat b"),
    Run("create_archive b", "create_archive", "b", ARCHIVE, "create_archive", base="cat b",
        target=1.40),
    # read_flows + flows() at least 20 x faster than nfstream
    Run("read_flows a", "read_flows + flows()", "a", frozenset({"flows"}), "read_flows",
        base="nfstream a", target=1 / 20),
    Run("nfstream a", "nfstream (no stats, no dissection)", "a", frozenset({"flows"}),
        "nfstream"),
    *split_runs("a", ALL_SPLITS, {"session/pcap": 1.25, "flow/pcap": 1.25,
                                  "nosplit/pcap": 1.25, "host/pcap": 1.5}),
    Run("cat d", "cat capture > file", "d", frozenset({"large"}), "cat"),
    Run("create_archive d", "create_archive", "d", frozenset({"large"}), "create_archive",
        base="cat d"),
    *split_runs("d", ["session/pcap"]),
    Run("cat c", "cat capture > file", "c", frozenset({"queries"}), "cat"),
    # The last round's archive stays for the queries.
    Run("create_archive c", "create_archive", "c", frozenset({"queries"}), "create_archive",
        base="cat c", keep_last=True),
]

# Timed bodies for common.run_python (the import stays out of the timing).
READ = """
archive = flowsieve.read_flows(sys.argv[1])
marks["read_flows"] = time.perf_counter()
flows = archive.flows()
"""
READ_AFTER = """
result["flows"] = len(flows)
result["temp"] = "/tmp/flowsieve_py_%d.fsieve" % os.getpid()
"""
PIPE = "exported = flowsieve.pipe_archive(sys.argv[1])"
PIPE_AFTER = 'result["files"] = len(exported)\nresult["bytes"] = sum(map(len, exported))'
NFSTREAM_SETUP = "import nfstream"
NFSTREAM = """
streamer = nfstream.NFStreamer(source=sys.argv[1], statistical_analysis=False, n_dissections=0)
flows = [flow for flow in streamer]
"""
NFSTREAM_AFTER = 'result["flows"] = len(flows)\nresult["meters"] = streamer.n_meters'

# The query benchmark (queries.py) in a child process, its rows to a JSON file.
QUERIES = """
import json, sys
sys.path.insert(0, sys.argv[1])
import queries
rows, mismatches = queries.query_bench(sys.argv[2], sys.argv[3], float(sys.argv[4]))
with open(sys.argv[5], "w") as f:
    json.dump({"rows": rows, "mismatches": mismatches}, f)
"""

# One call of split or create_archive, under callgrind.
CALLGRIND_SPLIT = "import flowsieve, sys\nflowsieve.split(sys.argv[1], sys.argv[2])"
CALLGRIND_CREATE = "import flowsieve, sys\nflowsieve.create_archive(sys.argv[1], sys.argv[2])"

# The outputs runs leave under DATA, removed at the end whatever happened.
OUTPUTS = ("split-out", "cp-out", "cat-out", "tcpdump-out", "archive-a.fsieve",
           "archive-b.fsieve", "archive-c.fsieve", "archive-d.fsieve", "queries.json")


# ---------------------------------------------------------------- helpers

def nfstream_problem():
    """None when nfstream imports here, else why not."""
    done = subprocess.run([sys.executable, "-c", "import nfstream"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode == 0:
        return None
    last = done.stdout.strip().splitlines()[-1:] or ["(no message)"]
    return f"nfstream cannot be imported: {last[0]} (install it: python3 -m pip install nfstream)"


def read_flows_temp_cleanup(info):
    """The Archive of read_flows removes its temporary file when it is
    destroyed; make sure nothing is left should the child have died first."""
    path = info.get("temp")
    if path:
        for p in (path, path + ".tmp"):
            if os.path.lexists(p):
                os.remove(p)


# ----------------------------------------------------------------- suite

class Suite:
    """The timed runs of one invocation: the captures, the rows of the table
    and the measurements of every round."""

    def __init__(self, args, groups, splits):
        self.args = args
        self.caps = {}       # name: dict(path, meta, bytes, packets, touch, text)
        self.generated = []  # captures this run generated
        self.plan = [r for r in RUNS if r.groups & groups
                     and (r.split is None or r.cap != "a" or r.split in splits)]
        self.runs = {}       # key: [measurement]
        self.rows = []       # keys in table order
        self.row = {}        # key: dict(run, input, base, target, bytes, packets)
        self.notes = []
        self.info = {}       # key: child info of the last round
        self.last = {}       # key: seconds of the last round, counted or not
        self.problems = {}   # what could not run, and why
        for run in self.plan:
            if run.split:
                self.define(run.key, run.name, run.cap, run.base, run.target,
                            base_text="cp -r own output")
                self.define(run.base, f"cp -r of {run.split} output", run.cap, packets=0)
            else:
                self.define(run.key, run.name, run.cap, run.base, run.target)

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
        for key in self.rows:
            row = self.row[key]
            if row["input"] == name and row["bytes"] is None and not key.startswith("cp -r"):
                row["bytes"], row["packets"] = nbytes, meta["packets"]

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
        self.last[key] = m["seconds"]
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

    # -- the timed runs: each returns its measurement, or None when it cannot run

    def cat(self, rep, run):
        out = os.path.join(DATA, "cat-out")
        self.settle(run.cap)
        with open(out, "wb") as f:
            m = self.from_child(measure_child(["cat", self.caps[run.cap]["path"]], stdout=f))
        remove(out)
        return self.record(rep, run.key, m)

    def tcpdump(self, rep, run):
        if shutil.which("tcpdump") is None:
            self.problems[run.key] = "tcpdump is not installed (apt-get install tcpdump)"
            return None
        out = os.path.join(DATA, "tcpdump-out")
        self.settle(run.cap)
        m = self.from_child(measure_child(["tcpdump", "-r", self.caps[run.cap]["path"], "-w", out],
                                          stderr=subprocess.DEVNULL))
        remove(out)
        return self.record(rep, run.key, m)

    def create_archive(self, rep, run):
        out = os.path.join(DATA, f"archive-{run.cap}.fsieve")
        remove(out)
        self.settle(run.cap)
        m = self.from_python(run_python(CREATE, [self.caps[run.cap]["path"], out], CREATE_AFTER))
        m["info"]["archive_bytes"] = os.path.getsize(out)
        self.record(rep, run.key, m)
        if not (run.keep or run.keep_last and rep == self.args.reps):
            remove(out)
        return m

    def pipe_archive(self, rep, run):
        """pipe_archive of the archive the create_archive run before it kept."""
        archive = os.path.join(DATA, f"archive-{run.cap}.fsieve")
        self.row[run.key]["bytes"] = os.path.getsize(archive)
        self.settle(run.cap, path=archive)
        m = self.from_python(run_python(PIPE, [archive], PIPE_AFTER))
        remove(archive)
        return self.record(rep, run.key, m)

    def read_flows(self, rep, run):
        self.settle(run.cap)
        info = run_python(READ, [self.caps[run.cap]["path"]], READ_AFTER)
        read_flows_temp_cleanup(info)
        return self.record(rep, run.key, self.from_python(info))

    def nfstream(self, rep, run):
        if run.key in self.problems:
            return None
        self.settle(run.cap)
        try:
            info = run_python(NFSTREAM, [self.caps[run.cap]["path"]], NFSTREAM_AFTER,
                              setup=NFSTREAM_SETUP, tree=True)
        except (RuntimeError, ValueError) as e:
            self.problems[run.key] = f"nfstream failed on this capture: {e}"
            print(self.problems[run.key], flush=True)
            return None
        return self.record(rep, run.key, self.from_python(info, tree=True))

    def split(self, rep, run):
        """The split, then cp -r of its output (the baseline's row)."""
        strategy, output = run.split.split("/")
        out = os.path.join(DATA, "split-out")
        copy = os.path.join(DATA, "cp-out")
        for p in (out, copy):
            remove(p)
        self.settle(run.cap)
        m = self.from_python(run_python(SPLIT, [self.caps[run.cap]["path"], out, strategy, output]))
        files, nbytes = tree_size(out)
        m["info"].update(files=files, out_bytes=nbytes)
        self.row[run.base]["bytes"] = nbytes
        self.record(rep, run.key, m)
        # Without sync: the split's output stays dirty in the page cache, as
        # the capture's copy did for cat.
        self.settle(run.cap, sync=False)
        c = self.from_child(measure_child(["cp", "-r", out, copy]))
        for p in (out, copy):
            remove(p)
        self.record(rep, run.base, c)
        return m

    def round(self, rep):
        tag = "warm-up" if rep == 0 and not self.args.no_warmup else f"round {rep}"
        for run in self.plan:
            m = getattr(self, run.method)(rep, run)
            if m is None:
                continue
            line = f"{tag}: {run.name} ({run.cap}) {fmt_time(m['seconds'])}"
            if run.split:
                line += f", cp -r of its output {fmt_time(self.last[run.base])}"
            print(line, flush=True)

    # -- queries

    def queries(self):
        """Runs the query benchmark (queries.py) on the archive of (c), in a
        child; adds its figures to the table. Returns whether every query
        gave what the flow table says it should."""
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
        self.add_query_rows({row[0]: row for row in q["rows"]}, r["peak_rss_kb"])
        for m in q["mismatches"]:
            self.problems[f"query {m}"] = f"MISMATCH: {m}"
        return not q["mismatches"]

    def add_query_rows(self, rows, peak_rss_kb):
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
            add(f"q {label}", f"{label} ({results(label):,})", rows[label][4], None)
        for label in ("find_by_ip, busiest addr", "find_by_port, busiest port"):
            add(f"q per-flow {label}", f"{label.split(',')[0]}: per Flow", rows[label][7] / 1e3,
                FLOW_TARGET_US)
        add("q per-flow flows()", f"flows() ({results('flows() (whole table)'):,}): per Flow",
            per_flow_ns / 1e3, FLOW_TARGET_US)
        floor = rows["len(archive) (call floor)"][4]
        self.notes.append(f"queries: call floor (len(archive)) {floor:.2f} us; one Flow from "
                          f"get_flow about {(rows['get_flow(id)'][4] - floor) * 1e3:.0f} ns over "
                          f"the floor; peak RSS of the query process {peak_rss_kb / 1024:.0f} MB")

    # -- the table

    COLUMNS = [("run", 36, ""), ("in", 2, ""), ("median", 10, ""), ("spread %", 8, ".0f"),
               ("x base", 6, ""), ("baseline", 17, ""), ("target", 7, ""), ("met", 3, ""),
               ("MB/s", 6, ".0f"), ("Mpkt/s", 6, ".2f"), ("peak RSS MB", 11, ".0f"),
               ("peak anon MB", 12, ".1f"), ("other CPU %", 11, ".0f")]

    def medians(self):
        return {k: median([m["seconds"] for m in v]) for k, v in self.runs.items() if v}

    def table_rows(self):
        meds = self.medians()
        return [self.table_row(key, meds) for key in self.rows]

    def table_row(self, key, meds):
        row = self.row[key]
        runs = self.runs[key]
        if not runs:
            return [row["run"], row["input"], "not run"] + [None] * 10
        m = meds[key]
        target = row["target"]
        if row.get("query"):
            met = None if target is None else ("yes" if row["checked"] <= target else "NO")
            return [row["run"], row["input"], fmt_time(m), None, None, None,
                    None if target is None else f"{target:g} us", met] + [None] * 5
        times = [r["seconds"] for r in runs]
        spread = (max(times) - min(times)) / m * 100 if len(times) > 1 else None
        base = row["base"]
        # Paired by round: this machine's speed drifts by tens of percent from
        # minute to minute, and a run and its baseline, timed one right after
        # the other, drift together.
        ratio = self.paired_ratio(key, base) if base in meds else None
        base_text = row["base_text"] or (
            f"{self.row[base]['run'].split(' ')[0]} ({self.row[base]['input']})" if base else None)
        if base and base not in meds:
            base_text = f"{base_text}: not run"
        met = None
        if target is not None and ratio is not None:
            met = "yes" if ratio <= target else "NO"
        nbytes, packets = row["bytes"], row["packets"]
        return [
            row["run"], row["input"], fmt_time(m), spread,
            None if ratio is None else f"{ratio:.2f}", base_text,
            None if target is None else f"<= {target:.2f}", met,
            nbytes / MB / m if nbytes else None,
            packets / m / 1e6 if packets else None,
            max(r["rss_kb"] for r in runs) / 1024,
            max(r["anon_kb"] for r in runs) / 1024,
            median([r["others"] for r in runs]) * 100,
        ]


def suite_notes(suite):
    """The lines under the table: what the columns do not show."""
    lines = []
    info = suite.info
    meds = suite.medians()
    for cap in ("a", "b", "c", "d"):
        i = info.get(f"create_archive {cap}")
        if i:
            growth = (max(i["sampled_anon_kb"], i["anon_after_kb"]) - i["anon_before_kb"]) * 1024
            lines.append(f"create_archive ({cap}): {i['flows']:,} flows, archive "
                         f"{i['archive_bytes'] / MB:,.0f} MB; anonymous memory growth "
                         f"{growth / MB:.1f} MB = {growth / max(i['flows'], 1):,.0f} B per flow")
    if "pipe_archive a" in info:
        i = info["pipe_archive a"]
        lines.append(f"pipe_archive (a): {i['files']:,} pcap files, {i['bytes'] / MB:,.0f} MB "
                     f"held in memory at once")
    if "read_flows a" in info and suite.runs["read_flows a"]:
        lines.append(read_flows_note(suite, meds))
    for key in suite.rows:
        if key.startswith("split ") and key in info:
            i = info[key]
            lines.append(f"{suite.row[key]['run']} ({suite.row[key]['input']}): {i['files']:,} "
                         f"files, {i['out_bytes'] / MB:,.0f} MB; anonymous memory "
                         f"{i['anon_before_kb'] / 1024:.1f} MB before the call")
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


def read_flows_note(suite, meds):
    runs = suite.runs["read_flows a"]
    rf = median([r["info"]["read_flows"] for r in runs])
    fl = median([r["info"]["seconds"] - r["info"]["read_flows"] for r in runs])
    n = suite.info["read_flows a"]["flows"]
    line = (f"read_flows + flows() (a): read_flows {rf:.3f} s, flows() {fl * 1e3:.0f} ms for "
            f"{n:,} flows; its temporary archive goes to /tmp (same disk)")
    if "nfstream a" in meds:
        ni = suite.info["nfstream a"]
        line += (f"; nfstream: {ni['flows']:,} flows, {ni['meters']} metering process(es) "
                 f"besides the main one (its memory columns sum them), "
                 f"{meds['nfstream a'] / meds['read_flows a']:.1f} x the time of flowsieve")
    return line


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
    capture minus a run on an empty capture (the same header, no packets)."""
    if shutil.which("valgrind") is None:
        suite.problems["callgrind"] = "valgrind is not installed (apt-get install valgrind)"
        return []
    c = suite.caps[cap]
    empty = os.path.join(DATA, "callgrind-empty.pcap")
    with open(c["path"], "rb") as src, open(empty, "wb") as dst:
        dst.write(src.read(24))  # the file header the generator wrote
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


def callgrind_text(suite):
    rows = callgrind(suite, "e")
    if not rows:
        return []
    return ["", f"instructions per packet (valgrind --tool=callgrind, all threads, minus a run "
                f"on an empty capture) on {suite.caps['e']['text']}:", "",
            format_table([("run", 20, ""), ("packets", 8, ",d"), ("instructions", 13, ",d"),
                          ("empty capture", 13, ",d"), ("per packet", 10, ",.0f")], rows)]


# ------------------------------------------------------------------- main

def parse_sizes(text):
    return [gencap.parse_size(t) for t in text.split(",") if t.strip()]


def parse_args(argv):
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
    args.results = args.results or (None if q else RESULTS)

    args.groups = set(DEFAULT_GROUPS) if not args.only else set(args.only.split(","))
    if args.scaling:
        args.groups.add("scaling")
    unknown = args.groups - set(GROUPS)
    if unknown:
        ap.error(f"unknown group(s) {', '.join(sorted(unknown))}; groups: {', '.join(GROUPS)}")
    args.splits = [s for s in args.splits.split(",") if s]
    bad = [s for s in args.splits if s not in ALL_SPLITS]
    if bad:
        ap.error(f"unknown split(s) {', '.join(bad)}; choose from {', '.join(ALL_SPLITS)}")
    return args


def prepare_captures(args, suite):
    """Generates the captures the chosen groups read (or reuses them from
    bench/data/), and readies them for the timed runs."""
    groups = args.groups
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


def suite_text(args, suite, build):
    """Runs the rounds, the queries and callgrind; returns the report's lines
    and whether every query gave the right results."""
    groups = args.groups - {"scaling"}
    text, queries_ok = [], True
    if groups - {"callgrind"}:
        for rep in range(1 if args.no_warmup else 0, args.reps + 1):
            suite.round(rep)
        if "queries" in groups:
            queries_ok = suite.queries()
        text += [f"flowsieve benchmark suite, {datetime.datetime.now():%Y-%m-%d %H:%M}, "
                 f"{machine()}", f"flowsieve: {build}",
                 f"groups: {', '.join(g for g in GROUPS if g in groups)}; {rounds_text(args)}, "
                 f"median shown, x base the median of the rounds' ratios"
                 + ("; no memory prefault" if args.no_prefault else ""), ""]
        text += [c["text"] for n, c in suite.caps.items() if n in "abcd"]
        text += ["", format_table(Suite.COLUMNS, suite.table_rows(), left=2), ""]
        text += suite_notes(suite)
    if "callgrind" in groups:
        lines = callgrind_text(suite)
        if lines and not text:
            text += [f"flowsieve benchmark suite, {datetime.datetime.now():%Y-%m-%d %H:%M}, "
                     f"{machine()}", f"flowsieve: {build}"]
        text += lines
    for key, why in suite.problems.items():
        text.append(f"not run or failed: {key}: {why}")
    if module_build() != build:
        text.append(f"WARNING: the flowsieve module was reinstalled during the run; now "
                    f"{module_build()}")
    return text, queries_ok


def main(argv=None):
    args = parse_args(argv)
    common.IDLE_LIMIT = args.idle_limit
    os.makedirs(DATA, exist_ok=True)
    build = module_build()
    print(f"flowsieve benchmark suite, {datetime.datetime.now():%Y-%m-%d %H:%M}, {machine()}")
    print(f"flowsieve: {build}")
    suite = Suite(args, args.groups, args.splits)
    queries_ok = True
    try:
        prepare_captures(args, suite)
        text, queries_ok = suite_text(args, suite, build)
        if text:
            print()
            print("\n".join(text))
            if args.results:
                update_results(args.results, "suite",
                               "## Suite\n\n```text\n" + "\n".join(text) + "\n```")
        if "scaling" in args.groups:
            out = scaling_text(args, suite, build)
            print()
            print(out)
            if args.results:
                update_results(args.results, "scaling",
                               "## Scaling and memory (`--scaling`)\n\n```text\n" + out + "\n```")
        if args.results and (text or "scaling" in args.groups):
            print(f"\nwritten to {os.path.relpath(args.results)}")
    finally:
        for p in OUTPUTS:
            remove(os.path.join(DATA, p))
        if not args.keep:
            for path in suite.generated:
                remove_capture(path)
    return 0 if queries_ok else 1


if __name__ == "__main__":
    sys.exit(main())
