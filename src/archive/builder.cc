#include "archive/builder.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <utility>

#include "archive/format.h"
#include "archive/index_builder.h"
#include "archive/offset_spill.h"
#include "flow/filter.h"
#include "flow/keyed_stream.h"
#include "flow/strategy.h"
#include "packet/packet.h"
#include "parser/reader.h"
#include "pcap/format.h"
#include "util/output_files.h"
#include "util/prefetch.h"
#include "util/sequential_file.h"
#include "util/worker.h"
#include "util/write_buffer.h"

namespace flowsieve::archive {
namespace {

// Packets taken from the stream at a time.
constexpr size_t kPacketsPeekedAtOnce = 256;

// What every record of a flow updates, in one cache line. The offset list is
// kept already encoded (8-byte first position, then LEB128 differences), so
// a record costs one to three bytes rather than eight. Only its tail stays
// here, in place: once it reaches kOffsetListInMemory bytes it moves to the
// spill file (see OffsetSpill), so that the builder's memory grows with the
// number of flows, never with their packets.
struct alignas(64) FlowState {
  uint64_t last_position = 0;
  uint64_t total_bytes = 0;
  // The last record's timestamp, as the packet has it: turned into
  // microseconds once per flow, not on every record.
  uint32_t end_sec = 0;
  uint32_t end_usec = 0;
  uint32_t packet_count = 0;
  uint8_t offset_list_size = 0;
  uint8_t offset_list[35];

  Slice offset_list_bytes() const { return Slice(offset_list, offset_list_size); }
};
static_assert(sizeof(FlowState) == 64);

// Below this size a list always has room for one more varint.
constexpr size_t kOffsetListInMemory = sizeof(FlowState::offset_list) - kMaxVarint64Bytes + 1;

Address16 address16(const IpAddress& a) { return a.mapped16(); }

// What the archive keeps of every flow while the capture is read: the table
// entry fixed by its first packet, and what each of its records updates. It
// is kept on the stream's grouping thread (KeyedStream::observe_batches),
// which counts the file positions that the writing thread will give the
// records, so that the writing thread, which bounds the build, only writes.
class FlowBook {
 public:
  explicit FlowBook(const std::string& temp_path) : spill_(temp_path, kBuilderBufferBytes) {}

  uint64_t flow_count() const { return entries_.size(); }
  // Where the next record will lie: the end of the data area so far.
  uint64_t position() const { return position_; }

  // Notes each packet of a batch once per key, in order, each record at the
  // position it takes in the file. The flows are the stream's groups (flow id
  // = group + 1). The work goes in two passes so that the cache misses of a
  // batch overlap: every flow's state is touched first (a flow seen for the
  // first time is made here), and only then are the records counted.
  Status add_batch(const KeyedStream& stream, const KeyedPacket* batch, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      for (uint8_t k = 0; k < batch[i].group_count; ++k) {
        if (batch[i].is_new_group(k)) add_flow(batch[i], stream.group_first_ip(batch[i].groups[k]));
        __builtin_prefetch(&states_[batch[i].groups[k]]);
        // Needed only when the record fills the list, but then it misses.
        __builtin_prefetch(&last_chunk_[batch[i].groups[k]]);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      const PacketView& packet = batch[i].packet;
      for (uint8_t k = 0; k < batch[i].group_count; ++k) {
        if (Status s = note_record(batch[i].groups[k], packet, position_); !s) return s;
        position_ += pcap_record_size(packet.data.size());
      }
    }
    return {};
  }

