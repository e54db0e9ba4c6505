// The per-group output files of one split run: naming, buffered writing in
// pcap or application-payload form, a bound on open files, and the final
// move from temporary to final names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "flow/keyed_stream.h"
#include "flow/strategy.h"
#include "input/decompress.h"
#include "parser/reader.h"
#include "split/file_creator.h"
#include "util/counters.h"
#include "util/error.h"
#include "util/behaviour.h"
#include "util/output_files.h"
#include "util/sequential_file.h"
#include "util/stop.h"
#include "util/write_buffer.h"

namespace flowsieve {

// In pcapng output each packet keeps its interface, link type and
// nanoseconds; stream output holds each TCP connection's reassembled bytes
// (split/stream.h).
// pcapng and stream output are the full behaviour's.
enum class OutputType { kPcap, kL7, kPcapng, kStream };

// "pcap" or "l7" in any letter case (and "pcapng" or "stream" with the full
// behaviour); otherwise ValueError "Unknown output_type: {lower-cased
// text}. Valid: pcap, l7" (the full behaviour lists its own too).
Result<OutputType> parse_output_type(std::string_view text, Behaviour behaviour = Behaviour::kModule);

// The input file's name without its last extension ("trace" for
// /data/trace.pcap, "-" for standard input); "unknown" when the path names no
// file or the name is not valid UTF-8. For an input read through a
// compression, its suffix goes first (trace.pcap.gz gives "trace").
std::string file_prefix(std::string_view input_path, Compression compression = Compression::kNone);

// Replaces control characters and "*./:<>?\| with '_'.
std::string sanitize_key(std::string key);

// Write buffers grow as they fill, each up to the requested size but never
// beyond kMaxBufferBytes, nor beyond an equal share of kTotalBufferBudget
// among the writers that may be open at once (but at least kMinBufferShare).
// Larger buffers cannot speed up writing and could exhaust memory; the bytes
// of every file are the same whatever the buffer size.
constexpr uint64_t kMaxBufferBytes = 64ull << 20;
constexpr uint64_t kTotalBufferBudget = 1ull << 30;
constexpr uint64_t kMinBufferShare = 64ull << 10;

class FlowWriterSet {
 public:
  struct Options {
    std::unique_ptr<OutputDir> dir;  // opened and held for this run
    std::string file_prefix;
    uint32_t link_type = 0;
    OutputType output_type = OutputType::kPcap;
    uint64_t buffer_bytes = 0;
    uint32_t max_sessions = 0;
    // The reader's records_in_output_form(): pcap records are then written
    // from the input as they lie.
    bool records_in_input = false;
    // The stream's bytes_stay(): buffers may then hold records as they lie
    // in the input instead of copies (WriteBuffer::append_stable).
    bool input_stays = true;
    // A split into one file, which may grow large: it is written as a
    // SequentialFile expected to grow to input_bytes.
    bool one_large_file = false;
    uint64_t input_bytes = 0;  // InputBuffer::size()
  };

  // Creates no file yet. REQUIRES: options.dir.
  static Result<std::unique_ptr<FlowWriterSet>> create(Options options);

  FlowWriterSet(const FlowWriterSet&) = delete;
  FlowWriterSet& operator=(const FlowWriterSet&) = delete;
  // Without finish(): writes out and closes the open files, ignoring errors,
  // and leaves every temporary file where it is.
  ~FlowWriterSet();

  // Adds the next group (groups are numbered 0, 1, 2, ... in the order they
  // are added) with the key that names its file, and starts creating the
  // file in the background. Add a batch's new groups before writing its
  // packets: the files are then made while the packets before them are
  // written. Fails when an older group's file, taken to make room for the
  // request, cannot be made.
  Status add_group(const FlowKey& key);
  // The same, its file named with suffix after the key's text and, when
  // given, extension instead of the output type's (a static string), and
  // asked for when it is first written, not ahead: for a caller that adds
  // groups it may never write. The writing then goes on into the group's
  // buffer while the file is made, which is taken when the buffer is first
  // written out. (A group added ahead takes its file at its first packet,
  // so that a file that cannot be made fails the run there.)
  void add_group(const FlowKey& key, std::string_view suffix, const char* extension);

  // Appends the packet to the file of an added group, opening or creating
  // it as needed.
  Status write_packet(uint32_t group, const PacketView& packet);

