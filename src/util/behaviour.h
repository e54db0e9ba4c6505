// The one switch between the faces of flowsieve. The Python module keeps
// the behaviour it documents; the command (and the faces to come) get the
// full behaviour, which reads more of what analysts have:
//   - compressed captures (gzip, zstd, lz4, xz), recognised by their magic
//     bytes and read as streams, and split files named without the
//     compression suffix;
//   - several inputs (paths, directories, standard input) read as one
//     capture, their failures prefixed with the input's name, and split
//     files named after the first input or a prefix given;
//   - more link layers (Linux cooked, loopback, PPP, PPPoE, NFLOG, raw IP,
//     Cisco HDLC), stacks of VLAN tags and MPLS labels, and tunnels (GRE,
//     ERSPAN, PPTP, VXLAN, Geneve, GTP-U, IP in IP) keyed by the packet
//     inside, unless asked otherwise (DissectOptions); packets of other
//     link types are counted as not decoded;
//   - pcapng's obsolete Packet Blocks, and captures cut short in the middle
//     of a record, read up to the cut (CutInput);
//   - split outputs of pcapng (each packet's interface, link type and
//     nanoseconds kept) and of reassembled streams (split/stream.h).
// Everything else is the same in both. (Errors carry the file they are
// about in Error::subject for any face to show; the module shows the
// message alone.) Callers choose once, in the options
// of a run; the core reads it where the behaviours part.
#pragma once

namespace flowsieve {

enum class Behaviour { kModule, kFull };

}  // namespace flowsieve
