"""The type stubs installed with the module: they name exactly what the module
has, with its parameters and defaults and the types its values really have,
and a type checker in strict mode accepts correct code and refuses wrong code."""
import ast
import inspect
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import flowsieve
import pytest

import pcapgen as g

STUBS = Path(flowsieve.__file__).with_name("flowsieve.pyi")
SOURCE_STUBS = Path(__file__).resolve().parents[2] / "src" / "python" / "flowsieve.pyi"
CLASSES = ("Archive", "Flow", "Packet")


def test_stubs_installed_next_to_the_module():
    assert STUBS.is_file()
    assert STUBS.read_bytes() == SOURCE_STUBS.read_bytes()


def stub_definitions():
    """{name: FunctionDef or ClassDef} of the stub file's top level."""
    tree = ast.parse(STUBS.read_text())
    return {node.name: node for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}


def decorators(node):
    return {d.id for d in node.decorator_list if isinstance(d, ast.Name)}


def stub_members(cls):
    """{name: (kind, FunctionDef)} of a stub class; kind is property, staticmethod or method."""
    members = {}
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            kind = next((k for k in ("property", "staticmethod") if k in decorators(node)), "method")
            members[node.name] = (kind, node)
        elif not (isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant)):  # the docstring
            raise AssertionError(f"unexpected statement in the stub of {cls.name}: {ast.unparse(node)}")
    return members


def runtime_members(cls):
    """{name: kind} of a class of the module: what it defines beyond what every object has."""
    kinds = {"getset_descriptor": "property", "staticmethod": "staticmethod",
             "method_descriptor": "method", "wrapper_descriptor": "method"}
    return {name: kinds[type(value).__name__] for name, value in vars(cls).items()
            if not hasattr(object, name)}


def test_public_names():
    module = {name for name in dir(flowsieve) if not name.startswith("_")}
    assert set(stub_definitions()) == module
    assert module == {"Archive", "Flow", "Packet", "create_archive", "pipe_archive", "read_flows", "split"}


def test_module_and_stub_agree_on_kinds():
    stubs = stub_definitions()
    for name in CLASSES:
        assert isinstance(stubs[name], ast.ClassDef) and inspect.isclass(getattr(flowsieve, name))
        assert "final" in decorators(stubs[name])  # the classes cannot be subclassed
        with pytest.raises(TypeError):
            type("Sub", (getattr(flowsieve, name),), {})
    for name, node in stubs.items():
        if isinstance(node, ast.FunctionDef):
            assert inspect.isbuiltin(getattr(flowsieve, name))


@pytest.mark.parametrize("name", CLASSES)
def test_class_members(name):
    members = stub_members(stub_definitions()[name])
    assert {m: kind for m, (kind, _) in members.items()} == runtime_members(getattr(flowsieve, name))


def stub_parameters(node, drop_self):
    """[(name, kind, default)] of a stub function; `...` stands for a list default."""
    a = node.args
    assert not a.posonlyargs and not a.kwonlyargs and a.vararg is None and a.kwarg is None, ast.unparse(node)
    names = [arg.arg for arg in a.args]
    defaults = [inspect.Parameter.empty] * (len(names) - len(a.defaults)) + \
        [ast.literal_eval(d) if not (isinstance(d, ast.Constant) and d.value is Ellipsis) else Ellipsis
         for d in a.defaults]
    params = [(n, inspect.Parameter.POSITIONAL_OR_KEYWORD, d) for n, d in zip(names, defaults)]
    if drop_self:
        assert names[:1] == ["self"]
        params = params[1:]
    return params


def runtime_parameters(function, drop_self):
    """[(name, kind, default)] from the docstring's embedded signature; "..." gives Ellipsis."""
    assert function.__text_signature__, function
    params = [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]
    if drop_self:
        assert params[0][0] == "self" and function.__text_signature__.startswith("($self")
        params = params[1:]
    return params


def callables():
    """(qualified name, runtime object, stub FunctionDef, whether it takes self) of every
    function and method; properties are left out."""
    found = []
    for name, node in stub_definitions().items():
        if isinstance(node, ast.FunctionDef):
            found.append((name, getattr(flowsieve, name), node, False))
            continue
        cls = getattr(flowsieve, name)
        for member, (kind, fn) in stub_members(node).items():
            if kind != "property":
                found.append((f"{name}.{member}", getattr(cls, member), fn, kind == "method"))
    return found


@pytest.mark.parametrize("qualified, runtime, stub, method", callables(), ids=[c[0] for c in callables()])
def test_parameters_and_defaults(qualified, runtime, stub, method):
    if qualified == "Archive.__len__":  # a slot: CPython gives it "($self, /)"
        assert stub_parameters(stub, True) == []
        return
    assert stub_parameters(stub, method) == runtime_parameters(runtime, method)


