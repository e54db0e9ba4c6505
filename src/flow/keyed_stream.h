// The shared front of the split and the archive builder: a thread of its own
// reads the capture, and dissects, filters and keys every packet and numbers
// the groups of its keys; the consumer takes the kept packets in batches, in
// capture order, through a bounded channel.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "flow/channel.h"
#include "flow/filter.h"
#include "flow/group_keys.h"
#include "flow/key_map.h"
#include "flow/strategy.h"
#include "parser/capture.h"
#include "parser/pcap_format.h"
#include "util/counters.h"
#include "util/error.h"

namespace flowsieve {

// Packets that may wait between the reading thread and the consumer.
constexpr size_t kChannelCapacity = 4096;

// What the writers need of a packet: its record header fields, its bytes, and
// its application payload without link-layer trailers.
struct PacketView {
  uint32_t ts_sec = 0;
  uint32_t ts_usec = 0;
  uint32_t orig_len = 0;
  uint32_t link_type = 0;  // dissect(data, link_type) gives the packet's fields
  Slice data;
  Slice payload;

  // The packet's pcap output record where it lies in the input: the record
  // header before data. Only when the reader's records_in_output_form().
  Slice input_record() const {
    return Slice(data.data() - kPcapRecordHeaderSize, kPcapRecordHeaderSize + data.size());
  }
};

// A packet that passed the filter, with what its consumers need of it. Kept
// to one cache line: every packet is copied into the channel and out of it.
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

class KeyedStream {
 public:
  // reader, filter and counters must outlive the stream.
  KeyedStream(CaptureReader& reader, const PacketFilter& filter, SplitStrategy strategy,
              RunCounters& counters);
  KeyedStream(const KeyedStream&) = delete;
  KeyedStream& operator=(const KeyedStream&) = delete;
  ~KeyedStream();

  // Makes the stream also keep the IP layer of each group's first packet
  // (group_first_ip). Call it before start().
  void keep_first_ips() { keep_first_ips_ = true; }

  // Work for the reading thread on every batch, once its groups are numbered
  // and before it is handed over: bookkeeping that would otherwise load the
  // consumer's thread. A failure ends the stream with that error (finish()
  // returns it). Set it before start().
  using BatchObserver = std::function<Status(const KeyedPacket* batch, size_t n)>;
  void observe_batches(BatchObserver observer) { observer_ = std::move(observer); }

  // Starts the reading thread; fails when it cannot be started.
  Status start();

  // Moves up to max packets into out, waiting for them; 0 at the end.
  size_t next_batch(KeyedPacket* out, size_t max) { return channel_.receive(out, max); }

  // Tells the stream that the consumer is done with the packets that lie in
  // the input before p: their records are written or buffered. The input's
  // pages well behind p are then let go of (see InputPager). Cheap enough for
  // every batch.
  void consumed_input_before(const uint8_t* p) { pager_.consumed_before(uint64_t(p - input_start_)); }

  // The key of a group that the consumer has received a packet of.
  const FlowKey& group_key(uint32_t group) const { return group_keys_[group]; }

  // The IP layer of a group's first packet, for a group that the consumer
  // has received a packet of; only when keep_first_ips() was called.
  const std::optional<IpLayer>& group_first_ip(uint32_t group) const {
    return group_first_ips_[group];
  }

  // Stops reading (whatever is still queued is dropped) and waits for the
  // thread. Returns how the reading ended: success, the capture's or the
  // batch observer's error, or "Producer thread panicked" when it ended by
  // an exception.
  Status finish();

 private:
  enum class Outcome { kFinished, kFailed, kPanicked };
  // Packets the reading thread gathers before it numbers their groups and
  // hands them over: each batch overlaps its map lookups' cache misses and
  // takes the channel's lock once. 128 measured faster than 64 (archive of
  // a 1 GB capture) and no slower than 256.
  static constexpr size_t kBatchSize = 128;

  void run();
  Outcome read_all();
  void number_groups();
  // Hands the batch over. Returns whether reading goes on: not when the
  // receiver is gone or the observer failed (then failed_ is set).
  bool send_batch();
  void publish();

  CaptureReader& reader_;
  const PacketFilter& filter_;
  SplitStrategy strategy_;
  // Set when every packet has the same keys (a split into one group): they
  // are then made once, not for every packet.
  std::optional<FlowKeys> same_keys_;
  std::array<uint32_t, 2> same_groups_{};  // their groups, once numbered
  bool keep_all_;  // the filter passes every packet
  RunCounters& counters_;
  const uint8_t* input_start_;
  InputPager pager_;
  Channel<KeyedPacket> channel_;
  std::thread thread_;
  Outcome outcome_ = Outcome::kPanicked;
  Error error_;
  bool failed_ = false;  // error_ holds why reading ended
  BatchObserver observer_;
  FlowKeyMap groups_;
  GroupKeys group_keys_;
  bool keep_first_ips_ = false;
  GroupFirstIps group_first_ips_;
  uint32_t group_count_ = 0;
  KeyedPacket batch_[kBatchSize];
  FlowKeys batch_keys_[kBatchSize];  // the keys of batch_'s packets, unless same_keys_
  size_t batched_ = 0;
  size_t numbered_ = 0;  // packets of batch_ whose groups are numbered
  uint64_t packets_read_ = 0;
  uint64_t packets_accepted_ = 0;
};

}  // namespace flowsieve