  // Appends the offset lists to file, in id order, and completes each flow's
  // table entry; fails with stopped() once stop says so. Call once, after
  // the last add_batch.
  Status write_offset_lists(SequentialFile& file, StopPoll& stop) {
    if (Status s = spill_.map(); !s) return s;
    // The flows are kept in id order: for each, the spilled chunks, then
    // what stayed in memory.
    auto append = [&file](Slice bytes) { return file.append(bytes); };
    for (size_t i = 0; i < entries_.size(); ++i) {
      size_t j = i % OffsetSpill::kGatherFlows;
      if (j == 0) {
        spill_.gather(&last_chunk_[i], std::min(entries_.size() - i, OffsetSpill::kGatherFlows));
      }
      if (stop.stop_asked()) return std::unexpected(stopped());
      FlowState& state = states_[i];
      FlowEntry& e = entries_[i];
      e.offset_list_pos = file.position();
      if (Status s = spill_.emit(j, append); !s) return s;
      if (Status s = file.append(state.offset_list_bytes()); !s) return s;
      e.offset_list_len = uint32_t(file.position() - e.offset_list_pos);
      e.packet_count = state.packet_count;
      e.total_bytes = state.total_bytes;
      e.end_ts = micros(state.end_sec, state.end_usec);
    }
    return {};
  }

  // Per flow, index = id - 1. The fields fixed by a flow's first packet are
  // set as it is made; the rest by write_offset_lists().
  const std::vector<FlowEntry>& entries() const { return entries_; }

 private:
  static uint64_t micros(uint32_t sec, uint32_t usec) { return uint64_t(sec) * 1000000 + usec; }

  // The next flow, made from its first packet and that packet's IP layer.
  void add_flow(const KeyedPacket& keyed, const std::optional<IpLayer>& ip) {
    FlowEntry& e = entries_.emplace_back();
    states_.emplace_back();
    last_chunk_.push_back(OffsetSpill::kNoChunk);
    e.id = entries_.size();
    if (ip) {
      e.proto = ip->proto;
      e.src_addr = address16(ip->src_addr);
      e.dst_addr = address16(ip->dst_addr);
      e.src_port = ip->src_port;
      e.dst_port = ip->dst_port;
    }
    e.start_ts = micros(keyed.packet.ts_sec, keyed.packet.ts_usec);
  }

  Status note_record(uint32_t flow, const PacketView& packet, uint64_t position) {
    FlowState& f = states_[flow];
    uint8_t* end = f.offset_list + f.offset_list_size;
    if (f.packet_count == 0) {
      store_le64(end, position);
      end += 8;
    } else {
      end = encode_varint(end, position - f.last_position);
    }
    f.offset_list_size = uint8_t(end - f.offset_list);
    f.last_position = position;
    f.packet_count += 1;
    f.total_bytes += packet.orig_len;
    f.end_sec = packet.ts_sec;
    f.end_usec = packet.ts_usec;
    if (f.offset_list_size < kOffsetListInMemory) return {};
    Result<uint64_t> chunk = spill_.write_chunk(last_chunk_[flow], f.offset_list_bytes());
    if (!chunk) return std::unexpected(chunk.error());
    last_chunk_[flow] = *chunk;
    f.offset_list_size = 0;
    return {};
  }

  uint64_t position_ = kHeaderSize;
  std::vector<FlowEntry> entries_;
  // Per flow: what every record updates, and where its last spilled chunk
  // lies (OffsetSpill::kNoChunk: none).
  std::vector<FlowState> states_;
  std::vector<uint64_t> last_chunk_;
  OffsetSpill spill_;
};

class Builder {
 public:
  // input_stays: the stream's bytes_stay().
  Builder(OutputFile output, const CaptureReader& reader, bool input_stays)
      : output_(std::move(output)),
        input_(reader.whole_input()),
        records_in_input_(reader.records_in_output_form()),
        input_stays_(input_stays),
        file_(output_.fd(), archive_file_options(reader.input_size())),
        book_(output_.temp_path()) {}

  Status write_header(uint32_t link_type) {
    uint8_t header[kHeaderSize] = {};
    std::memcpy(header, kHeaderMagic, sizeof kHeaderMagic);
    store_le32(header + kHeaderVersionOffset, kFormatVersion);
    store_le32(header + kHeaderLinkTypeOffset, link_type);
    return file_.append(Slice(header, sizeof header));
  }

  uint64_t position() const { return file_.position(); }
  uint64_t records() const { return records_; }
  // The flows' bookkeeping: the stream's grouping thread's until the stream
  // is finished.
  FlowBook& book() { return book_; }

