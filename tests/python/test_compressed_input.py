"""Compressed captures in the command (the module rejects them): gzip, zstd,
lz4 and xz, from a path or standard input, recognised by their magic bytes,
giving the outputs of the same capture uncompressed; damaged or cut
compressed data fails with a message that names the file."""
import functools
import shutil
import subprocess

import flowsieve
import pytest

from external import ENV

REAL_CAPTURES = ["nDPI__gnutella.pcap", "zeek__irc-dcc-send.pcapng"]

# Each tool's command that compresses standard input to standard output.
COMPRESSORS = {
    "gzip": (["gzip", "-c"], ".gz"),
    "zstd": (["zstd", "-q", "-c"], ".zst"),
    "lz4": (["lz4", "-q", "-c"], ".lz4"),
    "xz": (["xz", "-c"], ".xz"),
}


def compress(tool, data):
    command, _ = COMPRESSORS[tool]
    if not shutil.which(command[0]):
        pytest.skip(f"{command[0]} is not installed")
    return subprocess.run(command, input=data, capture_output=True, check=True, env=ENV).stdout


def compressed_in_pieces(tool, data):
    """data compressed as two members, frames or streams one after another, as cat of two
    compressed files gives them."""
    cut = len(data) // 3
    return compress(tool, data[:cut]) + compress(tool, data[cut:])


@pytest.fixture
def cli(cli):
    """The command, its output as bytes."""
    return functools.partial(cli, binary=True)


def tree(path):
    return {p.name: p.read_bytes() for p in sorted(path.iterdir())} if path.is_dir() else path.read_bytes()


@pytest.mark.parametrize("tool", list(COMPRESSORS))
@pytest.mark.parametrize("capture_file", REAL_CAPTURES)
def test_compressed_captures_give_the_outputs_of_the_plain_ones(tool, capture_file, captures_dir,
                                                                tmp_path, cli):
    data = (captures_dir / capture_file).read_bytes()
    stem = capture_file.rsplit(".", 1)[0]
    plain = tmp_path / capture_file
    plain.write_bytes(data)
    packed = tmp_path / "packed" / (capture_file + COMPRESSORS[tool][1])
    packed.parent.mkdir()
    packed.write_bytes(compressed_in_pieces(tool, data))

    for command, out in [("split", "dir"), ("archive", "a.fsieve")]:
        assert cli(command, plain, tmp_path / f"plain-{out}", "-q").returncode == 0
        done = cli(command, packed, tmp_path / f"packed-{out}", "-q")
        assert done.returncode == 0, done.stderr
        # Names come from the stem without the compression's suffix.
        assert tree(tmp_path / f"packed-{out}") == tree(tmp_path / f"plain-{out}")
        with open(packed, "rb") as f:
            done = cli(command, "-", tmp_path / f"stdin-{out}", "-q", stdin=f)
        assert done.returncode == 0, done.stderr
        expected = tree(tmp_path / f"plain-{out}")
        if command == "split":
            expected = {"stdin" + name[len(stem):]: content for name, content in expected.items()}
        assert tree(tmp_path / f"stdin-{out}") == expected


