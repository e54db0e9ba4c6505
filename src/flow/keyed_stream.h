// The shared front of the split and the archive builder. Two threads of its
// own work in a pipeline: the reading thread reads the capture, and
// dissects, filters and keys every packet; the grouping thread numbers the
// groups of the keys and runs the batch observer. The consumer reads the kept
// packets where they lie, batch after batch, in capture order.
// docs/design.md draws the threads and the batches that go round them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "flow/channel.h"
#include "flow/filter.h"
#include "flow/group_keys.h"
#include "flow/key_map.h"
#include "flow/strategy.h"
#include "packet/packet.h"
#include "parser/reader.h"
#include "util/counters.h"
#include "util/error.h"
#include "util/stop.h"
#include "util/worker.h"

namespace flowsieve {

// Packets that may be in flight between the reading thread and the
// consumer: those in the batches on their way through the stream's threads.
constexpr size_t kPacketsInFlight = 4096;

// A packet that passed the filter, with what its consumers need of it. Kept
// to one cache line: a consumer may copy every packet out of the stream.
// Addresses are not carried: a consumer that needs a group's first ones has
// the stream keep them (KeyedStream::keep_first_ips), once per group.
struct alignas(64) KeyedPacket {
  PacketView packet;
  // The groups of the packet's keys (KeyedStream::group_key). Groups are
  // numbered 0, 1, 2, ... in the order their keys first appear; bit k of
  // new_groups is set when groups[k] appears here for the first time.
  std::array<uint32_t, 2> groups{};
  uint8_t group_count = 0;
  uint8_t new_groups = 0;

  bool is_new_group(uint8_t k) const { return (new_groups >> k) & 1; }
};
static_assert(sizeof(KeyedPacket) == 64);

// The packets from first on (a packet of one group) that each go to one
// group, to the same one as the first when one_group, and whose records
// (input_record(header_size)) follow each other in the input, up to
// max_bytes in all: their records go to a file as one piece. Returns the end
// of the run. REQUIRES: as input_record().
// Inline, so that the caller's header size and limit are constants here.
inline size_t input_run(const KeyedPacket* batch, size_t first, size_t n, bool one_group,
                        size_t header_size, size_t max_bytes, Slice* records) {
  const KeyedPacket& head = batch[first];
  Slice run = head.packet.input_record(header_size);
  size_t end = first + 1;
  for (; end < n; ++end) {
    const KeyedPacket& p = batch[end];
    Slice record = p.packet.input_record(header_size);
    if (p.group_count != 1 || (one_group && p.groups[0] != head.groups[0]) ||
        record.begin() != run.end() || run.size() + record.size() > max_bytes) {
      break;
    }
    run = Slice(run.data(), run.size() + record.size());
  }
  *records = run;
  return end;
}

// Brings the records of the packets a few places ahead of the one being
// written into this core's cache, for a consumer that has no one whole input
// to prefetch along (CachePrefetcher): several inputs, or a stream. The
// reading thread brought them into its own core's cache, and a record copied
// (one that does not follow the one before it in the input) would wait for
// each line.
class BatchPrefetcher {
 public:
  // For a new batch of n packets whose records have header_size bytes of
  // header before their data.
  void start(const KeyedPacket* batch, size_t n, size_t header_size) {
    batch_ = batch;
    n_ = n;
    header_size_ = header_size;
    next_ = 0;
  }
  // Before packet i of the batch is written.
  void ahead_of(size_t i) {
    constexpr size_t kAhead = 8;
    constexpr size_t kLine = 64;
    const size_t end = std::min(i + kAhead, n_);
    for (next_ = std::max(next_, i + 1); next_ < end; ++next_) {
      Slice data = batch_[next_].packet.data;
      for (const uint8_t* line = data.data() - header_size_; line < data.end(); line += kLine) {
        __builtin_prefetch(line);
      }
    }
  }

 private:
  const KeyedPacket* batch_ = nullptr;
  size_t n_ = 0;
  size_t header_size_ = 0;
  size_t next_ = 0;
};

class KeyedStream {
 public:
  // reader, filter and counters must outlive the stream.
  KeyedStream(CaptureReader& reader, const PacketFilter& filter, SplitStrategy strategy,
              RunCounters& counters);
  KeyedStream(const KeyedStream&) = delete;
  KeyedStream& operator=(const KeyedStream&) = delete;
  ~KeyedStream();