def test_list_defaults_are_fresh_empty_lists(tmp_path):
    """What the `...` defaults stand for: no filter at all."""
    capture = tmp_path / "c.pcap"
    capture.write_bytes(g.pcap_file([(1, 0, g.ether(g.arp("02:00:00:00:00:01", "10.0.0.1", "10.0.0.2")))]))
    assert len(flowsieve.read_flows(str(capture))) == 1


# The value each stub callable and attribute gives, checked against its annotation.

def annotation_holds(value, node):
    if isinstance(node, ast.Constant) and node.value is None:
        return value is None
    if isinstance(node, ast.Name):
        builtin = {"int": int, "str": str, "float": float, "bytes": bytes, "None": type(None)}
        return type(value) is (builtin[node.id] if node.id in builtin else getattr(flowsieve, node.id))
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return annotation_holds(value, node.left) or annotation_holds(value, node.right)
    if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name) and node.value.id == "list":
        return type(value) is list and all(annotation_holds(v, node.slice) for v in value)
    raise AssertionError(f"no check for the annotation {ast.unparse(node)}")


@pytest.fixture
def made(tmp_path):
    capture = tmp_path / "c.pcap"
    capture.write_bytes(g.pcap_file([
        (1, 5, g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(1000, 80, b"x")))),
        (2, 6, g.ether(g.ipv6("2001:db8::1", "2001:db8::2", 17, g.udp(53, 5353, b"y")))),
    ]))
    archive_path = tmp_path / "c.fsieve"
    flowsieve.create_archive(str(capture), str(archive_path))
    archive = flowsieve.Archive.open(str(archive_path))
    flow = archive.flows()[0]
    return {"tmp": tmp_path, "capture": str(capture), "archive_path": str(archive_path),
            "Archive": archive, "Flow": flow, "Packet": flow.packets()[0]}


SAMPLE_CALLS = {
    "split": lambda m: flowsieve.split(m["capture"], str(m["tmp"] / "split")),
    "create_archive": lambda m: flowsieve.create_archive(m["capture"], str(m["tmp"] / "x.fsieve")),
    "pipe_archive": lambda m: flowsieve.pipe_archive(m["archive_path"]),
    "read_flows": lambda m: flowsieve.read_flows(m["capture"]),
    "Archive.open": lambda m: flowsieve.Archive.open(m["archive_path"]),
    "Archive.flows": lambda m: m["Archive"].flows(),
    "Archive.get_flow": lambda m: [m["Archive"].get_flow(1), m["Archive"].get_flow(99)],
    "Archive.find_by_ip": lambda m: m["Archive"].find_by_ip("10.0.0.1"),
    "Archive.find_by_port": lambda m: m["Archive"].find_by_port(80),
    "Archive.find_by_protocol": lambda m: m["Archive"].find_by_protocol("udp"),
    "Archive.__len__": lambda m: len(m["Archive"]),
    "Flow.packets": lambda m: m["Flow"].packets(),
}


def test_every_callable_returns_its_annotation(made):
    names = {qualified for qualified, *_ in callables()}
    assert names == set(SAMPLE_CALLS), "a callable without a sample call here"
    for qualified, _, stub, _ in callables():
        results = SAMPLE_CALLS[qualified](made)
        if qualified == "Archive.get_flow":  # one hit and one miss
            assert results[0] is not None and results[1] is None
        else:
            results = [results]
        for result in results:
            assert annotation_holds(result, stub.returns), (qualified, result, ast.unparse(stub.returns))


@pytest.mark.parametrize("cls", CLASSES)
def test_every_attribute_has_its_annotated_type(made, cls):
    for name, (kind, node) in stub_members(stub_definitions()[cls]).items():
        if kind == "property":
            value = getattr(made[cls], name)
            assert annotation_holds(value, node.returns), (cls, name, value, ast.unparse(node.returns))


# ---------------------------------------------------------------- mypy

