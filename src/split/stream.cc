/*
 * Rebuilds what each side of a session sent and writes it to one file per direction. Packets reach
 * a session by its number: UDP payloads are written in arrival order, while TCP payloads are
 * placed by sequence number, with early ones held in memory until the bytes before them arrive.
 * When too much is held, or a connection ends, the missing ranges are skipped and listed in a
 * third file. finish() has to follow the last packet, or bytes still held are never written.
 */
#include "split/stream.h"

#include "util/coding.h"

namespace flowsieve {
namespace {

constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpAck = 0x10;
constexpr size_t kTcpMinHeader = 20;
const char* const kSideNames[2] = {"client_to_server", "server_to_client"};

}  // namespace

// add_packet() finds a session by its index here, so sessions have to be added in the order of
// their group numbers.
void StreamAssembler::add_session(const FlowKey& key) {
  Session s;
  s.key = key;
  sessions_.push_back(std::move(s));
}

// k is 0 or 1 for a side's bytes and 2 for the gap list. Each file is added on its first bytes, so
// a silent side or a session without gaps gets none.
Status StreamAssembler::append(Session& s, int k, Slice bytes) {
  if (s.files[k] == UINT32_MAX) {
    static const char* const kSuffixes[3] = {"_client_to_server", "_server_to_client", ""};
    s.files[k] = uint32_t(writers_.group_count());
    writers_.add_group(s.key, kSuffixes[k], k == 2 ? "gaps" : nullptr);
  }
  return writers_.write_bytes(s.files[k], bytes);
}

Status StreamAssembler::add_packet(uint32_t session, const PacketView& packet) {
  Session& s = sessions_[session];
  PacketInfo info;
  dissect(packet.data, packet.link_type, dissection_, &info);
  if (!info.ip || (info.ip->proto != kProtoTcp && info.ip->proto != kProtoUdp)) return {};
  const IpLayer& ip = *info.ip;
  const bool tcp = ip.proto == kProtoTcp;
  if (tcp && !packet.data.has(info.transport_offset, kTcpMinHeader)) return {};
  const uint8_t* header = packet.data.data() + info.transport_offset;
  const uint8_t flags = tcp ? header[13] : 0;
  const bool syn = flags & kTcpSyn;
  const bool syn_only = syn && !(flags & kTcpAck);
  if (syn_only) {
    const uint32_t isn = load_be32(header + 4);
    // A repeated SYN with the same initial number is a retransmission and changes nothing; a
    // different number starts a new connection on the same addresses and ports.
    if (s.has_syn && isn != s.client_isn) {
      if (Status st = end_connection(s); !st) return st;
    }
    if (!s.has_syn) {
      s.has_syn = true;
      s.client_isn = isn;
      s.client_addr = ip.src_addr;
      s.client_port = ip.src_port;
      s.client_known = true;
    }
  }
  if (!s.client_known) {
    // A SYN-ACK answers the client; anything else is taken as sent by it.
    bool from_server = syn && (flags & kTcpAck);
    s.client_addr = from_server ? ip.dst_addr : ip.src_addr;
    s.client_port = from_server ? ip.dst_port : ip.src_port;
    s.client_known = true;
  }
  const int side = ip.src_addr == s.client_addr && ip.src_port == s.client_port ? 0 : 1;
  const Slice payload = packet.payload();
  if (!tcp) return payload.empty() ? Status{} : write(s, side, payload);
  return tcp_segment(s, side, load_be32(header + 4), syn, payload);
}

Status StreamAssembler::write(Session& s, int side, Slice bytes) {
  Direction& d = s.sides[side];
  d.written += bytes.size();
  d.next_seq += uint32_t(bytes.size());
  return append(s, side, bytes);
}

Status StreamAssembler::tcp_segment(Session& s, int side, uint32_t seq, bool syn, Slice payload) {
  Direction& d = s.sides[side];
  if (syn) {
    // The SYN takes one sequence number; data it carries follows it.
    seq += 1;
    if (!d.started) {
      d.next_seq = seq;
      d.started = true;
    }
  }
  if (payload.empty()) return {};
  if (!d.started) {
    d.next_seq = seq;
    d.started = true;
  }
  // The signed difference survives wraparound: with next_seq 0xFFFFFFF0, seq 0x10 is 32 ahead.
  // With next_seq 5000, 30 bytes at 4990 give -10, so the first 10 are skipped and 20 written.
  const int32_t ahead = int32_t(seq - d.next_seq);
  if (ahead <= 0) {
    // Bytes written already (a retransmission, or an overlap) are skipped.
    const uint64_t behind = uint64_t(-int64_t(ahead));
    if (behind >= payload.size()) return {};
    if (Status st = write(s, side, payload.from(behind)); !st) return st;
    return drain(s, side, /*force=*/false);
  }
  // Held data is keyed by its 64-bit offset in the output, which keeps the map in order when
  // sequence numbers wrap. Of two segments at one offset the longer is kept.
  const uint64_t at = d.written + uint64_t(ahead);
  std::string& held = d.early[at];
  if (held.size() < payload.size()) {
    d.early_bytes += payload.size() - held.size();
    held_bytes_ += payload.size() - held.size();
    held.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
  }
  return drain(s, side, /*force=*/d.early_bytes > kMaxHeldBytes || held_bytes_ > kMaxHeldBytesInAll);
}

// Writes held segments in offset order, stopping at the first hole unless force is set, which
// empties the whole direction. Segments may overlap: with 100 bytes written, 30 held at offset 90
// add only their last 20.
Status StreamAssembler::drain(Session& s, int side, bool force) {
  Direction& d = s.sides[side];
  while (!d.early.empty()) {
    auto first = d.early.begin();
    const uint64_t at = first->first;
    if (at > d.written) {
      if (!force) return {};
      const uint64_t missing = at - d.written;
      if (Status st = note_gap(s, side, missing); !st) return st;
      d.written = at;
      d.next_seq += uint32_t(missing);
    }
    std::string held = std::move(first->second);
    d.early.erase(first);
    d.early_bytes -= held.size();
    held_bytes_ -= held.size();
    const uint64_t end = at + held.size();
    if (end <= d.written) continue;
    Slice fresh = Slice(reinterpret_cast<const uint8_t*>(held.data()), held.size()).from(d.written - at);
    if (Status st = write(s, side, fresh); !st) return st;
  }
  return {};
}

// Has to run before written moves past the hole, since the line records the offset where the gap
// begins.
Status StreamAssembler::note_gap(Session& s, int side, uint64_t missing) {
  ++gaps_;
  gap_bytes_ += missing;
  std::string line = std::string(kSideNames[side]) + "\t" + std::to_string(s.sides[side].written) + "\t" +
                     std::to_string(missing) + "\n";
  return append(s, 2, Slice(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

// Resetting the session also forgets its files, so the next connection's bytes go to newly added
// ones.
Status StreamAssembler::end_connection(Session& s) {
  for (int side = 0; side < 2; ++side) {
    if (Status st = drain(s, side, /*force=*/true); !st) return st;
  }
  FlowKey key = s.key;
  s = Session();
  s.key = key;
  return {};
}

Status StreamAssembler::finish() {
  for (Session& s : sessions_) {
    for (int side = 0; side < 2; ++side) {
      if (Status st = drain(s, side, /*force=*/true); !st) return st;
    }
  }
  return {};
}

}  // namespace flowsieve
