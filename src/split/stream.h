// Stream output of a split (the full behaviour): for each session, the
// bytes each side sent, in a file of its own (client to server, server to
// client). TCP is reassembled: retransmitted and overlapping bytes are
// written once, segments that come early wait for those before them, and
// where bytes never came the stream goes on after a gap, which is counted
// and noted in a small index file beside the streams (KEY.gaps: a line of
// direction, stream offset and missing bytes for each). UDP payloads go
// out in the order they came. Other sessions leave no file.
//
// The client is the side of the first SYN without ACK, or else the sender
// of the session's first packet. A later SYN with another initial sequence
// number (a port used again) starts a new connection, in new files (their
// names numbered on: KEY_client_to_server_2.stream).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "flow/keyed_stream.h"
#include "packet/packet.h"
#include "split/writer.h"
#include "util/error.h"

namespace flowsieve {

class StreamAssembler {
 public:
  // Early segments a direction holds before it gives up waiting for the
  // bytes before them and goes on after a gap; and all directions together,
  // past which the one that gets another early segment goes on at once.
  static constexpr size_t kMaxHeldBytes = 1 << 20;
  static constexpr size_t kMaxHeldBytesInAll = 256 << 20;

  // writers must outlive the assembler. REQUIRES: writers of
  // OutputType::kStream.
  StreamAssembler(FlowWriterSet& writers, const DissectOptions& dissection)
      : writers_(writers), dissection_(dissection) {}

  // A new session of the stream (its group, numbered as the stream does).
  void add_session(const FlowKey& key);
  // The next packet of session `session`.
  Status add_packet(uint32_t session, const PacketView& packet);
  // Writes out what early segments still wait, after gaps. Call once, at the
  // end of the packets.
  Status finish();

  uint64_t session_count() const { return sessions_.size(); }
  uint64_t gaps() const { return gaps_; }
  uint64_t gap_bytes() const { return gap_bytes_; }

 private:
  struct Direction {
    bool started = false;  // next_seq is known
    uint32_t next_seq = 0;  // TCP: the sequence number of the next byte to write
    uint64_t written = 0;  // bytes of the stream so far
    // TCP segments past next_seq, by where they begin in the stream.
    std::map<uint64_t, std::string> early;
    size_t early_bytes = 0;
  };
  struct Session {
    FlowKey key;
    // Writer groups of the client's and the server's bytes and of the gaps,
    // each added as it gets its first bytes: a side that sends nothing
    // leaves no file.
    uint32_t files[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX};
    bool client_known = false;
    IpAddress client_addr;
    uint16_t client_port = 0;
    // The initial sequence number of the client's SYN, once seen: a SYN
    // with another one opens a new connection on the same addresses and
    // ports, whose streams go to files of their own.
    bool has_syn = false;
    uint32_t client_isn = 0;
    Direction sides[2];
  };

  Status write(Session& s, int side, Slice bytes);
  // Appends to file k of the session (0, 1: a side's; 2: the gaps).
  Status append(Session& s, int k, Slice bytes);
  Status tcp_segment(Session& s, int side, uint32_t seq, bool syn, Slice payload);
  // Writes the early segments that now follow on; with `force`, goes on
  // after the gap before the first of them.
  Status drain(Session& s, int side, bool force);
  Status note_gap(Session& s, int side, uint64_t missing);
  // Ends the session's connection: what waits is written after gaps, and
  // the next bytes go to new files.
  Status end_connection(Session& s);

  FlowWriterSet& writers_;
  const DissectOptions dissection_;
  std::vector<Session> sessions_;
  size_t held_bytes_ = 0;  // early segments of every direction
  uint64_t gaps_ = 0;
  uint64_t gap_bytes_ = 0;
};

}  // namespace flowsieve
