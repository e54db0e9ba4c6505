"""Failures of split: exception class, exact message, and what is left on disk."""
import errno
import os
import random
import unicodedata
import struct

import flowsieve
import pytest

import pcapgen as g

TCP = g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 6, g.tcp(1000, 80, b"data")))


def raises(cls, message, *args, **kwargs):
    with pytest.raises(cls) as info:
        flowsieve.split(*args, **kwargs)
    e = info.value
    assert type(e) is cls
    assert e.args == (message,)
    assert str(e) == message
    return e


@pytest.mark.parametrize("name", [
    "Foo", "HostPairs", " session", "session ", "", "ts", "\u017fession", "SESS\u0130ON", "sessi\u00f3n",
])
def test_unknown_strategy_is_checked_first(name, tmp_path):
    out = tmp_path / "out"
    raises(ValueError, f"Unknown strategy: {name}", str(tmp_path / "missing.pcap"), str(out), name,
           output_type="bogus")
    assert not out.exists()


@pytest.mark.parametrize("text", [
    "Json", "PCAP\u0130", "pcap ", " l7", "", "L8", "\u0391\u03a3", "PCAP\u03a3", "\u03a3PCAP",
    "PC\u0391P", "\u212a",
])
def test_unknown_output_type_is_lower_cased_in_message(text, tmp_path):
    out = tmp_path / "out"
    lowered = text.lower()
    raises(ValueError, f"Unknown output_type: {lowered}. Valid: pcap, l7",
           str(tmp_path / "missing.pcap"), str(out), "SESSION", output_type=text)
    assert not out.exists()


def lower_case_samples():
    """Every code point (in runs of 512), and short random texts around capital sigma."""
    points = [chr(cp) for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]
    texts = ["".join(points[i:i + 512]) for i in range(0, len(points), 512)]
    rng = random.Random(20)
    alphabet = ("\u03a3\u03a3\u03c3\u03c2Aa1 '.:\u0345\u00ad\u0301\u0130\u212a\u0391\u1fbc"
                "\u2126\U00010400\u0300")
    texts += ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 10))) for _ in range(3000)]
    return texts


@pytest.mark.skipif(unicodedata.unidata_version != "14.0.0",
                    reason="the lower-case tables were generated from Unicode 14.0.0 (Python 3.11)")
def test_messages_show_texts_as_python_lower_cases_them(tmp_path):
    missing, out = str(tmp_path / "missing.pcap"), str(tmp_path / "out")
    wrong = []
    for text in lower_case_samples():
        for kwargs, message in [
            ({"strategy": text}, f"Unknown strategy: {text}"),
            ({"output_type": text}, f"Unknown output_type: {text.lower()}. Valid: pcap, l7"),
        ]:
            try:
                flowsieve.split(missing, out, **kwargs)
                got = None
            except ValueError as e:
                got = str(e)
            if got != message:
                wrong.append((text, got))
    assert wrong == []
    assert not (tmp_path / "out").exists()


def test_two_code_point_lower_case_in_message(tmp_path):
    assert len("\u0130".lower()) == 2
    raises(ValueError, "Unknown output_type: pcapi\u0307. Valid: pcap, l7",
           str(tmp_path / "missing.pcap"), str(tmp_path / "out"), output_type="PCAP\u0130")


def test_missing_input_is_a_plain_oserror(tmp_path):
    out = tmp_path / "out"
    e = raises(OSError, "No such file or directory (os error 2)",
               str(tmp_path / "missing.pcap"), str(out))
    assert e.errno is None and e.strerror is None and e.filename is None
    assert not isinstance(e, FileNotFoundError)
    assert not out.exists()


def test_directory_as_input(tmp_path):
    out = tmp_path / "out"
    raises(OSError, "Is a directory (os error 21)", str(tmp_path), str(out))
    assert not out.exists()


