"""Outputs under hostile and unlucky conditions, in both faces (the module and
the command): links, FIFOs, directories and read-only files at the names a
run writes; a second run into the same place; temporary files removed under a
run; an input that is also an output; archive paths that are no files; and a
file shrinking under one of a thousand open archives. Every run happens in a
child process with a time limit, so that a hang fails its case instead of the
suite; the case table says what each setup must give."""
import json
import os
import random
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import flowsieve
import pytest

import pcapgen as g
from cli_support import is_cli_message

FACES = ["module", "cli"]
TIMEOUT = 60


def udp(sport, i, size=20):
    return g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(sport, 2, bytes([i % 256]) * size)))


# Two sessions taking turns. With one file open at a time every packet closes
# one file and opens the other, so that a split lasts long enough to be
# stopped in the middle; an archive of the large one takes long enough too.
SMALL = g.pcap_file([(1, i, udp(1 + i % 2, i)) for i in range(6)])
LARGE = g.pcap_file([(1, i, udp(1 + i % 2, i, 1000)) for i in range(20000)])
FIRST = "t_17_10_0_0_1_10_0_0_2_1_2.pcap"
SECOND = "t_17_10_0_0_1_10_0_0_2_2_2.pcap"

MODULE_CALL = r"""
import functools, json, sys, flowsieve
function = functools.reduce(getattr, sys.argv[1].split("."), flowsieve)
try:
    function(*json.loads(sys.argv[2]), **json.loads(sys.argv[3]))
    print("ok")
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
"""


@dataclass
class Outcome:
    failed: bool
    kind: str  # the module's exception class, or the command's exit status
    message: str


def command(face, op, args, max_sessions=None):
    """The child process that runs op ("split", "archive", "flows" or
    "export") with args in the given face."""
    if face == "cli":
        options = ["-q"] if op in ("split", "archive") else []
        # What stands at the archive's name is the subject here, as for the module;
        # the command's own refusal to replace a non-archive has tests of its own.
        if op == "archive":
            options.append("--force")
        if max_sessions is not None and op == "split":  # an archive keeps every flow anyway
            options += ["--max-sessions", str(max_sessions)]
        return ["flowsieve", op, *options, *map(str, args)]
    function = {"split": "split", "archive": "create_archive", "open": "Archive.open",
                "pipe": "pipe_archive"}[op]
    kwargs = {"max_sessions": max_sessions} if max_sessions is not None else {}
    return [sys.executable, "-c", MODULE_CALL, function, json.dumps(list(map(str, args))),
            json.dumps(kwargs)]


def outcome(face, done):
    if face == "cli":
        message = done.stderr.strip()
        if message.startswith("flowsieve: "):
            message = message[len("flowsieve: "):]
        return Outcome(done.returncode != 0, str(done.returncode), message)
    assert done.returncode == 0, done.stderr
    line = done.stdout.strip()
    if line == "ok":
        return Outcome(False, "ok", "")
    kind, _, message = line.partition(": ")
    return Outcome(True, kind, message)


def run(face, op, args, cwd, cli_env, max_sessions=None, stop_at=None, while_stopped=None):
    """Runs op in a child process in cwd. With stop_at, the child is stopped
    as soon as that file exists, while_stopped() runs, and it goes on."""
    proc = subprocess.Popen(command(face, op, args, max_sessions), cwd=cwd, env=cli_env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if stop_at is not None:
        deadline = time.monotonic() + TIMEOUT
        while proc.poll() is None and time.monotonic() < deadline:
            if os.path.lexists(cwd / stop_at):
                proc.send_signal(signal.SIGSTOP)
                try:
                    while_stopped()
                finally:
                    proc.send_signal(signal.SIGCONT)
                break
    try:
        stdout, stderr = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail(f"{face} {op} {args} hung")
    return outcome(face, subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr))


def expect(face, got, expected):
    """expected: None for success, else (exception class, message)."""
    if expected is None:
        assert not got.failed, got
        return
    cls, message = expected
    assert got.failed, got
    if face == "module":
        assert got.message == message
    else:
        assert is_cli_message(got.message, message), got.message
    assert got.kind == (cls if face == "module" else "1")


