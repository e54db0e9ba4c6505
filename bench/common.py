"""What the benchmark scripts share: the cached captures, the preparation of
each timed run (page cache, free memory), timing a child process while
sampling its memory, the median tables and the machine's description.

See bench/README.md for the method and why each step is needed here.
"""
import ctypes
import datetime
import hashlib
import importlib.util
import inspect
import json
import mmap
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
PREFAULT_MARGIN = 1 << 30  # free memory settle() leaves untouched


# ---------------------------------------------------------------- captures

def ensure_capture(size, sessions, concurrent, fmt="pcap", profile="imix", seed=1,
                   need=0):
    """The capture for these options under bench/data/, generated unless a
    file of that name (the name changes with every option and with the
    generator's source) is already there.

    need: bytes of free disk space the whole run takes; checked only when the
    capture has to be generated. Returns (path, meta, generated), meta holding
    at least "packets" and "sessions" (None when unknown)."""
    os.makedirs(DATA, exist_ok=True)
    path = os.path.join(DATA, gencap.cached_name(size, sessions, concurrent, fmt, profile, seed))
    meta_path = path + ".json"
    generated = False
    if os.path.exists(path):
        print(f"reusing {os.path.relpath(path)}")
    else:
        free = shutil.disk_usage(DATA).free
        if free < need:
            sys.exit(f"not enough disk space in {DATA}: {free / 1e9:.1f} GB free, "
                     f"{need / 1e9:.1f} GB needed")
        summary = gencap.generate(path, size, sessions, concurrent, fmt, profile, seed)
        with open(meta_path, "w") as f:
            json.dump(summary, f)
        generated = True
        print(f"generated {os.path.relpath(path)} in {summary['seconds']:.1f} s")
    if os.path.exists(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)
    else:
        meta = {"packets": count_packets(path), "sessions": None}
    return path, meta, generated


def bench_tool(target):
    """The path of a small tool of bench/ (CMake target TARGET) built against
    the core of this source tree, into build/bench-tools."""
    root = os.path.dirname(HERE)
    build = os.path.join(root, "build", "bench-tools")
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(["cmake", "-S", root, "-B", build, *generator, "-DCMAKE_BUILD_TYPE=Release",
                    "-DFLOWSIEVE_BUILD_PYTHON=OFF", "-DFLOWSIEVE_BUILD_BENCH_TOOLS=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", target], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, target)


def remove_capture(path):
    """Deletes a capture of ensure_capture() and its summary."""
    remove(path)
    remove(path + ".json")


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


# ------------------------------------------------- before each timed run

def status_meminfo():
    out = {}
    with open("/proc/meminfo") as f:
        for line in f:
            name, _, rest = line.partition(":")
            out[name] = int(rest.split()[0])
    return out


def mem_free():
    return status_meminfo().get("MemFree", 0) * 1024


def prefault_bytes(cap_bytes, disabled=False, factor=4):
    """Memory to touch before each timed run: factor x the capture's size plus
    512 MB (the run's output in the page cache, its buffers, some slack);
    settle() keeps it below the free memory of the moment. 0 when disabled.

    The kernel does not hand the touched pages back out first, so the more of
    the free memory is warm, the likelier the run's new page cache is. With
    1.5 x, cat of a 1 GB capture took 0.3 s in some runs and 1-2.6 s in others
    of one session (all of it copying into page cache the host had taken
    back); with 4 x, 0.28-0.35 s."""
    if disabled:
        return 0
    return int(cap_bytes * factor + (512 << 20))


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


def cpu_busy_seconds():
    """CPU seconds all CPUs spent busy since boot (user, nice, system, irq,
    softirq and steal time of /proc/stat)."""
    with open("/proc/stat") as f:
        fields = f.readline().split()[1:]
    user, nice, system, _idle, _iowait, irq, softirq, steal = (int(v) for v in fields[:8])
    return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK")


IDLE_LIMIT = 30.0  # seconds wait_for_idle() waits at most by default


def wait_for_idle(window=0.5, busy=0.1, limit=None):
    """Waits until the machine was idle (less than `busy` CPUs busy) for one
    window of `window` seconds, at most `limit` seconds (IDLE_LIMIT when not
    given). Another process compiling or benchmarking on this 2-core machine
    otherwise lands in the middle of a timed run. Returns the seconds waited."""
    limit = IDLE_LIMIT if limit is None else limit
    start = time.monotonic()
    while True:
        b0 = cpu_busy_seconds()
        time.sleep(window)
        if cpu_busy_seconds() - b0 < busy * window or time.monotonic() - start > limit:
            return time.monotonic() - start


def read_through(path):
    """Reads the file, so that all of it is in the page cache."""
    with open(path, "rb", buffering=0) as f:
        while f.read(1 << 24):
            pass