def shb(magic=b"\x4d\x3c\x2b\x1a", length=28):
    return struct.pack("<II", 0x0A0D0D0A, length) + magic + b"\x01\x00\x00\x00" + b"\xff" * 8 \
        + struct.pack("<I", length)


@pytest.mark.parametrize("data,message", [
    (b"", "Unsupported file format (unknown magic number)"),
    (b"\xd4\xc3\xb2", "Unsupported file format (unknown magic number)"),
    (b"GET / HTTP/1.1\r\nHost: example\r\n\r\n", "Unsupported file format (unknown magic number)"),
    (b"\xa1\xb2\xc3", "Unsupported file format (unknown magic number)"),
    (g.pcap_file([])[:10], "Invalid PCAP format: file too small for global header"),
    (g.pcap_file([], big_endian=True, nanos=True)[:23],
     "Invalid PCAP format: file too small for global header"),
    (shb(b"\x01\x02\x03\x04"), "Invalid PCAP-NG format: Unknown byte order magic: 0x04030201"),
    (shb(b"\x1a\x2b\x3c\x4e"), "Invalid PCAP-NG format: Unknown byte order magic: 0x4E3C2B1A"),
    (struct.pack("<III", 0x0A0D0D0A, 12, 12), "Invalid PCAP-NG format: SHB too short"),
    (struct.pack("<II", 0x0A0D0D0A, 15) + b"\x4d\x3c\x2b\x1a" + b"\x00" * 3,
     "Invalid PCAP-NG format: SHB too short"),
    (g.pcapng_shb() + g.pcapng_block(1, b"\x01\x00\x00\x00"), "Invalid PCAP-NG format: IDB too short"),
])
def test_unreadable_capture_creates_nothing(data, message, write_capture, tmp_path):
    out = tmp_path / "out" / "sub"
    raises(RuntimeError, message, write_capture(data, "input.txt"), str(out))
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("relative,code", [
    ("afile/out", errno.ENOTDIR),
    ("afile/deeper/out", errno.ENOTDIR),
    ("afile", errno.EEXIST),
])
def test_output_directory_that_cannot_be_created(relative, code, write_capture, tmp_path):
    # A file stands where a directory should be; the message is what mkdir -p would report.
    path = write_capture(g.pcap_file([(1, 0, TCP)]))
    (tmp_path / "afile").write_bytes(b"not a directory")
    out = str(tmp_path / relative)
    message = f"{os.strerror(code)} (os error {code})"
    e = raises(OSError, message, path, out)
    assert e.errno is None
    assert (tmp_path / "afile").read_bytes() == b"not a directory"


def test_empty_output_dir_name(write_capture):
    raises(OSError, "No such file or directory (os error 2)", write_capture(g.pcap_file([])), "")


# 4161 packets of three sessions (more than the reading thread keeps queued), then a record
# whose data runs past the end of the file.
BEFORE_CUT = g.interleaved_sessions(3, 1387)
SESSION_NAMES = [f"6_10_1_0_{i}_192_0_2_1_{1024 + i}_80" for i in range(3)]


def cut_capture(packets):
    head = g.pcap_file(packets)
    return head + struct.pack("<IIII", 1, 2, 100, 100) + b"\x00" * 50, len(head) + 16


@pytest.mark.parametrize("max_sessions,buffer_bytes", [(10000, 10000), (1, 0), (2, 100)])
def test_record_cut_short_leaves_temporary_files(max_sessions, buffer_bytes, write_capture,
                                                 tmp_path, read_dir):
    data, offset = cut_capture(BEFORE_CUT)
    out = tmp_path / "out"
    out.mkdir()
    earlier = {f"trace_{SESSION_NAMES[0]}.pcap": b"from an earlier run"}
    (out / f"trace_{SESSION_NAMES[0]}.pcap").write_bytes(b"from an earlier run")
    raises(RuntimeError,
           f"Invalid PCAP format: packet incl_len 100 exceeds remaining data at offset {offset}",
           write_capture(data), str(out), max_sessions=max_sessions, buffer_bytes=buffer_bytes)
    assert read_dir(out) == {
        **earlier,
        **{f".trace_{name}.pcap.tmp": g.pcap_file(BEFORE_CUT[i::3])
           for i, name in enumerate(SESSION_NAMES)},
    }