  // Whether write_packet() writes a packet as its record lies in the input.
  // Records that follow each other in the input may then go to a group's
  // file in one piece through write_input_records().
  bool writes_input_records() const {
    return options_.output_type == OutputType::kPcap && options_.records_in_input;
  }
  // Appends whole pcap records that lie one after another in the input, as
  // write_packet() would append them one by one. Only when
  // writes_input_records().
  Status write_input_records(uint32_t group, Slice records);
  // Appends bytes as they are to the file of an added group (stream output).
  Status write_bytes(uint32_t group, Slice bytes);

  // Writes out and closes every file and gives each temporary file its
  // final name (an empty payload file is deleted instead), all of them or,
  // after a failure or a stop that should_stop asks for, none
  // (OutputDir::commit). Publishes the phase and the files named.
  Status finish(const StopCheck& should_stop, RunCounters& counters);

  // Groups added, and bytes handed to their files so far.
  uint64_t group_count() const { return groups_.size(); }
  uint64_t bytes_written() const { return bytes_written_; }

  // The per-writer buffer capacity actually used for a requested size.
  static uint64_t effective_buffer_bytes(uint64_t buffer_bytes, uint32_t max_sessions);

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint64_t kNoTicket = FileCreator::kRefused;

  struct Group {
    const std::string* base_name;  // owned by used_names_
    const char* extension;  // of its file name
    OutputDir::FileStamp stamp;  // of its temporary file, once started
    // Open: in the list of recently used groups, taking writes. An open
    // group has its descriptor, or is waiting for the file of its ticket.
    bool open = false;
    int fd = -1;
    uint64_t ticket = kNoTicket;  // a file asked of files_ and not yet taken
    bool ahead = false;  // its file was asked for when it was added
    uint32_t lru_prev = kNone;  // towards the most recently used
    uint32_t lru_next = kNone;  // towards the least recently used
    WriteBuffer buffer;
    uint64_t size = 0;  // bytes of the group's file, written or buffered
    bool started = false;    // its file was made (or asked for: see ticket) in this run
    bool final_free = false;  // its final name was free when the file was made
    // pcapng: the interfaces described in its file so far, each as its
    // input interface and link type; the index is the file's interface id.
    std::vector<uint64_t> interfaces;
  };

  FlowWriterSet(Options options, bool create_ahead, uint32_t max_open);

  // A group's file names in the output directory, built into buffers that
  // are reused from group to group; each stays valid until the next call of
  // the same function.
  const std::string& temp_name(const Group& g);
  const std::string& final_name(const Group& g);
  const std::string* claim_base_name(const FlowKey& key, std::string_view suffix = {});

  // The group's file, open and most recently used.
  Result<Group*> writable_group(uint32_t id);
  Status open_group(uint32_t id);
  // Asks files_ for the group's file. When no more requests can wait, the
  // oldest is taken first if its group is open; otherwise the group gets no
  // ticket and its file is made when needed.
  Status request_file(uint32_t id);
  // Gives an open group waiting for its file (or, with !g.started, a group
  // being opened) its descriptor: the file made for its ticket, or one made
  // or reopened here.
  Status attach_file(uint32_t id);
  Status close_group(uint32_t id);
  Status write_pcapng_packet(Group& g, const PacketView& packet);
  Status close_least_recent();
  // Adds piece to the group's file; a stable piece stays valid until the
  // group's buffer is flushed (WriteBuffer::append_stable).
  Status append(Group& g, Slice piece, bool stable = false);

  void lru_push_front(uint32_t id);
  void lru_unlink(uint32_t id);

  Options options_;
  uint64_t capacity_;      // per-writer buffer capacity
  uint32_t max_open_;      // at least 1
  const std::string extension_;
  std::vector<Group> groups_;  // in the order keys were first written
  std::unordered_set<std::string> used_names_;
  std::string temp_name_;   // temp_name()'s buffer
  std::string final_name_;  // final_name()'s buffer
  uint32_t lru_head_ = kNone;  // most recently used open group
  uint32_t lru_tail_ = kNone;  // least recently used open group
  uint32_t open_count_ = 0;
  uint64_t bytes_written_ = 0;
  // The one group's file of a split into one file, while it is open.
  std::unique_ptr<SequentialFile> large_;
  // Declared last: destroyed first, once the files are closed.
  std::unique_ptr<FileCreator> files_;  // null: files are created when needed
};

}  // namespace flowsieve
