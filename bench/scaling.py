"""The scaling and memory check of the suite (run.py --scaling): time per GB
of cat, split and create_archive from 0.5 to 4 GB, and peak anonymous memory
with the same sessions on 1 GB and on the largest size. bench/README.md
describes the runs and the checks."""
import datetime
import json
import os

from common import (CREATE, CREATE_AFTER, DATA, MB, SPLIT, bench_tool, format_table, machine, measure_child,
                    median, module_build, prefault_bytes, remove, rounds_text, run_python,
                    size_text, split_defaults, tree_size)

SCALING_TARGET = 1.10          # slowest over fastest time per GB
MEMORY_TARGET = 1.10           # peak anonymous growth, 4 GB over 1 GB (same sessions)


class Scaling:
    """Time per GB of cat, split and create_archive (and the archive's bytes
    written alone) on captures of one profile from 0.5 to 4 GB, sessions in
    proportion, in interleaved rounds; then split and create_archive once on
    a capture of the largest size with the sessions of the 1 GB one, for the
    peak anonymous memory."""

    def __init__(self, args, suite):
        self.args, self.suite = args, suite
        per_byte = args.sessions / args.size
        self.sizes = sorted(set(args.scaling_sizes) | {args.size})
        self.caps = []
        for size in self.sizes:
            name = f"s{size_text(size)}"
            suite.capture(name, size, max(1, round(per_byte * size)), args.concurrent, "pcap",
                          "imix", 3.0, "classic pcap, IMIX sizes")
            self.caps.append(name)
        self.ref = f"s{size_text(args.size)}"  # the size of capture (a), for the memory check
        self.fixed = f"s{size_text(self.sizes[-1])}-fixed"
        suite.capture(self.fixed, self.sizes[-1], args.sessions, args.concurrent, "pcap", "imix",
                      3.0, f"classic pcap, IMIX sizes, the sessions of the {size_text(args.size)} "
                      f"capture")
        self.all = self.caps + [self.fixed]
        self.times = {n: {"cat": [], "split": [], "create": [], "write": []} for n in self.all}
        self.memory = {n: {} for n in self.all}
        self.archive_bytes = {}
        self.throttle = None
        self.out = os.path.join(DATA, "scaling-out")
        self.archive = os.path.join(DATA, "scaling.fsieve")
        self.cat_out = os.path.join(DATA, "cat-out")

    def prepare(self):
        self.write_alone = bench_tool("write_alone")
        for name in self.all:
            print(self.suite.caps[name]["text"])
        os.sync()
        for name in self.all:
            self.suite.caps[name]["touch"] = prefault_bytes(self.suite.caps[name]["bytes"],
                                                            self.args.no_prefault)

    def run(self):
        try:
            for rep in range(1 if self.args.no_warmup else 0, self.args.reps + 1):
                for name in self.caps:
                    self.one(rep, name)
                print(f"scaling {'warm-up' if rep == 0 else f'round {rep}'}: " + ", ".join(
                    f"{n[1:]} split {self.times[n]['split'][-1]:.2f} s create "
                    f"{self.times[n]['create'][-1]:.2f} s write {self.times[n]['write'][-1]:.2f} s"
                    for n in self.caps if rep), flush=True)
            self.one(1, self.fixed, cat=False)
        finally:
            for p in (self.out, self.archive, self.cat_out):
                remove(p)

    def one(self, rep, name, cat=True):
        """One round on one capture: cat, split, create_archive, write alone."""
        suite, cap, times = self.suite, self.suite.caps[name], self.times[name]
        if cat:
            suite.settle(name)
            with open(self.cat_out, "wb") as f:
                m = measure_child(["cat", cap["path"]], stdout=f)
            remove(self.cat_out)
            if rep:
                times["cat"].append(m["wall"])
        remove(self.out)
        suite.settle(name)
        info = run_python(SPLIT, [cap["path"], self.out, "session", "pcap"])
        files, _ = tree_size(self.out)
        remove(self.out)
        self.memory[name]["split"] = (info["anon_before_kb"],
                                      max(info["sampled_anon_kb"], info["anon_after_kb"]), files)
        if rep:
            times["split"].append(info["seconds"])
        remove(self.archive)
        suite.settle(name)
        info = run_python(CREATE, [cap["path"], self.archive], CREATE_AFTER)
        self.archive_bytes[name] = os.path.getsize(self.archive)
        remove(self.archive)
        self.memory[name]["create"] = (info["anon_before_kb"],
                                       max(info["sampled_anon_kb"], info["anon_after_kb"]),
                                       info["flows"])
        if rep:
            times["create"].append(info["seconds"])
        if cat:
            suite.settle(name)
            r = measure_child([self.write_alone, self.archive, str(self.archive_bytes[name])])
            remove(self.archive)
            written = json.loads(r["out"])
            self.throttle = self.throttle or written["throttle_bytes"]
            if rep:
                times["write"].append(written["seconds"])

    def table(self):
        rows = []
        per_gb = {"split": [], "create": [], "cat": [], "write": []}
        for name in self.all:
            cap = self.suite.caps[name]
            gbytes = cap["bytes"] / 1e9
            t = {k: median(v) if v else None for k, v in self.times[name].items()}
            # create_archive against cat of the same capture, paired by round.
            over_cat = (median([c / k for c, k in zip(self.times[name]["create"],
                                                      self.times[name]["cat"])])
                        if self.times[name]["cat"] else None)
            if name != self.fixed:
                for k in per_gb:
                    per_gb[k].append(t[k] / gbytes)
            s_before, s_peak, groups = self.memory[name]["split"]
            c_before, c_peak, flows = self.memory[name]["create"]
            rows.append([
                size_text(self.sizes[-1]) + " fixed" if name == self.fixed else name[1:],
                cap["bytes"] / MB, cap["packets"], cap["meta"].get("sessions"),
                None if t["cat"] is None else t["cat"] / gbytes,
                t["split"] and t["split"] / gbytes, t["create"] and t["create"] / gbytes,
                None if t["write"] is None else t["write"] / gbytes,
                None if over_cat is None else f"{over_cat:.2f}",
                groups, (s_peak - s_before) / 1024, flows, (c_peak - c_before) / 1024,
            ])
        columns = [("capture", 10, ""), ("MB", 6, ",.0f"), ("packets", 11, ",d"),
                   ("sessions", 9, ",d"), ("cat s/GB", 8, ".3f"), ("split s/GB", 10, ".3f"),
                   ("create s/GB", 11, ".3f"), ("write s/GB", 10, ".3f"), ("create x cat", 12, ""),
                   ("split files", 11, ",d"), ("split anon+ MB", 14, ".1f"), ("flows", 9, ",d"),
                   ("create anon+ MB", 15, ".1f")]
        return format_table(columns, rows), per_gb

    def checks(self, per_gb):
        lines = []
        for label, key in (("scaling, split session/pcap", "split"),
                           ("scaling, create_archive", "create")):
            ratio = max(per_gb[key]) / min(per_gb[key])
            lines.append(f"{label}: slowest / fastest time per GB = {ratio:.3f} (target <= "
                         f"{SCALING_TARGET:.2f}): {'met' if ratio <= SCALING_TARGET else 'NOT met'}")
        ratio = max(per_gb["cat"]) / min(per_gb["cat"])
        lines.append(f"for comparison, cat of the same captures: slowest / fastest time per GB = "
                     f"{ratio:.3f} (the machine's own write speed per GB; no target)")
        ratio = max(per_gb["write"]) / min(per_gb["write"])
        lines.append(f"for comparison, each archive's bytes written from memory alone, through "
                     f"create_archive's own file writer (bench/write_alone.cc): slowest / fastest "
                     f"time per GB = {ratio:.3f} (a floor for create_archive on this machine; no "
                     f"target)")
        if self.throttle:
            above = [f"{n[1:]} ({self.archive_bytes[n] / 1e9:.2f} GB)" for n in self.caps
                     if self.archive_bytes[n] > self.throttle]
            lines.append(f"the kernel's dirty throttle level, as the engine reads it: "
                         f"{self.throttle / 1e9:.2f} GB (halfway between its background and its "
                         f"hard dirty limits); archives above it: {', '.join(above) or 'none'}. "
                         f"Past that level every writer goes at the disk's pace, cat too")
        if self.ref != self.fixed[:-len("-fixed")]:
            lines += self.memory_checks()
        return lines

    def memory_checks(self):
        lines = []
        max_sessions, buffer_bytes = split_defaults()
        largest = size_text(self.sizes[-1])
        for op, label in (("split", "split session/pcap"), ("create", "create_archive")):
            b1, p1, g1 = self.memory[self.ref][op]
            b4, p4, g4 = self.memory[self.fixed][op]
            grow1, grow4 = (p1 - b1) * 1024, (p4 - b4) * 1024
            ratio = grow4 / max(grow1, 1)
            if op == "split":
                buffers = min(g4, max_sessions) * buffer_bytes
                lines.append(f"split session/pcap on {largest} fixed: the open writers' buffers "
                             f"take at most min(files, max_sessions {max_sessions}) x buffer_bytes "
                             f"{buffer_bytes} = {buffers / MB:.0f} MB; beyond them "
                             f"{(grow4 - buffers) / max(g4, 1):,.0f} B per file")
            lines.append(
                f"memory, {label}: peak anonymous growth {grow1 / MB:.1f} MB on {self.ref[1:]} "
                f"({g1:,} {'files' if op == 'split' else 'flows'}, {grow1 / max(g1, 1):,.0f} B "
                f"each), {grow4 / MB:.1f} MB on {largest} with the same sessions ({g4:,}): "
                f"x {ratio:.2f} (target <= {MEMORY_TARGET:.2f}, independent of the capture's "
                f"size): {'met' if ratio <= MEMORY_TARGET else 'NOT met'}")
        return lines


def scaling_text(args, suite, build):
    scaling = Scaling(args, suite)
    scaling.prepare()
    scaling.run()
    table, per_gb = scaling.table()
    head = [f"flowsieve scaling and memory check, {datetime.datetime.now():%Y-%m-%d %H:%M}, "
            f"{machine()}", f"flowsieve: {build}",
            rounds_text(args) + "; median shown; the memory run (fixed) once", ""]
    lines = head + [suite.caps[n]["text"] for n in scaling.all] + ["", table, ""]
    lines += scaling.checks(per_gb)
    if module_build() != build:
        lines.append("WARNING: the flowsieve module was reinstalled during the run")
    return "\n".join(lines)