@pytest.mark.parametrize("incl_len", [51, 2**31, 2**32 - 1])
def test_record_length_past_the_end(incl_len, write_capture, out_dir, read_dir):
    data = g.pcap_file([(1, 0, TCP)]) + struct.pack("<IIII", 2, 0, incl_len, 60) + b"\x00" * 50
    offset = 24 + 16 + len(TCP) + 16
    raises(RuntimeError,
           f"Invalid PCAP format: packet incl_len {incl_len} exceeds remaining data at offset {offset}",
           write_capture(data), out_dir)
    assert read_dir(out_dir) == {".trace_6_10_0_0_1_10_0_0_2_1000_80.pcap.tmp": g.pcap_file([(1, 0, TCP)])}


def test_record_cut_short_in_l7_keeps_empty_temporary_files(write_capture, out_dir, read_dir):
    packets = [(1, 0, TCP), (2, 0, g.ether(g.ipv4("10.0.0.3", "10.0.0.4", 1, g.icmp_echo())))]
    data, offset = cut_capture(packets)
    raises(RuntimeError,
           f"Invalid PCAP format: packet incl_len 100 exceeds remaining data at offset {offset}",
           write_capture(data), out_dir, output_type="l7")
    assert read_dir(out_dir) == {
        ".trace_6_10_0_0_1_10_0_0_2_1000_80.l7.tmp": b"data",
        ".trace_1_10_0_0_3_10_0_0_4_0_0.l7.tmp": b"",
    }


@pytest.mark.parametrize("bad_block,message", [
    (g.pcapng_block(6, b"\x00" * 16), "EPB too short"),
    (g.pcapng_block(6, struct.pack("<IIIII", 0, 0, 0, 100, 100) + b"\x00" * 8),
     "EPB packet data exceeds block"),
    (g.pcapng_block(6, struct.pack("<IIIII", 0, 0, 0, 2**32 - 1, 100) + b"\x00" * 8),
     "EPB packet data exceeds block"),
    (struct.pack("<III", 3, 12, 12), "SPB too short"),
])
def test_bad_packet_block_leaves_temporary_files(bad_block, message, write_capture, out_dir,
                                                 read_dir):
    data = (g.pcapng_shb() + g.pcapng_idb() + g.pcapng_epb(TCP, 5_000_006) + bad_block
            + g.pcapng_epb(TCP, 6_000_000))
    raises(RuntimeError, f"Invalid PCAP-NG format: {message}", write_capture(data, "t.pcapng"),
           out_dir)
    assert read_dir(out_dir) == {".t_6_10_0_0_1_10_0_0_2_1000_80.pcap.tmp": g.pcap_file([(5, 6, TCP)])}


WRITE_FAILURE = r"""
import os, resource, signal, sys
import flowsieve
path, out, small, out2, limit, buffer_bytes = sys.argv[1:]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(limit), int(limit)))
fds = len(os.listdir("/proc/self/fd"))
try:
    flowsieve.split(path, out, buffer_bytes=int(buffer_bytes))
except Exception as e:
    print(type(e).__name__, repr(e.args))
print("fds", len(os.listdir("/proc/self/fd")) - fds)
flowsieve.split(small, out2)
print("after", sorted(os.listdir(out2)))
"""


