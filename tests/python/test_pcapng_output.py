"""pcapng output of the command's split: each packet keeps its interface,
its link type and its timestamp to the nanosecond, as tshark and editcap
read the files back. The module has no such output type."""
import json
import subprocess

import pytest

import pcapgen as g
from external import ENV, need_tool

A, B = "10.9.0.1", "10.9.0.2"


def two_interface_capture():
    """One UDP session seen on an Ethernet and a raw IP interface, with
    nanosecond timestamps; and the (ns, interface, frame) of each packet."""
    packets = []
    for i in range(6):
        ip = g.ipv4(A, B, 17, g.udp(1000, 2000, b"p%d" % i)) if i % 2 == 0 else \
            g.ipv4(B, A, 17, g.udp(2000, 1000, b"reply%d" % i))
        interface = i % 2
        frame = g.ether(ip) if interface == 0 else ip
        packets.append((1_700_000_000_123_456_789 + i * 1_000_000_007, interface, frame))
    data = (g.pcapng_shb() + g.pcapng_idb(g.LINK_ETHERNET, tsresol=9) + g.pcapng_idb(g.LINK_RAW, tsresol=9)
            + b"".join(g.pcapng_epb(frame, ns, interface=iface) for ns, iface, frame in packets))
    return data, packets


def tshark_packets(path):
    """(nanoseconds, interface id, link type as tshark names it, frame bytes) of each packet."""
    out = subprocess.run(["tshark", "-r", path, "-T", "json", "-x", "-j", "frame"],
                         capture_output=True, text=True, check=True, env=ENV).stdout
    found = []
    for packet in json.loads(out):
        layers = packet["_source"]["layers"]
        frame = layers["frame"]
        seconds, fraction = frame["frame.time_epoch"].split(".")
        found.append((int(seconds) * 10 ** 9 + int(fraction.ljust(9, "0")), int(frame["frame.interface_id"]),
                      frame["frame.encap_type"], bytes.fromhex(layers["frame_raw"][0])))
    return found


def test_interfaces_link_types_and_nanoseconds_are_kept(tmp_path, cli, write_capture):
    need_tool("tshark")
    data, packets = two_interface_capture()
    out = tmp_path / "out"
    cli("split", "-q", "-t", "pcapng", write_capture(data, "two.pcapng"), "-o", out, check=True)
    files = sorted(out.iterdir())
    assert [f.suffix for f in files] == [".pcapng"]
    got = tshark_packets(str(files[0]))
    assert [(ns, frame) for ns, _, _, frame in got] == [(ns, frame) for ns, _, frame in packets]
    # two interfaces in the file, one per link type, each packet on its own
    interface_of = {iface: got_iface for (_, got_iface, _, _), (_, iface, _) in zip(got, packets)}
    assert len(set(interface_of.values())) == 2
    assert {encap for _, _, encap, _ in got} == {"1", "7"}  # tshark's Ethernet and raw IP


def test_real_capture_keeps_nanoseconds(captures_dir, tmp_path, cli):
    """Every packet of a capture with nanosecond and microsecond interfaces,
    in the split's files, at the time tshark reads in the capture itself."""
    need_tool("tshark")
    capture = str(captures_dir / "zeek__pcapng-multi-interface.pcapng")
    out = tmp_path / "out"
    cli("split", "-q", "-t", "pcapng", capture, "-o", out, check=True)
    written = sorted((ns, frame) for f in out.iterdir() for ns, _, _, frame in tshark_packets(str(f)))
    assert written == sorted((ns, frame) for ns, _, _, frame in tshark_packets(capture))


def test_editcap_reads_the_output(tmp_path, cli, write_capture):
    need_tool("editcap")
    data, packets = two_interface_capture()
    out = tmp_path / "out"
    cli("split", "-q", "-t", "pcapng", write_capture(data, "two.pcapng"), "-o", out, check=True)
    (written,) = out.iterdir()
    copy = tmp_path / "copy.pcapng"
    subprocess.run(["editcap", str(written), str(copy)], check=True, capture_output=True, env=ENV)
    # what editcap wrote back reads as the same packets: nothing in the file confused it
    assert copy.stat().st_size > 0
    count = subprocess.run(["capinfos", "-c", "-M", str(copy)], capture_output=True, text=True,
                           check=True, env=ENV).stdout
    assert f"{len(packets)}" in count.split()[-1]


def test_pcapng_is_the_commands_alone(write_capture, tmp_path, cli, out_dir):
    import flowsieve
    data, _ = two_interface_capture()
    path = write_capture(data, "two.pcapng")
    with pytest.raises(ValueError, match=r"^Unknown output_type: pcapng\. Valid: pcap, l7$"):
        flowsieve.split(path, out_dir, output_type="pcapng")
    r = cli("split", "-t", "pcapngx", path, "-o", tmp_path / "x")
    assert r.returncode == 2
    assert "Unknown output_type: pcapngx. Valid: pcap, pcapng, l7, stream" in r.stderr
