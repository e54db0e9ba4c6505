/*
 * Turns a stream of per-group writes into one output file per group while keeping the number of
 * open files bounded. A write goes through writable_group(), which opens or reopens the group and
 * moves it to the front of a recency list; append() then buffers the bytes, and attach_file()
 * supplies a descriptor when one is needed. Files carry a hidden temporary name until finish() has
 * flushed and closed them and hands the renames to the output directory in one commit. Groups are
 * addressed by their index, so they must be added before they are written.
 */
#include "split/writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <span>

#include "pcap/format.h"
#include "util/os.h"
#include "util/unicode.h"

namespace flowsieve {
namespace {

// Room kept for descriptors other than the output files.
constexpr uint64_t kSpareDescriptors = 64;

std::unexpected<Error> write_error(int code) { return os_error(ErrorKind::kRuntime, code); }

// The file name suffixes that the tools of each compression give.
std::span<const std::string_view> compression_suffixes(Compression compression) {
  // Static storage matters here: the returned span points at these arrays and outlives the call.
  static constexpr std::string_view kGzip[] = {".gz", ".bgz", ".gzip"};
  static constexpr std::string_view kZstd[] = {".zst", ".zstd"};
  static constexpr std::string_view kLz4[] = {".lz4"};
  static constexpr std::string_view kXz[] = {".xz"};
  switch (compression) {
    case Compression::kGzip: return kGzip;
    case Compression::kZstd: return kZstd;
    case Compression::kLz4: return kLz4;
    case Compression::kXz: return kXz;
    case Compression::kNone: break;
  }
  // Without compression the span is empty, so the caller's loop strips nothing.
  return {};
}

}  // namespace

// The text is lower-cased before matching, so the error message shows the lowered form too. With
// the module behaviour, "pcapng" and "stream" fall through to the same error as an unknown word.
Result<OutputType> parse_output_type(std::string_view text, Behaviour behaviour) {
  std::string lowered = unicode_lower(text);
  if (lowered == "pcap") return OutputType::kPcap;
  if (lowered == "l7") return OutputType::kL7;
  if (behaviour == Behaviour::kFull && lowered == "pcapng") return OutputType::kPcapng;
  if (behaviour == Behaviour::kFull && lowered == "stream") return OutputType::kStream;
  return fail(ErrorKind::kValue, "Unknown output_type: " + lowered + ". Valid: pcap, " +
                                     (behaviour == Behaviour::kFull ? "pcapng, l7, stream" : "l7"));
}

std::string file_prefix(std::string_view input_path, Compression compression) {
  // Without a slash, rfind() gives npos, and adding 1 wraps to 0, so the whole path is the name. A
  // path ending in a slash leaves an empty name, hence "unknown".
  std::string_view name = input_path.substr(input_path.rfind('/') + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "unknown";
  for (std::string_view suffix : compression_suffixes(compression)) {
    // The strict size test keeps a file named just ".gz" from becoming empty. At most one suffix
    // goes: with gzip, "trace.pcap.gz" becomes "trace.pcap" here and "trace" after the extension
    // is cut.
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  size_t dot = name.rfind('.');
  // A dot in first place starts a hidden file's name, not an extension, so ".pcap" stays whole.
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return std::string(name);
}

std::string sanitize_key(std::string key) {
  for (char& c : key) {
    // The unsigned value keeps bytes from 0x80 up, as in UTF-8 text, out of the control range; as
    // negative chars they would compare below 0x20 and be replaced.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::string_view("\"*./:<>?\\|").find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  return key;
}

uint64_t FlowWriterSet::effective_buffer_bytes(uint64_t buffer_bytes, uint32_t max_sessions) {
  // Splits the budget among the sessions, with a floor. 1024 sessions get 1 MiB each; 100000 would
  // get 10737 bytes and are raised to 64 KiB, so with very many sessions the sum can pass the
  // budget. Zero sessions count as one, which avoids a division by zero.
  uint64_t share = std::max(kMinBufferShare, kTotalBufferBudget / std::max<uint32_t>(max_sessions, 1));
  return std::min({buffer_bytes, kMaxBufferBytes, share});
}

// The initializers read options_, not the parameter, which has been moved from by then. This
// relies on options_ being declared before capacity_, extension_ and files_.
FlowWriterSet::FlowWriterSet(Options options, bool create_ahead, uint32_t max_open)
    : options_(std::move(options)),
      capacity_(effective_buffer_bytes(options_.buffer_bytes, options_.max_sessions)),
      max_open_(max_open),
      extension_(options_.output_type == OutputType::kPcap     ? "pcap"
                 : options_.output_type == OutputType::kPcapng ? "pcapng"
                 : options_.output_type == OutputType::kStream ? "stream"
                                                               : "l7"),
      files_(create_ahead ? std::make_unique<FileCreator>(*options_.dir) : nullptr) {}

Result<std::unique_ptr<FlowWriterSet>> FlowWriterSet::create(Options options) {
  // Every open writer holds a descriptor; ask for enough of them up front.
  // Files are created ahead only when there are also enough for the files
  // made and not yet written: their descriptors must never be the ones a
  // writer is missing.
  bool create_ahead = raise_open_file_limit(uint64_t(std::max<uint32_t>(options.max_sessions, 1)) +
                                            kSpareDescriptors + FileCreator::kMaxPending);
  // Where the limit stays lower, the writers keep to it less the spare
  // descriptors, which the inputs still to be opened need (a directory of
  // rotated files opens one after another).
  uint32_t max_open = std::max<uint32_t>(options.max_sessions, 1);
  if (!create_ahead) {
    uint64_t limit = open_file_limit();
    // A limit of 256 leaves room for 192 writers. At 128 or below, subtracting the spare would
    // leave too little or wrap around, so half the limit is used instead, and at least 1.
    uint64_t room = limit > 2 * kSpareDescriptors ? limit - kSpareDescriptors : std::max<uint64_t>(limit / 2, 1);
    max_open = uint32_t(std::min<uint64_t>(max_open, room));
  }
  return std::unique_ptr<FlowWriterSet>(new FlowWriterSet(std::move(options), create_ahead, max_open));
}

// Groups that finish() closed have no descriptor and are not open, so they are passed over. Errors
// are dropped because a destructor has no way to report them.
FlowWriterSet::~FlowWriterSet() {
  large_.reset();  // writes out what it holds
  for (uint32_t id = 0; id < groups_.size(); ++id) {
    Group& g = groups_[id];
    if (g.open && g.fd < 0) (void)attach_file(id);  // still waiting for its file
    if (g.fd < 0) continue;
    g.buffer.flush(g.fd);
    close_fd(g.fd);
    g.fd = -1;
  }
}

const std::string& FlowWriterSet::temp_name(const Group& g) {
  // Gives names such as ".trace_KEY.pcap.tmp". This buffer is separate from final_name()'s, so one
  // call can take both names as arguments.
  temp_name_.assign(".").append(*g.base_name).append(".").append(g.extension).append(".tmp");
  return temp_name_;
}

const std::string& FlowWriterSet::final_name(const Group& g) {
  final_name_.assign(*g.base_name).append(".").append(g.extension);
  return final_name_;
}

// Different keys can sanitize to one name; a later key then takes the first
// free of name_2, name_3, ... so that no group overwrites another's file.
const std::string* FlowWriterSet::claim_base_name(const FlowKey& key, std::string_view suffix) {
  std::string text = sanitize_key(key_text(key)).append(suffix);
  std::string base;
  base.reserve(options_.file_prefix.size() + 1 + text.size());
  base.append(options_.file_prefix).append("_").append(text);
  // The insert may consume base even when the name is taken, so numbered names are built again
  // from their parts. Two keys that both sanitize to "a_b" get "a_b" and "a_b_2".
  auto [it, inserted] = used_names_.insert(std::move(base));
  for (uint64_t n = 2; !inserted; ++n) {
    std::string numbered = options_.file_prefix + "_" + text + "_" + std::to_string(n);
    std::tie(it, inserted) = used_names_.insert(std::move(numbered));
  }
  // Elements of an unordered_set keep their address when it rehashes, so groups can hold this
  // pointer while more names are added.
  return &*it;
}

// The group must not be in the list already, since its links are overwritten. In an empty list it
// becomes both head and tail.
void FlowWriterSet::lru_push_front(uint32_t id) {
  Group& g = groups_[id];
  g.lru_prev = kNone;
  g.lru_next = lru_head_;
  if (lru_head_ != kNone) groups_[lru_head_].lru_prev = id;
  lru_head_ = id;
  if (lru_tail_ == kNone) lru_tail_ = id;
}

void FlowWriterSet::lru_unlink(uint32_t id) {
  Group& g = groups_[id];
  // A missing neighbour means the group was at that end of the list, so the head or tail moves
  // instead.
  if (g.lru_prev != kNone) groups_[g.lru_prev].lru_next = g.lru_next; else lru_head_ = g.lru_next;
  if (g.lru_next != kNone) groups_[g.lru_next].lru_prev = g.lru_prev; else lru_tail_ = g.lru_prev;
  g.lru_prev = g.lru_next = kNone;
}

Status FlowWriterSet::close_group(uint32_t id) {
  Group& g = groups_[id];
  // A group still waiting for its file has bytes only in its buffer; it needs the descriptor now
  // or they could not be written.
  Status attached = g.fd < 0 ? attach_file(id) : Status{};
  Status flushed = !attached ? attached : large_ ? large_->finish() : g.buffer.flush(g.fd);
  // Must come before the descriptor is closed, because destroying the SequentialFile can still
  // write to it. From here on the state is cleaned up even after a failure, so the list and
  // open_count_ stay in step; a flush error is reported ahead of a close error.
  large_.reset();
  int close_err = g.fd >= 0 ? close_fd(g.fd) : 0;
  g.fd = -1;
  g.open = false;
  g.buffer.release();
  lru_unlink(id);
  --open_count_;
  if (!flushed) return flushed;
  if (close_err) return write_error(close_err);
  return {};
}

Status FlowWriterSet::close_least_recent() { return close_group(lru_tail_); }

Status FlowWriterSet::request_file(uint32_t id) {
  for (;;) {
    Group& g = groups_[id];
    // A refusal means too many requests are pending. Taking the oldest owner's file frees a place
    // and the loop asks again. If that owner is not open, the group goes on without a ticket,
    // which is no error: attach_file() makes its file later.
    g.ticket = files_->request(temp_name(g), final_name(g), id);
    if (g.ticket != kNoTicket) return {};
    std::optional<uint32_t> oldest = files_->oldest_owner();
    if (!oldest || !groups_[*oldest].open) return {};
    if (Status s = attach_file(*oldest); !s) return s;
  }
}

Status FlowWriterSet::attach_file(uint32_t id) {
  Group& g = groups_[id];
  // Worked out before the ticket is cleared. A group whose file is made in the background is
  // already marked started when it gets here, so the ticket is what shows that the file is new and
  // its stamp must be recorded.
  const bool is_new = !g.started || g.ticket != kNoTicket;
  // A file made ahead comes open; otherwise the file is made afresh (what
  // an earlier run left at its name goes), or a file this run closed to
  // stay under the limit is appended to.
  OutputDir::NewFile file = g.ticket != kNoTicket ? files_->take(g.ticket) : OutputDir::NewFile{};
  g.ticket = kNoTicket;
  const OutputDir& dir = *options_.dir;
  while (file.fd < 0) {
    // Fetched again on each pass, since closing another group below can rebuild the shared name
    // buffer.
    const char* name = temp_name(g).c_str();
    file = is_new ? dir.create(name, final_name(g).c_str())
                  : OutputDir::NewFile{dir.reopen(name, g.stamp), g.stamp};
    // A negative fd carries the negated errno. The continue serves two cases: success ends the
    // loop through its condition, and EINTR tries again.
    int err = -file.fd;
    if (file.fd >= 0 || err == EINTR) continue;
    // Out of descriptors: give one back by closing the least recently used
    // writer (never the one that needs it), then try again.
    if ((err == EMFILE || err == ENFILE) && open_count_ > 0 && lru_tail_ != id) {
      if (Status s = close_least_recent(); !s) return s;
      continue;
    }
    // For a reopened file these errors mean that the name no longer leads to the file this run
    // wrote, so appending is refused rather than starting over without the earlier bytes.
    if (!is_new && (err == ENOENT || err == ESTALE || err == ELOOP || err == ENXIO)) {
      return fail(ErrorKind::kRuntime, "Temporary file is gone or was replaced: " + dir.path_of(name));
    }
    return write_error(err);
  }
  g.fd = file.fd;
  if (is_new) {
    g.stamp = file.stamp;
    g.final_free = file.final_free;
  }
  return {};
}

Status FlowWriterSet::open_group(uint32_t id) {
  Group& g = groups_[id];
  const bool is_new = !g.started;
  // A group not added ahead asks for its file now and takes it when its
  // first bytes go out; the others take theirs now, or make it, or reopen
  // the file this run closed to stay under the limit.
  if (is_new && !g.ahead && files_) {
    if (Status s = request_file(id); !s) return s;
  }
  // No ticket means a reopened group, no background creator, or a refused request. A single large
  // file needs its descriptor at once because SequentialFile is built on it.
  if (g.ahead || g.ticket == kNoTicket || options_.one_large_file) {
    if (Status s = attach_file(id); !s) return s;
  }
  // Set only after attach_file(), which reads it to choose between creating and reopening.
  g.started = true;
  g.open = true;
  if (options_.one_large_file) {
    assert(!large_);  // a split into one file has one group
    // Starting at g.size lets a file that was closed and reopened go on after the bytes it already
    // has.
    large_ = std::make_unique<SequentialFile>(
        g.fd, SequentialFile::Options{.buffer_bytes = capacity_, .expected_size = options_.input_bytes,
                                      .start = g.size});
  } else {
    g.buffer = WriteBuffer(capacity_);
  }
  ++open_count_;
  lru_push_front(id);
  // Only a new file gets a header; a reopened one already has it, and a second would land in the
  // middle of the records.
  if (is_new && options_.output_type == OutputType::kPcap) {
    uint8_t header[kPcapGlobalHeaderSize];
    encode_pcap_global_header(header, options_.link_type);
    return append(g, Slice(header, sizeof header));
  }
  if (is_new && options_.output_type == OutputType::kPcapng) {
    uint8_t header[kPcapNgSectionHeaderSize];
    encode_pcapng_section_header(header);
    return append(g, Slice(header, sizeof header));
  }
  return {};
}

Status FlowWriterSet::append(Group& g, Slice piece, bool stable) {
  // Counted before the write, so size includes buffered bytes, and also those of a write that then
  // fails.
  g.size += piece.size();
  bytes_written_ += piece.size();
  if (large_) return stable ? large_->append_stable(piece) : large_->append(piece);
  if (g.fd < 0 && !g.buffer.holds_without_writing(piece.size())) {
    // The index is recovered from the element's address, so g must be a reference into groups_ and
    // not a copy. The descriptor is fetched only once the buffer can no longer take the piece
    // without writing.
    if (Status s = attach_file(uint32_t(&g - groups_.data())); !s) return s;
  }
  return stable ? g.buffer.append_stable(g.fd, piece) : g.buffer.append(g.fd, piece);
}

Status FlowWriterSet::add_group(const FlowKey& key) {
  add_group(key, {}, nullptr);
  groups_.back().ahead = true;
  return files_ ? request_file(uint32_t(groups_.size() - 1)) : Status{};
}

void FlowWriterSet::add_group(const FlowKey& key, std::string_view suffix, const char* extension) {
  Group g;
  g.base_name = claim_base_name(key, suffix);
  g.extension = extension ? extension : extension_.c_str();
  // This can move the whole vector, so no Group reference or pointer may be kept across an add.
  groups_.push_back(std::move(g));
}

Result<FlowWriterSet::Group*> FlowWriterSet::writable_group(uint32_t id) {
  Group& g = groups_[id];
  if (g.open) {
    if (lru_head_ != id) {
      lru_unlink(id);
      lru_push_front(id);
    }
  } else {
    // The limit counts groups still waiting for their file as well. As max_open_ is at least 1,
    // reaching it means the list has a tail to close.
    if (open_count_ >= max_open_) {
      if (Status s = close_least_recent(); !s) return std::unexpected(s.error());
    }
    if (Status s = open_group(id); !s) return std::unexpected(s.error());
  }
  return &g;
}

Status FlowWriterSet::write_packet(uint32_t id, const PacketView& packet) {
  if (writes_input_records()) return write_input_records(id, packet.input_record(kPcapRecordHeaderSize));
  Result<Group*> g = writable_group(id);
  if (!g) return std::unexpected(g.error());
  if (options_.output_type == OutputType::kPcap) {
    uint8_t header[kPcapRecordHeaderSize];
    encode_pcap_record_header(header, packet.ts_sec, packet.ts_usec, uint32_t(packet.data.size()),
                              packet.orig_len);
    if (Status s = append(**g, Slice(header, sizeof header)); !s) return s;
    return append(**g, packet.data);
  }
  if (options_.output_type == OutputType::kPcapng) return write_pcapng_packet(**g, packet);
  return append(**g, packet.payload());
}

Status FlowWriterSet::write_pcapng_packet(Group& g, const PacketView& packet) {
  // Packs both numbers into one key: interface 1 with link type 1 is 0x100000001. The same input
  // interface with another link type thus gets a description of its own.
  const uint64_t interface = uint64_t(packet.interface) << 32 | packet.link_type;
  auto known = std::find(g.interfaces.begin(), g.interfaces.end(), interface);
  if (known == g.interfaces.end()) {
    // Described before its first packet, as the format asks.
    uint8_t description[kPcapNgInterfaceSize];
    encode_pcapng_interface(description, packet.link_type);
    if (Status s = append(g, Slice(description, sizeof description)); !s) return s;
    // Recorded only once the description is appended. The push can reallocate, so the iterator is
    // taken anew; its position is the interface id written in the packet header.
    g.interfaces.push_back(interface);
    known = g.interfaces.end() - 1;
  }
  const uint32_t captured = uint32_t(packet.data.size());
  // ts_nsec holds just the part below a microsecond: 1 s, 500000 us and 250 ns give 1500000250.
  const uint64_t nanoseconds =
      (uint64_t(packet.ts_sec) * 1000000 + packet.ts_usec) * 1000 + packet.ts_nsec;
  uint8_t header[kPcapNgPacketHeaderSize];
  encode_pcapng_packet_header(header, uint32_t(known - g.interfaces.begin()), nanoseconds, captured,
                              packet.orig_len);
  if (Status s = append(g, Slice(header, sizeof header)); !s) return s;
  if (Status s = append(g, packet.data); !s) return s;
  // Room for up to 3 padding bytes and the 4-byte block length repeated at the end; only the size
  // that this packet needs is appended.
  uint8_t trailer[8];
  encode_pcapng_packet_trailer(trailer, captured);
  return append(g, Slice(trailer, pcapng_packet_trailer_size(captured)));
}

Status FlowWriterSet::write_bytes(uint32_t id, Slice bytes) {
  Result<Group*> g = writable_group(id);
  if (!g) return std::unexpected(g.error());
  return append(**g, bytes);
}

Status FlowWriterSet::write_input_records(uint32_t id, Slice records) {
  assert(writes_input_records());
  Result<Group*> g = writable_group(id);
  if (!g) return std::unexpected(g.error());
  return append(**g, records, /*stable=*/options_.input_stays);
}

Status FlowWriterSet::finish(const StopCheck& should_stop, RunCounters& counters) {
  StopPoll stop(should_stop);
  // The first pass flushes the buffers and can be stopped between groups; the second closes. Each
  // pass checks open again, because attaching a file may close other groups to free descriptors. A
  // single large file is written out in the second pass, by close_group().
  for (uint32_t id = 0; id < groups_.size(); ++id) {
    Group& g = groups_[id];
    if (!g.open) continue;
    if (stop.stop_asked()) return std::unexpected(stopped());
    if (g.fd < 0) {
      if (Status s = attach_file(id); !s) return s;
    }
    if (Status s = g.buffer.flush(g.fd); !s) return s;
  }
  for (uint32_t id = 0; id < groups_.size(); ++id) {
    if (!groups_[id].open) continue;
    if (Status s = close_group(id); !s) return s;
  }
  RunCounters::enter(counters.phase, RunPhase::kNamingFiles);
  auto moves = [this](size_t id) {
    const Group& g = groups_[id];
    // A payload file without payload leaves no file.
    bool drop = !g.started || ((options_.output_type == OutputType::kL7 ||
                                options_.output_type == OutputType::kStream) && g.size == 0);
    // The pointers lead into the shared name buffers and hold only until moves is called for the
    // next group.
    return OutputDir::Move{temp_name(g).c_str(), final_name(g).c_str(), g.final_free, drop};
  };
  return options_.dir->commit(groups_.size(), moves, should_stop, &counters.files_named);
}

}  // namespace flowsieve