  // Makes the stream also keep the IP layer of each group's first packet
  // (group_first_ip). REQUIRES: before start().
  void keep_first_ips() { keep_first_ips_ = true; }

  // Packets are dissected unless this is called: a consumer that needs
  // nothing of a packet but its record spares the work, and every packet is
  // then filtered and keyed as one that carries nothing. REQUIRES: before
  // start().
  void skip_dissection() { dissect_ = false; }

  // What dissection decodes (the module's by default). REQUIRES: before
  // start().
  void dissect_with(const DissectOptions& options) { dissect_options_ = options; }

  // Makes the stream set each packet's payload (PacketView::payload), which
  // only a consumer of application payloads needs. REQUIRES: before start().
  void keep_payloads() { keep_payloads_ = true; }

  // Work for the grouping thread on every batch, once its groups are
  // numbered and before it is handed over: bookkeeping that would otherwise
  // load the consumer's thread. A failure ends the stream with that error
  // (finish() returns it). Set it before start().
  using BatchObserver = std::function<Status(const KeyedPacket* batch, size_t n)>;
  void observe_batches(BatchObserver observer) { observer_ = std::move(observer); }

  // Makes the consumer's waits ask check (see util/stop.h): next_batch()
  // and peek_batch() then give 0 once it says stop, and stop_asked() tells
  // the consumer, which also asks it between batches. REQUIRES: before
  // start(); check outlives the stream.
  void stop_when(const StopCheck& check) { stop_poll_.emplace(check); }
  // Whether the caller's stop check asked to stop. Consumer only.
  bool stop_asked() { return stop_poll_ && stop_poll_->stop_asked(); }

  // Starts the stream's threads; fails when they cannot be started.
  Status start();

  // Copies the next max packets into out, waiting for them; fewer only at
  // the end, 0 after it.
  size_t next_batch(KeyedPacket* out, size_t max);
  // Like next_batch(), without the copy: points *packets at up to max of the
  // next packets (fewer where one of the stream's batches ends), which stay
  // valid until release_batch(n) is called for them.
  size_t peek_batch(const KeyedPacket** packets, size_t max);
  void release_batch(size_t n);

  // Tells the stream that the consumer is done with the packets before the
  // one whose data starts at p: their records are written, or buffered as
  // copies (a buffer may hold records as they lie in the input only when
  // bytes_stay()). The reader then lets go of the input before p
  // (CaptureReader::consumed_before). Cheap enough for every batch.
  void consumed_input_before(const uint8_t* p) { reader_.consumed_before(p); }

  // Whether the packets' bytes stay where they are until the reader goes,
  // so that a consumer may hold on to them past consumed_input_before().
  bool bytes_stay() const { return reader_.bytes_stay(); }

  // The key of a group that the consumer has received a packet of.
  const FlowKey& group_key(uint32_t group) const { return group_keys_[group]; }

  // The IP layer of a group's first packet, for a group that the consumer
  // has received a packet of; only when keep_first_ips() was called.
  const std::optional<IpLayer>& group_first_ip(uint32_t group) const {
    return group_first_ips_[group];
  }

  // Stops reading (whatever is still queued is dropped) and waits for the
  // threads. Returns how the reading ended: success, the capture's or the
  // batch observer's error, "Out of memory" when either thread ran out of
  // it, or "Producer thread panicked" when either ended by another exception.
  Status finish();

 private:
  enum class Outcome { kFinished, kFailed, kPanicked };
  // Packets the reading thread gathers before it hands them to the grouping
  // thread: each batch overlaps its map lookups' cache misses and takes the
  // locks once.
  static constexpr size_t kPacketsPerBatch = 128;
  // Batches that go round: filled by the reading thread, numbered by the
  // grouping thread, read by the consumer, and back.
  static constexpr size_t kBatchCount = kPacketsInFlight / kPacketsPerBatch;
  static constexpr uint32_t kNoBatch = UINT32_MAX;

