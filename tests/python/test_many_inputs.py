"""Several inputs read as one capture by the command: pieces of a capture
give what the whole gives, file for file and byte for byte; captures of
several interfaces are merged by time as mergecap merges them; directories
are read in the order of their files' first packets; and the inputs are
checked before any output is written."""
import resource
import shutil
import subprocess

import pytest

import pcapgen as g
from external import ENV, need_tool as tool

WHOLE = "nDPI__gnutella.pcap"


def tree(path):
    return {p.name: p.read_bytes() for p in sorted(path.iterdir())} if path.is_dir() else path.read_bytes()


def cut(whole, pieces_dir, how):
    """The pieces editcap makes of whole: by packet count or by time interval."""
    pieces_dir.mkdir()
    option = ["-c", "500"] if how == "count" else ["-i", "60"]
    subprocess.run([tool("editcap"), *option, str(whole), str(pieces_dir / "piece.pcap")], check=True,
                   capture_output=True, env=ENV)
    pieces = sorted(pieces_dir.iterdir())
    assert len(pieces) > 2
    return pieces


def outputs(cli, args, out):
    done = cli(*args, "-o", out, "-q")
    assert done.returncode == 0, done.stderr
    return tree(out)


@pytest.mark.parametrize("how", ["count", "interval"])
@pytest.mark.parametrize("order", [[], ["--in-order"]])
@pytest.mark.parametrize("command", ["split", "archive"])
def test_pieces_give_what_the_whole_gives(how, order, command, captures_dir, tmp_path, cli):
    whole = captures_dir / WHOLE
    pieces = cut(whole, tmp_path / "pieces", how)
    out = "out" if command == "split" else "a.fsieve"
    naming = ["--prefix", "trace"] if command == "split" else []
    expected = outputs(cli, [command, *naming, whole], tmp_path / f"whole-{out}")
    assert outputs(cli, [command, *naming, *order, *pieces], tmp_path / f"pieces-{out}") == expected
    # A directory of them, its files named as tcpdump -C names them (x, x1, x10, x2, ...):
    # read by their first packets' timestamps, not by name.
    rotated = tmp_path / "rotated"
    rotated.mkdir()
    for i, piece in enumerate(pieces):
        shutil.copy(piece, rotated / ("x" if i == 0 else f"x{i}"))
    (rotated / "notes.txt").write_text("not a capture\n")
    assert outputs(cli, [command, *naming, rotated], tmp_path / f"dir-{out}") == expected


def descriptor_limit(n):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    return apply


@pytest.mark.parametrize("command", ["split", "archive"])
def test_more_pieces_than_open_files_allowed(command, captures_dir, tmp_path, cli):
    """A day of tcpdump -G 60 is 1440 files: more than the usual limit of 1024
    open files, which here is 200, for soft and hard limit both. The pieces
    read give up their descriptors, and the split's writers leave room for
    those still to be opened."""
    whole = captures_dir / WHOLE
    pieces = tmp_path / "pieces"
    pieces.mkdir()
    subprocess.run([tool("editcap"), "-F", "pcap", "-c", "4", str(whole), str(pieces / "p.pcap")],
                   check=True, capture_output=True, env=ENV)
    assert len(list(pieces.iterdir())) > 300
    out = "out" if command == "split" else "a.fsieve"
    naming = ["--prefix", "trace"] if command == "split" else []
    expected = outputs(cli, [command, *naming, whole], tmp_path / f"whole-{out}")
    done = cli(command, *naming, pieces, "-o", tmp_path / f"pieces-{out}", "-q",
               preexec_fn=descriptor_limit(200))
    assert done.returncode == 0, done.stderr
    assert tree(tmp_path / f"pieces-{out}") == expected


def test_interleaved_captures_merge_as_mergecap_merges_them(captures_dir, tmp_path, cli):
    # Two captures of one traffic, as two interfaces would see it: packets dealt out in
    # turn, those of one timestamp to the same capture (across inputs, mergecap gives a
    # tie to the later input, where flowsieve keeps the order of the inputs).
    whole = captures_dir / WHOLE
    records = g.read_pcap(whole.read_bytes())[1]
    dealt = ([], [])
    for i, r in enumerate(records):
        same_time = i > 0 and r[:2] == records[i - 1][:2]
        turn = last_turn if same_time else 1 - last_turn if i > 0 else 0
        dealt[turn].append(r)
        last_turn = turn
    even, odd = tmp_path / "even.pcap", tmp_path / "odd.pcap"
    even.write_bytes(g.pcap_file(dealt[0]))
    odd.write_bytes(g.pcap_file(dealt[1]))
    merged = tmp_path / "merged.pcap"
    subprocess.run([tool("mergecap"), "-F", "pcap", "-w", str(merged), str(even), str(odd)], check=True,
                   env=ENV)
    for command, out in [("split", "out"), ("archive", "a.fsieve")]:
        naming = ["--prefix", "trace"] if command == "split" else []
        expected = outputs(cli, [command, *naming, merged], tmp_path / f"mergecap-{out}")
        assert outputs(cli, [command, *naming, even, odd], tmp_path / f"two-{out}") == expected
    merged_back = outputs(cli, ["split", "-s", "nosplit", even, odd], tmp_path / "merged-back")
    assert g.read_pcap(merged_back["even_all.pcap"])[1] == records
    # Read one after the other instead, the two come out concatenated.
    concatenated = outputs(cli, ["split", "-s", "nosplit", "--in-order", even, odd], tmp_path / "cat")
    assert g.read_pcap(concatenated["even_all.pcap"])[1] == dealt[0] + dealt[1]