  // Writes each packet of a batch once per key, in order: every record
  // takes pcap_record_size() of its captured length, the position the book
  // counted for it.
  Status add_batch(const KeyedPacket* batch, size_t n) {
    if (input_.empty()) batch_prefetcher_.start(batch, n, kPcapRecordHeaderSize);
    for (size_t i = 0; i < n;) {
      const KeyedPacket& p = batch[i];
      if (input_.empty()) batch_prefetcher_.ahead_of(i);
      if (records_in_input_ && p.group_count == 1) {
        // Records that follow each other in the input go out as one piece.
        Slice run;
        size_t end = input_run(batch, i, n, /*one_group=*/false, kPcapRecordHeaderSize,
                               WriteBuffer::kMaxRunBytes, &run);
        if (Status s = append_record(run); !s) return s;
        records_ += end - i;
        i = end;
        continue;
      }
      uint8_t header[kPcapRecordHeaderSize];
      if (!records_in_input_) {
        // The reading thread brought the bytes into its own core's cache,
        // not into this one's.
        if (!input_.empty()) prefetcher_.advance(input_, uint64_t(p.packet.data.data() - input_.data()));
        encode_pcap_record_header(header, p.packet.ts_sec, p.packet.ts_usec,
                                  uint32_t(p.packet.data.size()), p.packet.orig_len);
      }
      for (uint8_t k = 0; k < p.group_count; ++k) {
        if (records_in_input_) {
          if (Status s = append_record(p.packet.input_record(kPcapRecordHeaderSize)); !s) return s;
        } else {
          if (Status s = file_.append(Slice(header, sizeof header)); !s) return s;
          if (Status s = file_.append(p.packet.data); !s) return s;
        }
        ++records_;
      }
      ++i;
    }
    return {};
  }

  // Call once the stream is finished: the book is then this thread's. A stop
  // that should_stop asks for before the rename fails with stopped(), and
  // leaves the temporary file.
  Status finish(const StopCheck& should_stop) {
    StopPoll stop(should_stop);
    uint64_t data_end = file_.position();
    // Both count every record as pcap_record_size() of its captured length.
    assert(data_end == book_.position());
    const std::vector<FlowEntry>& entries = book_.entries();
    // The index needs only the fields that each flow's first packet fixed
    // (id, protocol, addresses, ports), which nothing below writes; so it is
    // encoded on a second thread while the offset lists and the flow table
    // are written. The thread is joined on every way out of this function.
    std::string index;
    Status indexed;
    auto encode = [&] {
      try {
        index = encode_index(entries);
      } catch (const std::bad_alloc&) {
        indexed = std::unexpected(out_of_memory());
      }
    };
    Worker indexer;
    if (indexer.start(encode) != 0) encode();

    if (Status s = book_.write_offset_lists(file_, stop); !s) return s;
    uint64_t table_start = file_.position();
    for (const FlowEntry& e : entries) {
      uint8_t entry[kFlowEntrySize];
      encode_flow_entry(e, entry);
      if (Status s = file_.append(Slice(entry, sizeof entry)); !s) return s;
    }
    if (Status s = file_.flush(); !s) return s;

    uint64_t index_start = file_.position();
    indexer.stop();
    if (!indexed) return indexed;
    if (Status s = file_.append(Slice(index)); !s) return s;
    if (Status s = file_.flush(); !s) return s;

    Footer footer;
    footer.data_length = data_end - kHeaderSize;
    footer.offset_lists_offset = data_end;
    footer.offset_lists_length = table_start - data_end;
    footer.flow_table_offset = table_start;
    footer.flow_table_length = kFlowEntrySize * entries.size();
    footer.flow_count = entries.size();
    footer.index_offset = index_start;
    footer.index_length = index.size();
    uint8_t encoded[kFooterSize];
    encode_footer(footer, encoded);
    Status written = file_.append(Slice(encoded, sizeof encoded));
    if (written) written = file_.flush();
    if (!written) return fail(ErrorKind::kRuntime, "Failed to write footer", written.error().message);
    if (Status s = file_.finish(); !s) return s;
    if (Status s = output_.close(); !s) return s;
    if (stop.stop_asked(/*now=*/true)) return std::unexpected(stopped());
    if (int err = output_.rename_into_place()) {
      return fail(ErrorKind::kRuntime, "Failed to rename " + output_.temp_path() + " -> " + output_.path(),
                  os_error_text(err));
    }
    return {};
  }