def cached_fraction(path):
    """The share of the file's pages in the page cache (mincore() on a
    mapping of it); 1 for an empty file or a directory."""
    size = os.path.getsize(path) if os.path.isfile(path) else 0
    if size == 0:
        return 1.0
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long)
    libc.mincore.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p)
    libc.munmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t)
    page = os.sysconf("SC_PAGE_SIZE")
    pages = (size + page - 1) // page
    vector = ctypes.create_string_buffer(pages)
    fd = os.open(path, os.O_RDONLY)
    try:
        address = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if address in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), f"mmap {path}")
        try:
            if libc.mincore(address, size, vector) != 0:
                raise OSError(ctypes.get_errno(), f"mincore {path}")
        finally:
            libc.munmap(address, size)
    finally:
        os.close(fd)
    return sum(b & 1 for b in vector.raw) / pages


def cache_afresh(path):
    """Drops the file from the page cache and reads it back in. How a cached
    file is laid out in memory depends on how it got there: read from disk it
    sits in large folios, written (a capture just generated) in single pages,
    and mapping single pages costs about 0.2 s of CPU per GB more. The kernel
    here also drops file cache that was idle for about a minute, so without
    this a capture drifts from one layout to the other during a run. Read
    afresh, every timed run starts from the layout of a capture read from
    disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    read_through(path)


def settle(touch, capture, sync=True):
    """Before a timed run: nothing left to write back, no other process busy
    (see wait_for_idle()), the capture in the page cache, freshly read (see
    cache_afresh()), warm free memory."""
    if sync:
        os.sync()
    if touch:
        wait_for_page_reporting()
        wait_for_idle()
    cache_afresh(capture)
    # Touching more than the free memory makes the kernel reclaim page cache,
    # and the file just read is the first it takes: read once, it sits on the
    # inactive list. A 4 GB capture lost up to 0.8 GB that way, which the
    # timed run then read from disk.
    prefault(min(touch, mem_free() - PREFAULT_MARGIN))
    # Reclaim of idle page cache (here DAMON's pageout of memory idle for a
    # minute, at up to 128 MB/s) also takes some of the capture meanwhile:
    # reading it again brings those pages back, and marks all of it as just
    # used (a few MB may go during that read itself, hence more than once).
    for _ in range(3):
        read_through(capture)
        cached = cached_fraction(capture)
        if cached == 1:
            break
    else:
        print(f"warning: {capture}: only {cached:.1%} in the page cache before a timed run",
              flush=True)


# ------------------------------------------------------- timed children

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


def descendants(pid):
    """The process ids of pid's children, grandchildren and so on."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/children") as f:
                    kids = [int(k) for k in f.read().split()]
            except (OSError, ValueError):
                continue
            out.extend(kids)
            todo.extend(kids)
    return out


def measure_child(argv, stdout=None, stderr=None, interval=0.005, tree=False, stdin=None):
    """Runs argv to completion while sampling its memory from /proc. Returns a
    dict: wall (seconds), peak_rss_kb, peak_anon_kb, out (captured stdout,
    or None when stdout was given), cpu (the child's user + system seconds,
    its waited-for children included) and others_cpu (CPU seconds the rest of
    the machine spent busy meanwhile: other processes, and kernel threads
    such as writeback, which may work for the child).

    The peak RSS is the child's VmHWM as last sampled from /proc, or its
    ru_maxrss when that is smaller (ru_maxrss also counts what this process
    held when it spawned the child, since the child starts on its memory).
    With tree, the child's descendants are sampled too and the peaks are of
    the sums of VmRSS and of RssAnon over the processes."""
    capture = stdout is None
    self0 = os.times()
    busy0 = cpu_busy_seconds()
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE if capture else stdout,
                            stderr=stderr)
    peak_anon = hwm = 0
    done = threading.Event()

    def sample():
        nonlocal peak_anon, hwm
        while not done.is_set():
            if tree:
                anon = rss = 0
                for pid in [proc.pid] + descendants(proc.pid):
                    v = status_kb(pid, ("RssAnon", "VmRSS"))
                    anon += v.get("RssAnon", 0)
                    rss += v.get("VmRSS", 0)
                peak_anon = max(peak_anon, anon)
                hwm = max(hwm, rss)
            else:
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
    busy = cpu_busy_seconds() - busy0
    proc.returncode = os.waitstatus_to_exitcode(status)
    done.set()
    sampler.join()
    self1 = os.times()
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} exited with {proc.returncode}")
    peak_rss = min(hwm, usage.ru_maxrss) if hwm and not tree else hwm or usage.ru_maxrss
    cpu = usage.ru_utime + usage.ru_stime
    own = (self1.user - self0.user) + (self1.system - self0.system)
    return {"wall": wall, "peak_rss_kb": peak_rss, "peak_anon_kb": peak_anon, "out": out,
            "cpu": cpu, "others_cpu": max(0.0, busy - cpu - own)}


def run_child(argv, stdout=None, interval=0.005):
    """Runs argv to completion. Returns (wall seconds, peak RSS kB, peak RssAnon kB,
    captured stdout or None); see measure_child()."""
    m = measure_child(argv, stdout, interval=interval)
    return m["wall"], m["peak_rss_kb"], m["peak_anon_kb"], m["out"]


