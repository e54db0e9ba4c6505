"""The README's tours are run as written: every output it shows must be what
the module and the command give today."""
import doctest
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


@pytest.fixture
def in_repo_root():
    for tour in ("out/tour", "out/cli"):
        shutil.rmtree(ROOT / tour, ignore_errors=True)
    cwd = os.getcwd()
    os.chdir(ROOT)
    yield
    os.chdir(cwd)


def test_python_tour(in_repo_root):
    failures, tried = doctest.testfile(str(README), module_relative=False,
                                       optionflags=doctest.ELLIPSIS)
    assert tried > 10
    assert failures == 0


def console_steps():
    """(command, stdout lines, account lines) of every ```console block."""
    text = README.read_text()
    steps = []
    for block in re.findall(r"```console\n(.*?)```", text, re.S):
        for chunk in re.split(r"^\$ ", block, flags=re.M)[1:]:
            command, *output = chunk.rstrip("\n").split("\n")
            account = [line for line in output if line.startswith("flowsieve: ")]
            stdout = [line for line in output if not line.startswith("flowsieve: ")]
            steps.append((command, stdout, account))
    return steps


def without_time(line):
    return re.sub(r", [0-9.]+ s$", "", line)


def test_command_line_tour(in_repo_root, cli_env):
    steps = console_steps()
    assert len(steps) >= 5
    for command, stdout, account in steps:
        # The tour runs other programs too (gzip, editcap), which the sanitizer
        # runtime preloaded into the tests does not suit.
        env = {k: v for k, v in cli_env.items() if k != "LD_PRELOAD"}
        done = subprocess.run(command, shell=True, cwd=ROOT, capture_output=True, text=True, env=env)
        assert done.returncode == 0, (command, done.stderr)
        assert done.stdout.splitlines() == stdout, command
        assert [without_time(l) for l in done.stderr.splitlines()] == \
            [without_time(l) for l in account], command