 private:
  // Records as they lie in the input: held where they are until written
  // when the input stays, copied when it does not.
  Status append_record(Slice records) {
    return input_stays_ ? file_.append_stable(records) : file_.append(records);
  }

  OutputFile output_;  // outlives file_, which writes to it
  const Slice input_;  // whole inputs only
  const bool records_in_input_;  // records are written from the input as they lie
  const bool input_stays_;
  CachePrefetcher prefetcher_;  // of the records that are copied, along a whole input
  BatchPrefetcher batch_prefetcher_;  // of every record, without one
  uint64_t records_ = 0;
  SequentialFile file_;
  FlowBook book_;
};

}  // namespace

Status build_archive(const BuildOptions& options) {
  Result<SplitStrategy> strategy = parse_strategy(options.strategy);
  if (!strategy) return std::unexpected(strategy.error());
  Result<std::unique_ptr<CaptureReader>> opened =
      open_run_inputs(options.input_path, options.inputs, options.behaviour);
  if (!opened) return std::unexpected(opened.error());
  CaptureReader& reader = **opened;
  uint32_t link_type = reader.link_type();
  PacketFilter filter(options.ip_filters, options.port_filters);

  OutputOptions output_options;
  output_options.inputs = reader.input_files();
  output_options.sync = options.sync;
  Result<OutputFile> output = OutputFile::create(
      options.output_path, output_options, options.private_temp_file,
      [](const std::string& temp_path) { return "Failed to create temp archive file: " + temp_path; });
  if (!output) return std::unexpected(output.error());
  RunCounters unobserved;
  RunCounters& counters = options.counters ? *options.counters : unobserved;
  RunCounters::publish(counters.inputs, reader.input_count());
  KeyedStream stream(reader, filter, *strategy, counters);
  stream.dissect_with(DissectOptions::of(options.behaviour, options.outer_tunnels));
  Builder builder(std::move(*output), reader, stream.bytes_stay());
  if (Status s = builder.write_header(link_type); !s) {
    return std::unexpected(about(options.output_path, std::move(s.error())));
  }
  stream.keep_first_ips();  // the flow table's addresses
  FlowBook& book = builder.book();
  // Runs on the stream's grouping thread, which reports running out of
  // memory as such.
  stream.observe_batches([&](const KeyedPacket* batch, size_t n) -> Status {
    Status noted = book.add_batch(stream, batch, n);
    RunCounters::publish(counters.groups, book.flow_count());
    return noted;
  });
  if (options.should_stop) stream.stop_when(options.should_stop);
  if (Status s = stream.start(); !s) return s;
  Status stored;
  const KeyedPacket* batch;
  while (size_t n = stream.peek_batch(&batch, kPacketsPeekedAtOnce)) {
    stored = builder.add_batch(batch, n);
    const uint8_t* consumed = batch[0].packet.data.data();
    stream.release_batch(n);
    if (!stored) break;
    stream.consumed_input_before(consumed);
    RunCounters::publish(counters.records_written, builder.records());
    RunCounters::publish(counters.output_bytes, builder.position());
    if (stream.stop_asked()) break;
  }
  if (stored && stream.stop_asked()) stored = std::unexpected(stopped());
  // The stream's threads are stopped and joined before anything is decided.
  Status read = stream.finish();
  if (reader.input_shrunk()) return std::unexpected(input_truncated());
  // The builder's failures are about the output; the reader's name their
  // input themselves.
  if (!stored) return std::unexpected(about(options.output_path, std::move(stored.error())));
  if (!read) return read;  // a capture cut short gives no archive
  report_cut_inputs(reader, counters, options.cut_inputs);
  RunCounters::enter(counters.phase, RunPhase::kFinishingArchive);
  Status finished = builder.finish(options.should_stop);
  RunCounters::publish(counters.output_bytes, builder.position());
  if (!finished) return std::unexpected(about(options.output_path, std::move(finished.error())));
  return {};
}

}  // namespace flowsieve::archive