def tree(path):
    """name -> bytes, "dir", "fifo" or ("link", target) for every entry under path."""
    out = {}
    for entry in sorted(Path(path).rglob("*")):
        name = str(entry.relative_to(path))
        mode = os.lstat(entry).st_mode
        if stat.S_ISLNK(mode):
            out[name] = ("link", os.readlink(entry))
        elif stat.S_ISDIR(mode):
            out[name] = "dir"
        elif stat.S_ISFIFO(mode):
            out[name] = "fifo"
        else:
            out[name] = entry.read_bytes()
    return out


@pytest.fixture
def work(tmp_path):
    """A working directory with the capture t.pcap and a file someone cares about."""
    (tmp_path / "t.pcap").write_bytes(SMALL)
    (tmp_path / "victim").write_bytes(b"precious")
    return tmp_path


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """What the split and the archive of each capture are when nothing is in the way."""
    base = tmp_path_factory.mktemp("reference")
    made = {}
    for name, capture in (("small", SMALL), ("large", LARGE)):
        path = base / f"{name}/t.pcap"
        path.parent.mkdir()
        path.write_bytes(capture)
        flowsieve.split(str(path), str(base / name / "out"))
        flowsieve.create_archive(str(path), str(base / name / "a.fsieve"))
        made[name] = {"split": tree(base / name / "out"), "archive": (base / name / "a.fsieve").read_bytes()}
    return made