# A fresh interpreter that imports flowsieve and runs SETUP, then times the BODY
# lines alone (not the interpreter's start, the import or SETUP) and prints one
# JSON object:
# seconds, anon_before_kb (RssAnon before BODY), hwm_kb and anon_after_kb
# (VmHWM and RssAnon right after it), plus whatever AFTER adds to `result`.
# BODY may note intermediate times in `marks` (name: time.perf_counter()).
_CHILD = r"""
import json, os, sys, time
import flowsieve

def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0

SETUP
marks = {}
before = status_kb("RssAnon")
t0 = time.perf_counter()
BODY
seconds = time.perf_counter() - t0
result = {"seconds": seconds, "anon_before_kb": before, "hwm_kb": status_kb("VmHWM"),
          "anon_after_kb": status_kb("RssAnon")}
result.update({name: t - t0 for name, t in marks.items()})
AFTER
print(json.dumps(result))
"""


def run_python(body, args, after="", setup="", tree=False):
    """Runs the lines of body (Python, may use sys.argv[1:] = args) timed in a
    fresh interpreter, see _CHILD; setup runs before, untimed (imports and
    the like). Returns the child's result dict with more entries:
    "sampled_anon_kb", the largest RssAnon sampled from outside while the
    child ran (its import included; with tree, of the child and its
    descendants together, and "sampled_rss_kb" likewise), "cpu",
    "others_cpu" and "wall" (the child's whole life; see measure_child())."""
    code = _CHILD.replace("SETUP", setup).replace("BODY", body).replace("AFTER", after)
    m = measure_child([sys.executable, "-c", code, *args], tree=tree)
    info = json.loads(m["out"])
    info["sampled_anon_kb"] = m["peak_anon_kb"]
    info["sampled_rss_kb"] = m["peak_rss_kb"]
    info["cpu"] = m["cpu"]
    info["others_cpu"] = m["others_cpu"]
    info["wall"] = m["wall"]
    return info


# ---------------------------------------------------------------- output

def median(values):
    return statistics.median(values)


def format_table(columns, rows, left=1):
    """The table as text. columns: (title, width, number format) per column; the
    first `left` columns are left-aligned, the others right-aligned. rows:
    lists of values; None is shown as "-"."""
    cells = []
    for i, (title, width, _) in enumerate(columns):
        cells.append(f"{title:<{width}}" if i < left else f"{title:>{width}}")
    head = " ".join(cells).rstrip()
    lines = [head, "-" * len(head)]
    for row in rows:
        cells = []
        for i, ((_, width, number_format), v) in enumerate(zip(columns, row)):
            text = "-" if v is None else format(v, number_format)
            cells.append(text.ljust(width) if i < left else text.rjust(width))
        lines.append(" ".join(cells).rstrip())
    return "\n".join(lines)


def print_table(columns, rows, left=1):
    """Prints format_table(columns, rows, left)."""
    print(format_table(columns, rows, left))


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


def add_capture_arguments(ap, keep_help="keep the generated capture in bench/data for later runs "
                                        "(without it a capture this run generated is deleted at the end)"):
    """The options every benchmark takes about its capture and its repetitions."""
    ap.add_argument("--size", type=gencap.parse_size, default=gencap.parse_size("1G"),
                    help="capture size (suffix K/M/G, powers of 1024; default 1G)")
    ap.add_argument("--reps", type=int, default=5, help="timed repetitions (default 5)")
    ap.add_argument("--keep", action="store_true", help=keep_help)
    ap.add_argument("--sessions", type=int, default=100_000)
    ap.add_argument("--concurrent", type=int, default=4000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--no-prefault", action="store_true",
                    help="neither wait for page reporting nor touch fresh memory before "
                         "each timed run (see common.settle())")


# ------------------------------------------------------- the suite's parts

# Timed bodies for run_python (the import stays out of the timing).
SPLIT = ("flowsieve.split(sys.argv[1], sys.argv[2], strategy=sys.argv[3], "
         "output_type=sys.argv[4])")
CREATE = "flowsieve.create_archive(sys.argv[1], sys.argv[2])"
CREATE_AFTER = 'result["flows"] = len(flowsieve.Archive.open(sys.argv[2]))'


GB = 1 << 30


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


def rounds_text(args):
    return f"{args.reps} round{'s' * (args.reps > 1)}" + (
        "" if args.no_warmup else " after a warm-up round")


def module_build():
    """Path, modification time and digest of the installed extension module
    (another developer may reinstall it while the suite runs)."""
    module = importlib.util.find_spec("flowsieve")
    if module is None or not module.origin:
        sys.exit("flowsieve is not installed: python3 -m pip install .")
    with open(module.origin, "rb") as f:
        digest = hashlib.sha1(f.read()).hexdigest()[:12]
    mtime = datetime.datetime.fromtimestamp(os.path.getmtime(module.origin))
    return f"{module.origin} (built {mtime:%Y-%m-%d %H:%M:%S}, sha1 {digest})"


def split_defaults():
    """The module's own defaults of split's max_sessions and buffer_bytes."""
    import flowsieve
    params = inspect.signature(flowsieve.split).parameters
    return params["max_sessions"].default, params["buffer_bytes"].default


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