def test_ties_keep_the_order_of_the_inputs_and_within_each(tmp_path, cli):
    frame = lambda i: g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2, bytes([i]))))
    a = g.pcap_file([(5, 0, frame(1)), (5, 0, frame(2)), (7, 0, frame(3))])
    b = g.pcap_file([(5, 0, frame(4)), (6, 0, frame(5)), (7, 0, frame(6))])
    (tmp_path / "a.pcap").write_bytes(a)
    (tmp_path / "b.pcap").write_bytes(b)
    got = outputs(cli, ["split", "-s", "nosplit", tmp_path / "a.pcap", tmp_path / "b.pcap"], tmp_path / "out")
    payloads = [r[2][14 + 20 + 8] for r in g.read_pcap(got["a_all.pcap"])[1]]
    assert payloads == [1, 2, 4, 5, 3, 6]


def test_a_link_type_of_its_own_fails_before_any_output(tmp_path, cli):
    (tmp_path / "eth.pcap").write_bytes(g.pcap_file([(1, 0, g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2))))]))
    (tmp_path / "raw.pcap").write_bytes(g.pcap_file([(2, 0, g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2)))],
                                                    link_type=g.LINK_RAW))
    for command, out in [("split", tmp_path / "out"), ("archive", tmp_path / "a.fsieve")]:
        done = cli(command, tmp_path / "eth.pcap", tmp_path / "raw.pcap", "-o", out)
        assert done.returncode == 1
        assert done.stderr == (f"flowsieve: {tmp_path / 'raw.pcap'}: link type 101 differs from the run's, "
                               f"1 (that of {tmp_path / 'eth.pcap'})\n")
        assert not out.exists()


def test_a_damaged_input_is_named(tmp_path, cli):
    good = g.pcap_file([(1, 0, g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2, b"x"))))] * 3)
    (tmp_path / "good.pcap").write_bytes(good)
    (tmp_path / "bad.pcapng").write_bytes(g.pcapng_shb() + g.pcapng_idb() + g.pcapng_block(6, b"\x00" * 4))
    done = cli("split", tmp_path / "good.pcap", tmp_path / "bad.pcapng", "-o", tmp_path / "out")
    assert done.returncode == 1
    assert done.stderr.startswith(f"flowsieve: {tmp_path / 'bad.pcapng'}: Invalid PCAP-NG format: EPB too short")


def test_an_input_cut_short_is_named_and_read_to_the_cut(tmp_path, cli):
    good = g.pcap_file([(1, 0, g.ether(g.ipv4("10.0.0.1", "10.0.0.2", 17, g.udp(1, 2, b"x"))))] * 3)
    (tmp_path / "good.pcap").write_bytes(good)
    (tmp_path / "cut.pcap").write_bytes(good[:-5])
    done = cli("split", tmp_path / "good.pcap", tmp_path / "cut.pcap", "-o", tmp_path / "out")
    assert done.returncode == 0, done.stderr
    cut_at = len(good) - (len(good) - 24) // 3
    assert done.stderr.startswith(f"flowsieve: warning: {tmp_path / 'cut.pcap'}: cut short in the middle of a "
                                  f"record at byte {cut_at}")
    assert "5 packets read from 2 inputs, 1 input cut short," in done.stderr


def test_standard_input_once(tmp_path, cli):
    done = cli("split", "-", "-", "-o", tmp_path / "out", input="")
    assert done.returncode == 2
    assert "Standard input (\"-\") can be read only once" in done.stderr


def test_the_account_counts_the_inputs(captures_dir, tmp_path, cli):
    pieces = cut(captures_dir / WHOLE, tmp_path / "pieces", "count")
    done = cli("archive", *pieces, "-o", tmp_path / "a.fsieve")
    assert done.returncode == 0, done.stderr
    assert f" packets read from {len(pieces)} inputs, " in done.stderr


def test_recursive_takes_subdirectories(captures_dir, tmp_path, cli):
    pieces = cut(captures_dir / WHOLE, tmp_path / "pieces", "count")
    deep = tmp_path / "top" / "deeper"
    deep.mkdir(parents=True)
    shutil.copy(pieces[0], tmp_path / "top" / "a.pcap")
    for piece in pieces[1:]:
        shutil.copy(piece, deep / piece.name)
    expected = outputs(cli, ["archive", *pieces], tmp_path / "pieces.fsieve")
    assert outputs(cli, ["archive", "-r", tmp_path / "top"], tmp_path / "deep.fsieve") == expected
    flat = outputs(cli, ["archive", tmp_path / "top"], tmp_path / "flat.fsieve")
    assert flat == outputs(cli, ["archive", pieces[0]], tmp_path / "first.fsieve")


def test_an_existing_file_that_is_no_archive_is_not_replaced(captures_dir, tmp_path, cli):
    a, b = tmp_path / "a.pcap", tmp_path / "b.pcap"
    shutil.copy(captures_dir / WHOLE, a)
    shutil.copy(captures_dir / WHOLE, b)
    precious = b.read_bytes()
    done = cli("archive", a, b)
    assert done.returncode == 2
    assert done.stderr == (f"flowsieve: {b} exists and is not a flowsieve archive: not replacing it "
                           "(--force replaces it)\n")
    assert b.read_bytes() == precious
    # An archive is replaced, and anything else with --force.
    assert cli("archive", a, tmp_path / "x.fsieve", "-q").returncode == 0
    assert cli("archive", a, tmp_path / "x.fsieve", "-q").returncode == 0
    assert cli("archive", a, b, "--force", "-q").returncode == 0
    assert b.read_bytes()[:8] == b"FSIEVE02"
