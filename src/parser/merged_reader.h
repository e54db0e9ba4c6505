// Several captures read as one (the full behaviour; also for one input,
// whose failures it names). Packets come merged by their timestamps across
// the inputs, ties in the order the inputs were given and each input's own
// order kept, as mergecap does by default; or the inputs one after another.
// An input is opened once the merge reaches its first packet, so that a
// directory of rotated files has one or two open at a time. Inputs the run
// is through with stay open until the reader goes: packets in flight may
// still refer to their bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "parser/reader.h"
#include "util/behaviour.h"

namespace flowsieve {

struct CaptureInputs {
  // Paths of captures and of directories of captures, and "-" (standard
  // input) once.
  std::vector<std::string> paths;
  // Read one input after the other instead of merging by time.
  bool in_given_order = false;
  // Take the captures of directories' subdirectories too.
  bool recursive = false;
};

// The captures of inputs as one reader, checked before any packet is read:
// every input is opened, its first packet read, and its link type compared
// with the first input's. The files of a directory come in the order of
// their first packets' timestamps. Failures name the input they are about.
Result<std::unique_ptr<CaptureReader>> open_inputs(const CaptureInputs& inputs, Behaviour behaviour);

// The reader of a run: the module's one capture at input_path, or, with the
// full behaviour, open_inputs() of inputs (of input_path when inputs has no
// paths).
Result<std::unique_ptr<CaptureReader>> open_run_inputs(const std::string& input_path,
                                                       const CaptureInputs& inputs, Behaviour behaviour);

class MergedReader final : public CaptureReader {
 public:
  enum class Order { kByTime, kAsGiven };

  struct Input {
    std::string name;  // for messages
    // Opens the input. An input that is open already (the first, and one
    // that cannot be opened twice, such as standard input) has its reader
    // in `opened`, and its first packet, already read, in `opened_first`.
    std::function<Result<std::unique_ptr<CaptureReader>>()> open;
    std::unique_ptr<CaptureReader> opened;
    std::optional<PacketView> opened_first;
    bool reading_ahead = false;  // opened's start_read_ahead() was called
    // Of the first packet, in microseconds; none for an input without any.
    std::optional<uint64_t> first_time;
    std::optional<FileId> file_id;
    uint64_t size = 0;            // InputBuffer::size()
    bool whole = true;            // mapped or in memory: bytes stay
    bool records_in_output_form = false;
    uint32_t link_type = 0;
  };

  // REQUIRES: inputs not empty, the first one opened; every input of the
  // first one's link type.
  MergedReader(std::vector<Input> inputs, Order order);
  ~MergedReader() override;

  uint32_t link_type() const override { return link_type_; }
  Result<bool> next_packet(PacketView* packet) override;
  uint64_t position() const override;
  const std::shared_ptr<const InputBuffer>& input() const override;
  bool records_in_output_form() const override { return records_in_output_form_; }

  void start_read_ahead() override;
  void note_read() override;
  void consumed_before(const uint8_t* p) override;
  void stop_reading() override;
  bool bytes_stay() const override { return bytes_stay_; }
  std::vector<FileId> input_files() const override;
  bool input_shrunk() const override;
  uint64_t input_size() const override { return size_; }
  Slice whole_input() const override;
  size_t input_count() const override { return inputs_.size(); }
  std::vector<CutInput> cut_inputs() const override;

 private:
  struct Slot {
    std::unique_ptr<CaptureReader> reader;  // once opened
    Slice bytes;                            // a whole input's, once opened
    PacketView next;                        // read, not yet given out
    bool done = false;
    bool marked = false;  // a whole input: gave out a packet since the last note_read()
    uint64_t final_position = 0;
  };
  // A packet handed over, for consumed_before() to go by: every kept packet
  // of a streamed input, whose chunks are given back by them; for a whole
  // input, whose bytes stay anyway and are only paged out behind the
  // consumer, the first it gave out in each batch read.
  struct Kept {
    const uint8_t* data;
    uint64_t number;  // in the order given out
  };

  // The order of the merge: by time (or not), then by input; one number,
  // with the input in its low half, so that the heap compares once.
  using Key = unsigned __int128;
  Key key(uint64_t time, size_t input) const {
    return Key(order_ == Order::kByTime ? time : 0) << 64 | Key(input);
  }
  static size_t input_of(Key key) { return size_t(uint64_t(key)); }
  static uint64_t time_of(const PacketView& p) { return uint64_t(p.ts_sec) * 1000000 + p.ts_usec; }
  // Opens input i and reads its first packet; false when it has none.
  Result<bool> activate(size_t i);
  // Reads input i's next packet into its slot; false at its end.
  Result<bool> read_next(size_t i);
  // Puts input i, with a packet in its slot, into the heap.
  void push(size_t i);
  // key() of the first packet of the input to be activated next.
  // REQUIRES: one is waiting.
  Key waiting_key() const {
    return key(*inputs_[waiting_.front()].first_time, waiting_.front());
  }
  // Opens the input to be activated next, if it is not open, and starts its
  // read-ahead, so that its first pages are in memory when the merge gets
  // there. A failure is left for its activation to report.
  void open_next();
  // Hands out input i's packet in its slot.
  void give_out(size_t i, PacketView* packet);
  // Failures of input i, with its name in front.
  Error named(size_t i, Error error) const;
  // The last packet given out was kept: its chunk stays, and consumed_before()
  // learns where it lies.
  void note_kept();

  std::vector<Input> inputs_;
  std::vector<Slot> slots_;
  const Order order_;
  uint32_t link_type_;
  bool records_in_output_form_ = true;
  bool bytes_stay_ = true;
  uint64_t size_ = 0;
  bool read_ahead_ = false;  // start_read_ahead() was called
  // The first input, and its bytes when it is the only one and whole: taken
  // at the start, since the reading thread moves the first reader into its
  // slot while other threads may ask.
  std::shared_ptr<const InputBuffer> first_input_;
  Slice whole_input_;

  // The reading thread's: the inputs with a packet in their slot, as a heap
  // by key(); the inputs not opened yet, by key() of their first packets;
  // the input of the packet given out last, and whether it was kept.
  std::vector<Key> heap_;
  std::deque<size_t> waiting_;
  std::optional<size_t> last_;
  bool last_kept_ = false;
  uint64_t given_out_ = 0;
  std::vector<std::pair<size_t, Kept>> kept_now_;  // since the last note_read()
  // Whole inputs that ended since the last note_read(), with given_out_ then:
  // every packet of theirs was numbered below it.
  std::vector<std::pair<size_t, uint64_t>> ended_now_;

  // Kept packets handed over, by input, in order; shared with the consumer.
  mutable std::mutex kept_mutex_;
  std::vector<std::deque<Kept>> kept_;
  // Per input: for a whole input that ended and that the consumer may not
  // be done with yet, the number below which its packets lie.
  std::vector<std::optional<uint64_t>> end_number_;
};

}  // namespace flowsieve