@pytest.mark.parametrize("buffer_bytes", [0, 10000])
def test_write_failure_during_run(buffer_bytes, write_capture, tmp_path, read_dir, run_python):
    # Group "small" is complete in its temporary file; group "big" holds as much as the file
    # size limit let through, and no final file exists.
    big = [(10 + i, 0, g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2, b"%d" % i * 600))))
           for i in range(10)]
    small = [(i, 0, g.ether(g.ipv4("10.0.0.3", "10.0.0.4", 17, g.udp(3, 4, b"s")))) for i in (1, 99)]
    path = write_capture(g.pcap_file(small[:1] + big + small[1:]))
    tiny = write_capture(g.pcap_file(small), "tiny.pcap")
    out = tmp_path / "out"
    done = run_python(WRITE_FAILURE, path, out, tiny, tmp_path / "out2", 2000, buffer_bytes)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "RuntimeError ('File too large (os error 27)',)",
        "fds 0",
        "after ['tiny_17_10_0_0_3_10_0_0_4_3_4.pcap']",
    ]
    expected_big = g.pcap_file(big)
    assert len(expected_big) > 2000
    expected_small = g.pcap_file(small if buffer_bytes else small[:1])
    assert read_dir(out) == {
        ".trace_17_10_0_0_3_10_0_0_4_3_4.pcap.tmp": expected_small,
        ".trace_17_10_0_0_1_10_0_0_2_1_2.pcap.tmp": expected_big[:2000],
    }


def udp_groups(count, rounds):
    """`rounds` packets for each of `count` groups, the groups taking turns."""
    return [(i, 0, g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1000 + i % count, 53, b"q"))))
            for i in range(count * rounds)]


THREE_GROUPS = udp_groups(3, 3)
GROUP_NAMES = [f"trace_17_10_0_0_1_10_0_0_2_{1000 + k}_53.pcap" for k in range(3)]


@pytest.mark.parametrize("max_sessions", [10000, 1])
@pytest.mark.parametrize("count,blocked", [
    (3, 1),
    # Many batches of packets: the files of groups after the failure may already have been
    # created ahead, and must be gone again.
    (3000, 1500),
])
def test_directory_in_place_of_a_temporary_file(count, blocked, max_sessions, write_capture,
                                                out_dir, read_dir):
    packets = udp_groups(count, 3)
    names = [f"trace_17_10_0_0_1_10_0_0_2_{1000 + k}_53.pcap" for k in range(count)]
    os.makedirs(f"{out_dir}/.{names[blocked]}.tmp")
    raises(RuntimeError, "Is a directory (os error 21)", write_capture(g.pcap_file(packets)),
           out_dir, max_sessions=max_sessions)
    # Only the groups before the blocked one had a packet before the failure.
    assert read_dir(out_dir) == {f".{names[k]}.tmp": g.pcap_file(packets[k:k + 1])
                                 for k in range(blocked)}


def test_directory_in_place_of_a_final_file(write_capture, out_dir, read_dir):
    # Found before anything is moved: no group gets its final file.
    path = write_capture(g.pcap_file(THREE_GROUPS))
    os.makedirs(f"{out_dir}/{GROUP_NAMES[1]}/inside")
    raises(RuntimeError, f"Output path is a directory: {out_dir}/{GROUP_NAMES[1]}", path, out_dir)
    assert read_dir(out_dir) == {f".{GROUP_NAMES[k]}.tmp": g.pcap_file(THREE_GROUPS[k::3])
                                 for k in range(3)}


WRITE_FAILURE_MANY = r"""
import resource, signal, sys
import flowsieve
path, out = sys.argv[1:]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (3000, 3000))
try:
    flowsieve.split(path, out, buffer_bytes=0)
except RuntimeError as e:
    print(e)
"""


def test_write_failure_while_reader_is_ahead(write_capture, tmp_path, read_dir, run_python):
    # The failure comes while the reading thread waits on a full queue; the call still ends.
    packets = [(i, 0, TCP) for i in range(30000)]
    out = tmp_path / "out"
    done = run_python(WRITE_FAILURE_MANY, write_capture(g.pcap_file(packets)), out, timeout=120)
    assert (done.returncode, done.stdout) == (0, "File too large (os error 27)\n"), done.stderr
    assert read_dir(out) == {
        ".trace_6_10_0_0_1_10_0_0_2_1000_80.pcap.tmp": g.pcap_file(packets)[:3000]}