GOOD = '''
"""Every part of the module, used as the README shows it."""
import sys
from typing import Sequence

import flowsieve


def endpoints(flow: flowsieve.Flow) -> str:
    return f"{flow.src_addr}:{flow.src_port} -> {flow.dst_addr}:{flow.dst_port}"


def main(capture: str, work: str) -> None:
    flowsieve.split(capture, work + "/sessions")
    flowsieve.split(input_path=capture, output_dir=work + "/web", strategy="host", max_sessions=100,
                    buffer_bytes=0, ip_filters=("10.0.0.1",), port_filters=[80, 443], output_type="l7")
    flowsieve.create_archive(capture, work + "/a.fsieve", "flow", 10, ["2001:db8::1"], (53,))
    archive: flowsieve.Archive = flowsieve.Archive.open(work + "/a.fsieve")
    count: int = len(archive) + archive.flow_count + archive.link_type
    flows: list[flowsieve.Flow] = archive.flows()
    found: Sequence[flowsieve.Flow] = (archive.find_by_ip("10.0.0.1") + archive.find_by_port(80)
                                       + archive.find_by_protocol("tcp"))
    flow = archive.get_flow(1)
    if flow is None:
        raise SystemExit("no flow 1")
    name: str = flow.proto_name
    numbers: list[int] = [flow.id, flow.proto, flow.packet_count, flow.total_bytes]
    span: float = flow.end_ts - flow.start_ts
    for packet in flow.packets():
        stamp: float = packet.ts
        raw: bytes = packet.data
        sizes: tuple[int, int, int, int] = (packet.ts_sec, packet.ts_usec, packet.length, packet.orig_len)
        print(stamp, len(raw), sizes)
    pcaps: list[bytes] = flowsieve.pipe_archive(work + "/a.fsieve")
    again: flowsieve.Archive = flowsieve.read_flows(capture, strategy="session", max_sessions=5,
                                                    ip_filters=[], port_filters=[])
    print(endpoints(flow), name, numbers, span, count, len(flows), len(found), len(pcaps), len(again))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
'''

# Each line is wrong; the checker must say so on that very line.
BAD = '''
import flowsieve
archive = flowsieve.Archive.open("a.fsieve")
flowsieve.split(1, 2)
archive.find_by_port("80")
flowsieve.split("a.pcap", "out", port_filters=["80"])
flowsieve.split("a.pcap", "out", ip_filters="10.0.0.1")
flowsieve.split("a.pcap", "out", strategy=None)
flowsieve.create_archive("a.pcap", "a.fsieve", buffer_bytes=100)
flowsieve.read_flows("a.pcap", output_type="l7")
flowsieve.pipe_archive(b"a.fsieve")
text: str = archive.get_flow(1).src_addr
count: str = archive.flow_count
archive.flow_count = 3
data: str = archive.flows()[0].packets()[0].data
flowsieve.open("a.fsieve")
archive.flows(1)
'''


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    """Runs mypy --strict on a file; it must find the installed stubs itself."""
    pytest.importorskip("mypy", reason="mypy is not installed (scripts/install-deps.sh installs it)")
    base = tmp_path_factory.mktemp("mypy")

    def run(path):
        env = dict(os.environ)
        env.pop("MYPYPATH", None)
        return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-color-output",
                               "--cache-dir", str(base / "cache"), str(path)],
                              capture_output=True, text=True, env=env, cwd=path.parent, timeout=600)
    return run


def test_correct_script_passes_mypy_strict(mypy_run, tmp_path):
    script = tmp_path / "good.py"
    script.write_text(GOOD)
    done = mypy_run(script)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success: no issues found" in done.stdout
    # ... and it is a real program that runs.
    capture = tmp_path / "c.pcap"
    capture.write_bytes(g.pcap_file([
        (1, 0, g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(1000, 80, b"GET /")))),
        (2, 0, g.ether(g.ipv6("2001:db8::1", "2001:db8::2", 17, g.udp(53, 5353, b"answer")))),
    ]))
    ran = subprocess.run([sys.executable, str(script), str(capture), str(tmp_path / "work")],
                         capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr


def test_wrong_script_fails_mypy_strict(mypy_run, tmp_path):
    script = tmp_path / "bad.py"
    script.write_text(BAD)
    done = mypy_run(script)
    assert done.returncode == 1, done.stdout + done.stderr
    flagged = {int(n) for n in re.findall(r"^bad\.py:(\d+): error:", done.stdout, re.M)}
    lines = BAD.split("\n")
    wrong = {i + 1 for i, line in enumerate(lines) if line and not line.startswith(("import", "archive ="))}
    missed = [lines[i - 1] for i in sorted(wrong - flagged)]
    assert not missed, f"mypy accepted: {missed}\n{done.stdout}"
    assert not flagged - wrong, done.stdout


def test_mypy_finds_the_installed_stubs(mypy_run, tmp_path):
    script = tmp_path / "plain.py"
    script.write_text(textwrap.dedent('''
        import flowsieve
        archive: flowsieve.Archive = flowsieve.Archive.open("a.fsieve")
    '''))
    done = mypy_run(script)
    assert done.returncode == 0, done.stdout + done.stderr