def plant(kind, path, victim=None):
    """Puts a thing of this kind at path; a symbolic link leads to victim."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "symlink":
        os.symlink(victim, path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        (path / "inside").mkdir(parents=True)
    elif kind == "read-only file":
        path.write_bytes(b"left over")
        path.chmod(0o444)


# ---------------------------------------------------------------- what stands at a name

@dataclass
class Planted:
    op: str          # "split" or "archive"
    kind: str        # what stands there
    name: str        # where, relative to the working directory
    expected: Optional[tuple]  # None: the run succeeds


PLANTED = [
    # Temporary names: whatever stands there is removed first, never opened.
    Planted("split", "symlink", f"out/.{FIRST}.tmp", None),
    Planted("split", "fifo", f"out/.{FIRST}.tmp", None),
    Planted("split", "read-only file", f"out/.{FIRST}.tmp", None),
    Planted("split", "directory", f"out/.{FIRST}.tmp", ("RuntimeError", "Is a directory (os error 21)")),
    Planted("archive", "symlink", "a.fsieve.tmp", None),
    Planted("archive", "fifo", "a.fsieve.tmp", None),
    Planted("archive", "read-only file", "a.fsieve.tmp", None),
    Planted("archive", "directory", "a.fsieve.tmp",
            ("OSError", "Failed to create temp archive file: a.fsieve.tmp")),
    # Final names: a link or a file is replaced (a link is not followed);
    # anything else fails the run before a file is moved.
    Planted("split", "symlink", f"out/{SECOND}", None),
    Planted("split", "read-only file", f"out/{SECOND}", None),
    Planted("split", "fifo", f"out/{SECOND}",
            ("RuntimeError", f"Output path is not a regular file: out/{SECOND}")),
    Planted("split", "directory", f"out/{SECOND}",
            ("RuntimeError", f"Output path is a directory: out/{SECOND}")),
    Planted("archive", "symlink", "a.fsieve", None),
    Planted("archive", "read-only file", "a.fsieve", None),
    Planted("archive", "fifo", "a.fsieve", ("OSError", "Output path is not a regular file: a.fsieve")),
    Planted("archive", "directory", "a.fsieve", ("OSError", "Output path is a directory: a.fsieve")),
]


@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("case", PLANTED, ids=[f"{c.op}-{c.kind}-at-{c.name}" for c in PLANTED])
def test_what_stands_at_a_name(case, face, work, reference, cli_env):
    plant(case.kind, work / case.name, work / "victim")
    output = "out" if case.op == "split" else "a.fsieve"
    before = tree(work)
    got = run(face, case.op, ["t.pcap", output], work, cli_env)
    expect(face, got, case.expected)
    after = tree(work)
    assert after.pop("victim") == b"precious"
    if case.expected is not None:
        # Nothing planted is touched, and no final file of the run exists.
        assert {k: v for k, v in after.items() if k in before} == {k: v for k, v in before.items()
                                                                    if k != "victim"}
        assert [k for k in after if k not in before and not Path(k).name.startswith(".")] == []
        return
    # The run's files, and nothing else but the capture: what stood at a
    # temporary name is gone, a final name holds the run's file.
    after.pop("t.pcap")
    if case.op == "split":
        assert after == {"out": "dir", **{f"out/{k}": v for k, v in reference["small"]["split"].items()}}
    else:
        assert after == {"a.fsieve": reference["small"]["archive"]}


# ---------------------------------------------------------------- inputs that are outputs

def link_input_at(kind, target, work):
    """Makes work/target a name of the capture work/t.pcap."""
    target_path = work / target
    target_path.parent.mkdir(exist_ok=True)
    if kind == "hard link":
        os.link(work / "t.pcap", target_path)
    else:  # the capture is given through a link to where the output goes
        os.rename(work / "t.pcap", target_path)
        os.symlink(target_path.resolve(), work / "t.pcap")


INPUTS = [
    ("split", "hard link", f"out/{FIRST}", ["t.pcap", "out"], f"Output path is the input file: out/{FIRST}"),
    ("split", "symbolic link", f"out/{FIRST}", ["t.pcap", "out"], f"Output path is the input file: out/{FIRST}"),
    ("split", "hard link", f"out/.{FIRST}.tmp", ["t.pcap", "out"],
     f"Output path is the input file: out/.{FIRST}.tmp"),
    ("archive", "hard link", "a.fsieve", ["t.pcap", "a.fsieve"], "Output path is the input file: a.fsieve"),
    ("archive", "symbolic link", "a.fsieve", ["t.pcap", "a.fsieve"], "Output path is the input file: a.fsieve"),
    ("archive", "hard link", "a.fsieve.tmp", ["t.pcap", "a.fsieve"],
     "Output path is the input file: a.fsieve.tmp"),
    ("archive", "same path", None, ["t.pcap", "t.pcap"], "Output path is the input file: t.pcap"),
]


@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("op, kind, target, args, message", INPUTS,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in INPUTS])
def test_the_input_is_never_an_output(op, kind, target, args, message, face, work, cli_env):
    if target is not None:
        link_input_at(kind, target, work)
    before = tree(work)
    got = run(face, op, args, work, cli_env)
    expect(face, got, ("OSError", message))
    assert tree(work) == before
    assert (work / "t.pcap").read_bytes() == SMALL


# ---------------------------------------------------------------- runs that meet

@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("op, output, first_temp", [
    ("split", "out", f"out/.{FIRST}.tmp"),
    ("archive", "a.fsieve", "a.fsieve.tmp"),
])
def test_a_second_run_into_the_same_place_fails_at_once(op, output, first_temp, face, work, reference,
                                                        cli_env):
    # The first run is stopped in the middle while the second one tries; a
    # run into another place meanwhile is unaffected.
    (work / "t.pcap").write_bytes(LARGE)
    second = {}

    def try_second():
        second["same"] = run(face, op, ["t.pcap", output], work, cli_env)
        second["other"] = run(face, op, ["t.pcap", f"other-{output}"], work, cli_env)

    first = run("cli", op, ["t.pcap", output], work, cli_env, max_sessions=1, stop_at=first_temp,
                while_stopped=try_second)
    expect(face, second["same"], ("OSError", f"Another run is writing to {output}"))
    expect(face, second["other"], None)
    expect("cli", first, None)
    if op == "split":
        assert tree(work / "out") == reference["large"]["split"]
    else:
        assert (work / output).read_bytes() == reference["large"]["archive"]


@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("op, output, first_temp, expected", [
    ("split", "out", f"out/.{FIRST}.tmp",
     ("RuntimeError", f"Temporary file is gone or was replaced: out/.{FIRST}.tmp")),
    ("archive", "a.fsieve", "a.fsieve.tmp",
     ("RuntimeError", "Failed to rename a.fsieve.tmp -> a.fsieve")),
])
@pytest.mark.parametrize("max_sessions", [1, None], ids=["reopened", "kept-open"])
def test_temporary_files_removed_under_a_run(op, output, first_temp, expected, max_sessions, face, work,
                                             cli_env):
    # Whether the run reopens the file later or keeps it open to the end,
    # the missing file fails the run; it is never skipped.
    (work / "t.pcap").write_bytes(LARGE)
    got = run(face, op, ["t.pcap", output], work, cli_env, max_sessions=max_sessions,
              stop_at=first_temp, while_stopped=lambda: os.unlink(work / first_temp))
    expect(face, got, expected)
    assert not (work / output).exists() or not [n for n in os.listdir(work / output)
                                                if not n.startswith(".")]


def test_an_immutable_file_at_a_final_name_undoes_the_moves_before(work, reference, cli_env):
    # A rename fails part-way, after the check: the files moved before are
    # moved back, and every file that was there before stays as it was.
    (work / "out").mkdir()
    old = {FIRST: b"old first", SECOND: b"old second"}
    for name, content in old.items():
        (work / "out" / name).write_bytes(content)
    if subprocess.run(["chattr", "+i", work / "out" / SECOND], capture_output=True).returncode != 0:
        pytest.skip("chattr cannot make files immutable here")
    try:
        for face in FACES:
            got = run(face, "split", ["t.pcap", "out"], work, cli_env)
            expect(face, got, ("RuntimeError", "Operation not permitted (os error 1)"))
            new = reference["small"]["split"]
            assert tree(work / "out") == {**old, **{f".{name}.tmp": new[name] for name in old}}
    finally:
        subprocess.run(["chattr", "-i", work / "out" / SECOND])


# ---------------------------------------------------------------- archives that are no files

@pytest.mark.parametrize("face, op, args", [
    ("module", "open", ["a.fsieve"]),
    ("module", "pipe", ["a.fsieve"]),
    ("cli", "flows", ["a.fsieve"]),
    ("cli", "export", ["a.fsieve", "-o", "flows"]),
])
@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_an_archive_path_that_is_no_file_is_refused_at_once(kind, face, op, args, work, cli_env):
    plant(kind, work / "a.fsieve")
    got = run(face, op, args, work, cli_env)
    expect(face, got, ("OSError", "Failed to mmap archive"))
    assert not (work / "flows").exists()


@pytest.mark.parametrize("args, expected", [
    (["a.fsieve", "1", "-o", "a.fsieve"], "Output path is the input file: a.fsieve"),
    (["a.fsieve", "-o", "."], None),
    (["a.fsieve", "1", "-o", "link"], "Output path is the input file: link"),
    (["a.fsieve", "-o", "d"], "Output path is the input file: d/flow_1.pcap"),
])
def test_an_export_never_replaces_its_archive(args, expected, work, cli_env):
    flowsieve.create_archive(str(work / "t.pcap"), str(work / "a.fsieve"))
    archive = (work / "a.fsieve").read_bytes()
    os.symlink("a.fsieve", work / "link")
    (work / "d").mkdir()
    os.link(work / "a.fsieve", work / "d/flow_1.pcap")
    # A link planted at a temporary name of the export is not written through.
    os.symlink(work / "victim", work / ".flow_2.pcap.tmp")
    got = run("cli", "export", args, work, cli_env)
    expect("cli", got, None if expected is None else ("OSError", expected))
    assert (work / "a.fsieve").read_bytes() == archive
    assert (work / "victim").read_bytes() == b"precious"
    if expected is None:
        assert sorted(n for n in os.listdir(work) if n.startswith("flow_")) == ["flow_1.pcap", "flow_2.pcap"]
        assert not os.path.lexists(work / ".flow_2.pcap.tmp")


# ---------------------------------------------------------------- shrinking under many mappings

# One flow of 100 packets of 1,000 bytes: an archive of many pages.
ONE_FLOW = g.pcap_file([(1, i, udp(1, i, 1000)) for i in range(100)])

MANY_ARCHIVES = r"""
import os, sys, flowsieve
folder, capture = sys.argv[1], sys.argv[2]
paths = sorted(os.path.join(folder, n) for n in os.listdir(folder))
archives = [flowsieve.Archive.open(p) for p in paths]
flows = [a.flows()[0] for a in archives]
# A split beside them maps its capture too, and runs as ever.
flowsieve.split(capture, os.path.join(os.path.dirname(folder), "out"))
os.truncate(paths[-1], 4096)
for flow in (flows[-1], flows[0]):
    try:
        print(len(flow.packets()))
    except RuntimeError as e:
        print("RuntimeError:", e)