def damaged(tool, data):
    packed = bytearray(compressed_in_pieces(tool, data))
    return {
        "cut short": (bytes(packed[:len(packed) * 2 // 3]), f"{tool} data ends early"),
        "a byte changed": (bytes(packed[:len(packed) // 2]) + bytes([packed[len(packed) // 2] ^ 0x55])
                           + bytes(packed[len(packed) // 2 + 1:]), f"{tool} data is damaged"),
        "followed by other bytes": (bytes(packed) + b"not compressed at all",
                                    f"{tool} data is followed by bytes that are not {tool} data"),
    }


@pytest.mark.parametrize("case", ["cut short", "a byte changed", "followed by other bytes"])
@pytest.mark.parametrize("tool", list(COMPRESSORS))
def test_damaged_compressed_data_fails_naming_the_file(tool, case, captures_dir, tmp_path, cli):
    data = (captures_dir / REAL_CAPTURES[0]).read_bytes()
    content, message = damaged(tool, data)[case]
    path = tmp_path / ("trace.pcap" + COMPRESSORS[tool][1])
    path.write_bytes(content)
    for command, out in [("split", tmp_path / "out"), ("archive", tmp_path / "a.fsieve")]:
        done = cli(command, path, out, "-q")
        assert done.returncode == 1
        error = done.stderr.decode().strip()
        assert error.startswith(f"flowsieve: {path}: {message}"), error
        # What a failure leaves: no final file of the run.
        leftovers = [p.name for p in out.iterdir()] if out.is_dir() else []
        assert not out.is_file() and all(name.startswith(".") for name in leftovers)


@pytest.mark.parametrize("tool", list(COMPRESSORS))
def test_the_module_rejects_compressed_captures(tool, captures_dir, tmp_path):
    path = tmp_path / ("trace.pcap" + COMPRESSORS[tool][1])
    path.write_bytes(compress(tool, (captures_dir / REAL_CAPTURES[0]).read_bytes()))
    with pytest.raises(RuntimeError, match=r"^Unsupported file format \(unknown magic number\)$"):
        flowsieve.split(str(path), str(tmp_path / "out"))


@pytest.mark.parametrize("tool", list(COMPRESSORS))
def test_a_capture_of_many_compressed_blocks(tool, tmp_path, cli):
    """Some 10 MB, more than one of lz4's 4 MiB blocks (which are decoded
    straight into the stream's chunks), records of every size across their
    edges: the archive is the plain capture's, byte for byte."""
    import pcapgen as g
    records = []
    for i in range(12000):
        size = 40 + (i * 997) % 1460
        frame = g.ether(g.ipv4(f"10.0.{i % 7}.1", "10.9.9.9", 17, g.udp(1000 + i % 50, 53, bytes(size))))
        records.append((1_700_000_000 + i // 100, i % 100, frame))
    plain = g.pcap_file(records)
    assert len(plain) > 2 * (4 << 20)
    (tmp_path / "plain.pcap").write_bytes(plain)
    (tmp_path / "packed.pcap.x").write_bytes(compress(tool, plain))
    for name in ("plain.pcap", "packed.pcap.x"):
        done = cli("archive", "-q", tmp_path / name, tmp_path / f"{name}.fsieve")
        assert done.returncode == 0, done.stderr
    assert (tmp_path / "plain.pcap.fsieve").read_bytes() == (tmp_path / "packed.pcap.x.fsieve").read_bytes()


@pytest.mark.address_space_limit
def test_a_compressed_stream_in_bounded_memory(tmp_path, cli_env):
    # zstd -dc of 300 MB would need it all in memory if the stream were read whole.
    if not shutil.which("zstd"):
        pytest.skip("zstd is not installed")
    import pcapgen as g
    frames = [g.ether(g.ipv4(f"10.0.0.{s + 1}", "10.9.9.9", 6, g.tcp(1000 + s, 80, bytes(1400))))
              for s in range(20)]
    block = b"".join(g.pcap_file([(1_700_000_000, i, frames[i % 20])])[24:] for i in range(4000))
    path = tmp_path / "big.pcap.zst"
    with open(path, "wb") as f:
        zstd = subprocess.Popen(["zstd", "-q", "-1", "-c"], stdin=subprocess.PIPE, stdout=f, env=ENV)
        zstd.stdin.write(g.pcap_file([]))
        for _ in range(50):
            zstd.stdin.write(block)
        zstd.stdin.close()
        assert zstd.wait() == 0
    limit = "import resource, os, sys; resource.setrlimit(resource.RLIMIT_DATA, (256 << 20, resource.RLIM_INFINITY)); os.execvp('flowsieve', sys.argv[1:])"
    done = subprocess.run(["python3", "-c", limit, "flowsieve", "archive", str(path),
                           str(tmp_path / "big.fsieve"), "-q"], env=cli_env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert len(flowsieve.Archive.open(str(tmp_path / "big.fsieve"))) == 20
