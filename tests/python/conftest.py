import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[2] / "tools"
if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))

# Real captures shared beside the repository; never copied into it.
CAPTURES = (Path(__file__).parents[2] / ".." / "shared" / "captures").resolve()


def capture_names():
    if not CAPTURES.is_dir():
        return []
    return sorted(p.name for p in CAPTURES.iterdir()
                  if p.is_file() and p.suffix not in (".md", ".tsv"))


def pytest_generate_tests(metafunc):
    """A test that takes `capture_name` runs once per real capture file."""
    if "capture_name" in metafunc.fixturenames:
        names = capture_names() or [pytest.param(
            None, marks=pytest.mark.skip(reason=f"capture folder {CAPTURES} is absent"))]
        metafunc.parametrize("capture_name", names)


# Under AddressSanitizer (scripts/sanitize.sh preloads its runtime) the
# process reserves terabytes of shadow memory, so address-space limits cannot
# be set; the tests that bound memory that way run in the plain pass only.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "address_space_limit: sets RLIMIT_AS or RLIMIT_DATA; skipped under AddressSanitizer")


def pytest_collection_modifyitems(config, items):
    if not UNDER_ASAN:
        return
    skip = pytest.mark.skip(reason="address-space and data limits cannot be combined with AddressSanitizer's shadow memory")
    for item in items:
        if "address_space_limit" in item.keywords:
            item.add_marker(skip)


# Where pip put the `flowsieve` command next to this interpreter.
SCRIPTS = Path(sysconfig.get_path("scripts"))


@pytest.fixture
def cli_env():
    """An environment whose PATH finds the installed `flowsieve` command first."""
    command = SCRIPTS / "flowsieve"
    assert command.exists(), f"the flowsieve command is not installed in {SCRIPTS}"
    return dict(os.environ, PATH=f"{SCRIPTS}{os.pathsep}{os.environ.get('PATH', '')}")


@pytest.fixture
def cli(cli_env):
    """Runs the installed command; text output unless binary=True."""
    def run(*args, binary=False, **kwargs):
        return subprocess.run(["flowsieve", *map(str, args)], env=cli_env, capture_output=True,
                              text=not binary, timeout=300, **kwargs)
    return run


@pytest.fixture
def captures_dir():
    if not CAPTURES.is_dir():
        pytest.skip(f"capture folder {CAPTURES} is absent")
    return CAPTURES


@pytest.fixture
def write_capture(tmp_path):
    """Writes capture bytes into tmp_path and returns the path as str."""
    def write(data, name="trace.pcap"):
        path = tmp_path / name
        path.write_bytes(data)
        return str(path)
    return write


@pytest.fixture
def out_dir(tmp_path):
    """An output directory path that does not exist yet."""
    return str(tmp_path / "out")


def _read_dir(path):
    path = Path(path)
    return {p.name: p.read_bytes() for p in sorted(path.iterdir()) if p.is_file()}


@pytest.fixture
def read_dir():
    """Returns a function: directory -> {file name: bytes}, hidden files included."""
    return _read_dir


@pytest.fixture
def run_python():
    """Runs Python code in a fresh interpreter; extra args become sys.argv[1:]."""
    def run(code, *args, stdin=None, timeout=300):
        return subprocess.run([sys.executable, "-c", code, *map(str, args)], stdin=stdin,
                              capture_output=True, text=True, timeout=timeout)
    return run