"""


def test_a_file_shrinking_under_one_of_a_thousand_archives(work, run_python):
    # Beyond any fixed table of guarded mappings: the 1,000th still fails
    # cleanly where the process would die of SIGBUS.
    (work / "one.pcap").write_bytes(ONE_FLOW)
    folder = work / "archives"
    folder.mkdir()
    flowsieve.create_archive(str(work / "one.pcap"), str(folder / "0000.fsieve"))
    for i in range(1, 1000):
        shutil.copyfile(folder / "0000.fsieve", folder / f"{i:04}.fsieve")
    done = run_python(MANY_ARCHIVES, folder, work / "t.pcap", timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["RuntimeError: Archive file was truncated while it was read",
                                        "100"]


# ---------------------------------------------------------------- commits cut short

GROUPS = 100_000


def one_packet_groups(payload):
    """GROUPS sessions of one packet each; the payload tells runs apart."""
    return g.pcap_file([(1, i, g.ether(g.ipv4(f"10.{i >> 8 & 255}.{i & 255}.1", "10.0.0.2", 17,
                                              g.udp(1000 + (i >> 16), 53, payload))))
                        for i in range(GROUPS)])


@pytest.fixture(scope="module")
def two_runs(tmp_path_factory):
    """Two captures with the same groups and other bytes, both named t.pcap,
    and the split of each: (old capture, new capture, old files, new files)."""
    base = tmp_path_factory.mktemp("two-runs")
    made = []
    for run_name, payload in (("old", b"old run"), ("new", b"new run")):
        capture = base / run_name / "t.pcap"
        capture.parent.mkdir()
        capture.write_bytes(one_packet_groups(payload))
        flowsieve.split(str(capture), str(base / run_name / "out"))
        made.append(capture)
    old_files = {p.name: p.read_bytes() for p in (base / "old/out").iterdir()}
    new_files = {p.name: p.read_bytes() for p in (base / "new/out").iterdir()}
    assert old_files.keys() == new_files.keys() and len(old_files) == GROUPS
    return made[0], made[1], base / "old/out", old_files, new_files


def check_cut_commit(out, old_files, new_files):
    """Every group's file complete under its final or its temporary name, and
    every earlier file still there, until the commit's end removes them.
    Returns how many groups had their final file."""
    present = set(os.listdir(out))
    moved = kept = removed = 0
    for name in old_files:
        temp = f".{name}.tmp"
        final_bytes = (out / name).read_bytes() if name in present else None
        temp_bytes = (out / temp).read_bytes() if temp in present else None
        present.discard(name)
        present.discard(temp)
        state = (final_bytes, temp_bytes)
        if state == (old_files[name], new_files[name]):
            kept += 1
        elif state == (new_files[name], old_files[name]):
            moved += 1
        elif state == (new_files[name], None):
            removed += 1
        else:
            pytest.fail(f"{name}: {state!r}")
    assert present == set(), sorted(present)[:5]
    # The earlier files go only once every group has its final file.
    assert removed == 0 or kept == 0, (kept, moved, removed)
    return moved + removed


def start_split_over(capture, out, cli_env):
    """Starts a split of capture into out, which holds the earlier run's files;
    returns the process once its commit has begun (the first group's final
    file is no longer the earlier one), and the time then."""
    first = out / min(os.listdir(out))
    earlier = os.stat(first).st_ino
    proc = subprocess.Popen(["flowsieve", "split", "-q", str(capture), str(out)], env=cli_env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + TIMEOUT
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            if os.stat(first).st_ino != earlier:
                break
        except FileNotFoundError:
            break
    if proc.poll() not in (None, 0):
        pytest.fail(f"the split failed before its commit: {proc.stderr.read()}")
    return proc, time.monotonic()


def test_sigkill_in_the_commit_loses_nothing(two_runs, tmp_path, cli_env):
    """A split over 100k earlier files, killed at random points of its commit:
    every file is whole under one of its names, and no earlier file is lost."""
    _, new_capture, old_out, old_files, new_files = two_runs
    rng = random.Random()
    commit_seconds = None
    for attempt in range(4):
        out = tmp_path / f"out{attempt}"
        shutil.copytree(old_out, out, copy_function=os.link)  # the earlier files, never written to
        proc, began = start_split_over(new_capture, out, cli_env)
        if commit_seconds is None:
            # The first run goes to its end and times its commit.
            assert proc.wait(timeout=TIMEOUT) == 0, proc.stderr.read()
            commit_seconds = time.monotonic() - began
            assert check_cut_commit(out, old_files, new_files) == GROUPS
            assert sorted(os.listdir(out)) == sorted(new_files)
            continue
        delay = rng.uniform(0, commit_seconds)
        time.sleep(delay)
        proc.kill()
        proc.wait(timeout=TIMEOUT)
        print(f"killed {delay:.3f} s into a commit of {commit_seconds:.3f} s")
        check_cut_commit(out, old_files, new_files)
    assert all(old_out.joinpath(name).read_bytes() == data for name, data in old_files.items())


def test_file_system_turned_read_only_in_the_commit(two_runs, tmp_path, cli_env):
    """A file system remounted read-only while the commit runs: nothing can
    be moved back either, but every file stays whole under one of its names."""
    old_capture, new_capture, _, old_files, new_files = two_runs
    mount = tmp_path / "mnt"
    mount.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2g", "tmpfs", mount],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here (needs root)")
    try:
        out = mount / "out"
        flowsieve.split(str(old_capture), str(out))
        proc, _ = start_split_over(new_capture, out, cli_env)
        remounted = False
        while not remounted and proc.poll() is None:
            # Refused while a file is open for writing: it comes once the
            # files are all written.
            remounted = subprocess.run(["mount", "-o", "remount,ro", mount],
                                       capture_output=True).returncode == 0
        stdout, stderr = proc.communicate(timeout=TIMEOUT)
        if remounted and proc.returncode != 0:
            assert stderr == f"flowsieve: {out}: Read-only file system\n"
        moved = check_cut_commit(out, old_files, new_files)
        assert (proc.returncode == 0) == (moved == GROUPS), (proc.returncode, moved)
    finally:
        subprocess.run(["umount", "-l", mount], capture_output=True)


# ---------------------------------------------------------------- failures that keep their cause

@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("output, message", [
    ("", "Output path is empty"),
    ("d/", "Output path is a directory: d/"),
    (".", "Output path is a directory: ."),
    ("d", "Output path is a directory: d"),
])
def test_impossible_archive_paths_fail_before_any_work(output, message, face, work, cli_env):
    (work / "d").mkdir()
    before = tree(work)
    got = run(face, "archive", ["t.pcap", output], work, cli_env)
    expect(face, got, ("OSError", message))
    assert tree(work) == before


def limit_file_size():
    # SIGXFSZ keeps its default action, which kills a process that does not
    # ignore it.
    resource.setrlimit(resource.RLIMIT_FSIZE, (3000, 3000))


@pytest.mark.parametrize("op, output", [("split", "out"), ("archive", "a.fsieve")])
def test_a_file_size_limit_is_a_failure_of_the_command_not_its_death(op, output, work, cli_env):
    (work / "t.pcap").write_bytes(LARGE)
    done = subprocess.run(["flowsieve", op, "-q", "t.pcap", output], cwd=work, env=cli_env,
                          capture_output=True, text=True, timeout=TIMEOUT, preexec_fn=limit_file_size)
    assert (done.returncode, done.stderr) == (1, f"flowsieve: {output}: File too large\n")


# ---------------------------------------------------------------- durable when asked

def test_sync_changes_no_byte(work, reference, cli_env):
    flowsieve.create_archive(str(work / "t.pcap"), str(work / "ref.fsieve"))
    for args in (["split", "--sync", "t.pcap", "out"], ["archive", "--sync", "t.pcap", "a.fsieve"],
                 ["export", "--sync", "ref.fsieve", "-o", "flows"],
                 ["export", "--sync", "ref.fsieve", "2", "-o", "two.pcap"]):
        done = subprocess.run(["flowsieve", *args], cwd=work, env=cli_env, capture_output=True,
                              text=True, timeout=TIMEOUT)
        assert done.returncode == 0, done.stderr
    assert tree(work / "out") == reference["small"]["split"]
    assert (work / "a.fsieve").read_bytes() == reference["small"]["archive"]
    exported = flowsieve.pipe_archive(str(work / "ref.fsieve"))
    assert tree(work / "flows") == {f"flow_{i + 1}.pcap": pcap for i, pcap in enumerate(exported)}
    assert (work / "two.pcap").read_bytes() == exported[1]
