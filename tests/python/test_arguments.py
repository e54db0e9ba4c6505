"""Argument conversion of split, its docstring and signature."""
import pathlib

import flowsieve
import pytest

import pcapgen as g

PACKETS = [
    (1, 0, g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(1000, 80, b"a")))),
    (2, 0, g.ether(g.ipv4("10.0.0.2", "10.0.0.1", 6, g.tcp(80, 1000, b"b")))),
    (3, 0, g.ether(g.ipv4("10.0.0.3", "10.0.0.1", 17, g.udp(53, 53, b"c")))),
]


@pytest.fixture
def capture(write_capture):
    return write_capture(g.pcap_file(PACKETS))


def test_docstring_and_signature():
    assert flowsieve.split.__doc__ == "Split a pcap/pcapng file into per-flow pcap or L7 files."
    assert flowsieve.split.__text_signature__ == (
        '(input_path, output_dir, strategy="session", max_sessions=10000, buffer_bytes=10000, '
        'ip_filters=..., port_filters=..., output_type="pcap")')
    assert flowsieve.__doc__ == ""


def test_defaults_equal_explicit_values(capture, tmp_path, read_dir):
    assert flowsieve.split(capture, str(tmp_path / "a")) is None
    flowsieve.split(capture, str(tmp_path / "b"), "session", 10000, 10000, [], [], "pcap")
    assert read_dir(tmp_path / "a") == read_dir(tmp_path / "b")
    assert sorted(read_dir(tmp_path / "a")) == [
        "trace_17_10_0_0_1_10_0_0_3_53_53.pcap", "trace_6_10_0_0_1_10_0_0_2_1000_80.pcap"]


def test_keywords_in_any_order(capture, tmp_path, read_dir):
    flowsieve.split(capture, str(tmp_path / "a"), "flow", 5, 7, ["10.0.0.1"], [80], "l7")
    flowsieve.split(output_type="l7", port_filters=[80], ip_filters=["10.0.0.1"], buffer_bytes=7,
                    max_sessions=5, strategy="flow", output_dir=str(tmp_path / "b"),
                    input_path=capture)
    flowsieve.split(output_type="l7", input_path=capture, output_dir=str(tmp_path / "c"),
                    strategy="flow", port_filters=(80,), ip_filters=("10.0.0.1",))
    expected = {"trace_6_10_0_0_1_10_0_0_2_1000_80.l7": b"a", "trace_6_10_0_0_2_10_0_0_1_80_1000.l7": b"b"}
    for d in "abc":
        assert read_dir(tmp_path / d) == expected


class Text(str):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_subclasses_and_index_objects_are_accepted(capture, tmp_path, read_dir):
    flowsieve.split(Text(capture), Text(tmp_path / "a"), Text("nosplit"), Index(1), Index(0),
                    [Text("10.0.0.1")], [Index(53), True], Text("pcap"))
    assert read_dir(tmp_path / "a") == {"trace_all.pcap": g.pcap_file(PACKETS[2:])}


@pytest.mark.parametrize("value", [0, 1, 2**32 - 1])
def test_max_sessions_range(value, capture, tmp_path, read_dir):
    flowsieve.split(capture, str(tmp_path / "a"), max_sessions=value, buffer_bytes=2**64 - 1)
    assert len(read_dir(tmp_path / "a")) == 2


def test_port_range(capture, tmp_path, read_dir):
    flowsieve.split(capture, str(tmp_path / "a"), "nosplit", port_filters=[0, 65535, 80])
    assert read_dir(tmp_path / "a") == {"trace_all.pcap": g.pcap_file(PACKETS[:2])}


class NotASequence:
    def __iter__(self):
        return iter(["10.0.0.1"])


