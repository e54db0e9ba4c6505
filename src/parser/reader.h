// Capture readers: the packets a capture format holds, parsed where they lie
// in the input, and the recognition of the format by its first bytes. Readers
// only parse; what a packet carries (its dissection) is the stream's to find
// out (flow/keyed_stream.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/input.h"
#include "input/pager.h"
#include "packet/packet.h"
#include "util/behaviour.h"
#include "util/counters.h"
#include "util/error.h"
#include "util/slice.h"

namespace flowsieve {

// A capture cut short in the middle of a record (one that was killed, or is
// still being written): the full behaviour reads its packets up to the cut,
// as tcpdump and tshark do, and notes where it was; the module's readers
// fail, or end quietly on a record header cut short.
struct CutInput {
  std::string name;  // of the input, for a reader of several; else empty
  uint64_t offset;   // where the record cut short begins
};

class CaptureReader {
 public:
  virtual ~CaptureReader() = default;
  // The link type of the capture as a whole.
  virtual uint32_t link_type() const = 0;
  // Reads the next packet into *packet (all but its payload) and returns
  // true; returns false at the end of the packets; or fails with a capture
  // error. The packet's data is a view into input(): valid while the input
  // lives, for a streamed input only while its chunk is held, which it is
  // once keep_last_packet() is called, until the consumer is done with it
  // (ChunkStream::release_before). REQUIRES: not called again after the end
  // or an error.
  virtual Result<bool> next_packet(PacketView* packet) = 0;
  // The packet next_packet() read last is kept: its bytes must stay.
  // REQUIRES: before the next call of next_packet().
  void keep_last_packet() { *kept_mark_ = true; }
  // How many bytes of the input have been read so far, for progress.
  virtual uint64_t position() const = 0;
  // The input the packets' bytes are views into; holding it keeps them
  // valid. (A reader of several inputs gives its first.)
  virtual const std::shared_ptr<const InputBuffer>& input() const = 0;

  // What the stream of packets needs of the input(s) beyond the packets.
  // These go by input(); a reader of several inputs answers for all.
  //
  // Starts reading the input ahead of the packets (InputPager, for a mapped
  // input). Once, before the first packet.
  virtual void start_read_ahead();
  // The reading thread has handed over the packets read so far: the pager
  // may read ahead of them. Reading thread only, about once a batch.
  virtual void note_read();
  // The consumer is done with the packets before the one whose data is p
  // (null: with every packet handed over): a streamed input's chunks before
  // it are used again, a mapped input's pages let go of. Any thread but the
  // reading one.
  virtual void consumed_before(const uint8_t* p);
  // Ends the reading early: a read that waits for a stream's bytes returns,
  // as at their end. Any thread.
  virtual void stop_reading() {
    if (ChunkStream* stream = input()->stream()) stream->close();
  }
  // Whether packets' bytes stay valid until the reader goes, so that a
  // consumer may hold on to them past consumed_before() (a whole input).
  virtual bool bytes_stay() const { return input()->stream() == nullptr; }
  // The regular files the packets come from: no output may replace them.
  virtual std::vector<FileId> input_files() const;
  // Whether an input file shrank while it was read (InputBuffer::shrunk).
  virtual bool input_shrunk() const { return input()->shrunk(); }
  // The size of the input(s), or InputBuffer::kUnknownSize.
  virtual uint64_t input_size() const { return input()->size(); }
  // How many inputs the packets come from.
  virtual size_t input_count() const { return 1; }
  // All the input's bytes, for a consumer that reads records out of order
  // of a single whole input; empty otherwise.
  virtual Slice whole_input() const { return input()->bytes(); }
  // Whether every packet's data directly follows, in the input, its record
  // header exactly as the pcap output form encodes it (pcap/format.h:
  // little-endian, microsecond timestamps): output records can then be
  // written from the input as they lie, without copying.
  virtual bool records_in_output_form() const { return false; }
  // The inputs whose reading ended at a record cut short (CutInput), after
  // the reading.
  virtual std::vector<CutInput> cut_inputs() const;

 protected:
  // Where keep_last_packet() of another reader marks its last packet.
  static bool* kept_mark_of(CaptureReader& reader) { return reader.kept_mark_; }

  // Where keep_last_packet() marks the last packet's bytes as kept
  // (InputCursor::kept_mark); set by next_packet().
  bool* kept_mark_ = &unused_mark_;
  // Set by a reader of the full behaviour that ends its packets at a record
  // cut short: where that record begins.
  std::optional<uint64_t> cut_at_;

 private:
  bool unused_mark_ = false;
  std::unique_ptr<InputPager> pager_;  // a mapped input's, once started
};

// After a run's reading: publishes how many inputs were cut short and,
// when out is set, hands their CutInputs over.
void report_cut_inputs(const CaptureReader& reader, RunCounters& counters, std::vector<CutInput>* out);

// Recognises the format by the first four bytes and opens the matching
// reader. The full behaviour also reads pcapng's obsolete Packet Blocks.
Result<std::unique_ptr<CaptureReader>> open_reader(std::shared_ptr<const InputBuffer> input,
                                                   Behaviour behaviour = Behaviour::kModule);

// InputBuffer::read and open_reader in one: the reader of the capture at
// path. The full behaviour also reads compressed captures.
Result<std::unique_ptr<CaptureReader>> open_capture(const std::string& path,
                                                    Behaviour behaviour = Behaviour::kModule);

// Capture errors, as the user sees them.
Error invalid_pcap(std::string detail);
Error invalid_pcapng(std::string detail);
Error unsupported_format();

}  // namespace flowsieve
