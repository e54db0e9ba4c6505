#!/usr/bin/env python3
"""Writes samples/demo.pcap: a small, deterministic Ethernet capture with a few
HTTP and SSH sessions over IPv4 and IPv6, DNS, ping, ARP and a VLAN-tagged
frame, to show what flowsieve makes of a capture."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pcapgen import (ETH_ARP, ETH_VLAN, arp, ether, icmp_echo, ipv4, ipv6, pcap_file, tcp,  # noqa: E402
                     udp, vlan)

CLIENT, SERVER, RESOLVER = "192.168.1.10", "93.184.216.34", "192.168.1.1"
CLIENT6, SERVER6 = "2001:db8::10", "2001:db8:1::80"
C_MAC, R_MAC = "02:00:00:00:00:0a", "02:00:00:00:00:01"


def tcp_session(src, dst, sport, dport, request, response, make_ip):
    # Sequence numbers as a real connection counts them: SYN and FIN take one
    # each, data its length.
    next_seq = {True: 1000, False: 5000}

    def seg(forward, payload=b"", flags=0x18):
        a, b, pa, pb = (src, dst, sport, dport) if forward else (dst, src, dport, sport)
        seq, ack = next_seq[forward], next_seq[not forward] if flags != 0x02 else 0
        next_seq[forward] += len(payload) + (1 if flags & 0x03 else 0)
        frame = make_ip(a, b, 6, tcp(pa, pb, payload, flags=flags, seq=seq, ack=ack))
        return ether(frame, src=C_MAC if forward else R_MAC, dst=R_MAC if forward else C_MAC)
    return [seg(True, flags=0x02), seg(False, flags=0x12), seg(True, flags=0x10),
            seg(True, request), seg(False, response), seg(True, flags=0x11), seg(False, flags=0x11)]


QUESTION = b"\x00\x01\x00\x00\x00\x00\x00\x00\x07example\x03com\x00\x00\x01\x00\x01"


def main(path):
    frames = []
    frames.append(ether(arp(C_MAC, CLIENT, RESOLVER), src=C_MAC, dst="ff:ff:ff:ff:ff:ff",
                        ether_type=ETH_ARP))
    frames.append(ether(ipv4(CLIENT, RESOLVER, 17, udp(53001, 53, b"\x12\x34\x01\x00" + QUESTION)),
                        src=C_MAC, dst=R_MAC))
    frames.append(ether(ipv4(RESOLVER, CLIENT, 17, udp(53, 53001, b"\x12\x34\x81\x80" + QUESTION)),
                        src=R_MAC, dst=C_MAC))
    frames += tcp_session(CLIENT, SERVER, 51000, 80, b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
                          b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", ipv4)
    frames += tcp_session(CLIENT6, SERVER6, 51001, 80, b"GET /v6 HTTP/1.1\r\n\r\n",
                          b"HTTP/1.1 204 No Content\r\n\r\n", ipv6)
    frames += tcp_session(CLIENT, "10.0.0.22", 51002, 22, b"SSH-2.0-client\r\n", b"SSH-2.0-server\r\n",
                          ipv4)
    frames.append(ether(ipv4(CLIENT, SERVER, 1, icmp_echo()), src=C_MAC, dst=R_MAC))
    frames.append(ether(ipv4(SERVER, CLIENT, 1, icmp_echo(reply=True)), src=R_MAC, dst=C_MAC))
    frames.append(ether(vlan(ipv4("10.1.0.5", "10.1.0.6", 17, udp(5000, 5001, b"tagged"))),
                        ether_type=ETH_VLAN))
    packets = [(1700000000 + i // 4, (i % 4) * 250000, f) for i, f in enumerate(frames)]
    with open(path, "wb") as f:
        f.write(pcap_file(packets))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "samples/demo.pcap")