  // Packets on their way from the reading thread through the grouping thread
  // to the consumer, with the keys the grouping thread numbers and the
  // reading totals to publish once the batch is handed over.
  struct ReadBatch {
    KeyedPacket packets[kPacketsPerBatch];
    // The packets' keys one after another, group_count of them for each
    // (unless same_keys_). Kept dense, not a FlowKeys a packet, so that
    // handing a batch over moves few cache lines from thread to thread. The
    // reading thread sets the keys, the grouping thread their hashes: the
    // reading thread bounds a run, and the grouping thread has time to spare.
    HashedKey keys[2 * kPacketsPerBatch];
    size_t key_count = 0;
    size_t count = 0;
    bool last = false;  // the reading ended after this batch
    uint64_t packets_read = 0;
    uint64_t packets_accepted = 0;
    uint64_t packets_not_decoded = 0;
    uint32_t undecoded_link_type = 0;
    bool several_undecoded_link_types = false;
    uint64_t input_position = 0;
  };

  // The reading thread.
  void read();
  void read_all();
  void note_not_decoded(uint32_t link_type);
  static void prefetch_ahead(const ReadBatch& batch);
  // Takes a batch to fill; null once the grouping thread has stopped.
  ReadBatch* free_batch();
  // Hands the batch being filled to the grouping thread. Returns whether
  // reading goes on.
  bool hand_over(bool last);
  // hand_over() of what was read, once an exception ended the reading.
  void hand_over_after_exception();

  // The grouping thread.
  void group();
  Outcome group_all();
  // Hands over the batch being numbered, once an exception ended the grouping.
  void hand_over_numbered();
  void number_groups(ReadBatch& batch);
  void publish(const ReadBatch& batch);

  // The consumer's.
  void give_back_batch();

  CaptureReader& reader_;
  const PacketFilter& filter_;
  SplitStrategy strategy_;
  // Set when every packet has the same keys (a split into one group): they
  // are then made and hashed once, not for every packet. Their count is 0
  // otherwise.
  std::array<HashedKey, 2> same_keys_{};
  uint8_t same_key_count_ = 0;
  std::array<uint32_t, 2> same_groups_{};  // their groups, once numbered
  bool keep_all_;  // the filter passes every packet
  bool dissect_ = true;
  DissectOptions dissect_options_;
  bool keep_payloads_ = false;
  RunCounters& counters_;
  BatchObserver observer_;

  std::unique_ptr<ReadBatch[]> batches_;
  // Indices into batches_: to be filled (the consumer sends them back once
  // read), to be numbered, to be read; the last two in reading order.
  Channel<uint32_t> free_batches_;
  Channel<uint32_t> filled_batches_;
  Channel<uint32_t> numbered_batches_;

  // The consumer's: the batch it reads, and how many of its packets it is
  // done with.
  uint32_t consuming_ = kNoBatch;
  size_t consumed_ = 0;
  std::optional<StopPoll> stop_poll_;

  // The reading thread's. Its outcome and error are set before its last
  // batch is handed over, and read by the grouping thread with that batch.
  ReadBatch* filling_ = nullptr;
  uint64_t packets_read_ = 0;
  uint64_t packets_accepted_ = 0;
  uint64_t packets_not_decoded_ = 0;  // of a link type the dissection does not read
  uint32_t undecoded_link_type_ = 0;  // the first such
  bool several_undecoded_link_types_ = false;
  Outcome read_outcome_ = Outcome::kPanicked;
  Error read_error_;  // when read_outcome_ is kFailed

  // The grouping thread's.
  ReadBatch* grouping_ = nullptr;  // the batch in hand
  FlowKeyMap groups_;
  GroupKeys group_keys_;
  bool keep_first_ips_ = false;
  GroupFirstIps group_first_ips_;
  uint32_t group_count_ = 0;
  size_t numbered_ = 0;  // packets of the batch in hand whose groups are numbered
  Outcome group_outcome_ = Outcome::kPanicked;
  Error group_error_;  // when group_outcome_ is kFailed

  // Last, so that they are joined before anything they use goes. Each runs
  // its work once.
  Worker grouping_thread_;
  Worker reading_thread_;
};

}  // namespace flowsieve