@pytest.mark.parametrize("kwargs,name", [
    ({"input_path": b"trace.pcap"}, "input_path"),
    ({"input_path": pathlib.Path("trace.pcap")}, "input_path"),
    ({"input_path": None}, "input_path"),
    ({"output_dir": b"out"}, "output_dir"),
    ({"output_dir": pathlib.Path("out")}, "output_dir"),
    ({"strategy": None}, "strategy"),
    ({"strategy": 1}, "strategy"),
    ({"max_sessions": 1.0}, "max_sessions"),
    ({"max_sessions": "10"}, "max_sessions"),
    ({"max_sessions": None}, "max_sessions"),
    ({"buffer_bytes": 1.5}, "buffer_bytes"),
    ({"ip_filters": None}, "ip_filters"),
    ({"ip_filters": "10.0.0.1"}, "ip_filters"),
    ({"ip_filters": {"10.0.0.1"}}, "ip_filters"),
    ({"ip_filters": {"10.0.0.1": 1}}, "ip_filters"),
    ({"ip_filters": (x for x in ["10.0.0.1"])}, "ip_filters"),
    ({"ip_filters": NotASequence()}, "ip_filters"),
    ({"ip_filters": [b"10.0.0.1"]}, "ip_filters"),
    ({"ip_filters": ["10.0.0.1", None]}, "ip_filters"),
    ({"port_filters": None}, "port_filters"),
    ({"port_filters": "80"}, "port_filters"),
    ({"port_filters": {80}}, "port_filters"),
    ({"port_filters": (p for p in [80])}, "port_filters"),
    ({"port_filters": ["80"]}, "port_filters"),
    ({"port_filters": [80, 1.0]}, "port_filters"),
    ({"port_filters": 80}, "port_filters"),
    ({"output_type": None}, "output_type"),
    ({"output_type": b"pcap"}, "output_type"),
])
def test_wrong_types(kwargs, name, capture, tmp_path):
    out = tmp_path / "out"
    args = {"input_path": capture, "output_dir": str(out), **kwargs}
    with pytest.raises(TypeError) as info:
        flowsieve.split(**args)
    assert type(info.value) is TypeError
    assert str(info.value).startswith(f"argument '{name}': ")
    assert len(info.value.args) == 1
    assert not out.exists()


@pytest.mark.parametrize("kwargs", [
    {"max_sessions": -1},
    {"max_sessions": 2**32},
    {"buffer_bytes": -1},
    {"buffer_bytes": 2**64},
    {"port_filters": [-1]},
    {"port_filters": [65536]},
    {"port_filters": (80, 2**70)},
])
def test_out_of_range_integers(kwargs, capture, tmp_path):
    out = tmp_path / "out"
    with pytest.raises(OverflowError) as info:
        flowsieve.split(capture, str(out), **kwargs)
    assert type(info.value) is OverflowError
    assert not str(info.value).startswith("argument")
    assert not out.exists()


@pytest.mark.parametrize("kwargs", [
    {"input_path": "trace\ud800.pcap"},
    {"output_dir": "out\udfff"},
    {"strategy": "\ud800"},
    {"ip_filters": ["10.0.0.1", "\udc80"]},
    {"output_type": "pcap\ud800"},
])
def test_lone_surrogates(kwargs, capture, tmp_path):
    out = tmp_path / "out"
    with pytest.raises(UnicodeEncodeError):
        flowsieve.split(**{"input_path": capture, "output_dir": str(out), **kwargs})
    assert not out.exists()


def test_arguments_convert_in_order_before_anything_runs(capture, tmp_path):
    out = tmp_path / "out"
    with pytest.raises(OverflowError):
        flowsieve.split(capture, str(out), "bogus", -1, None, "x", "y", "z")
    with pytest.raises(TypeError, match="^argument 'strategy': "):
        flowsieve.split(capture, str(out), None, -1)
    with pytest.raises(TypeError, match="^argument 'input_path': "):
        flowsieve.split(None, None)
    with pytest.raises(TypeError, match="^argument 'output_type': "):
        flowsieve.split(capture, str(out), "bogus", output_type=7)
    assert not out.exists()


@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    (("trace.pcap",), {}),
    ((), {"output_dir": "out"}),
    (("a", "b", "session", 1, 1, [], [], "pcap", "extra"), {}),
    (("a", "b"), {"unknown": 1}),
    (("a", "b"), {"input_path": "a"}),
    (("a", "b", "session"), {"strategy": "flow"}),
    (("a", "b"), {"outputtype": "pcap"}),
])
def test_call_shape_errors_name_the_function(args, kwargs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as info:
        flowsieve.split(*args, **kwargs)
    assert "split()" in str(info.value)
    assert list(tmp_path.iterdir()) == []
