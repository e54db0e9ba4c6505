#include "flow/keyed_stream.h"

#include <system_error>

namespace flowsieve {

KeyedStream::KeyedStream(CaptureReader& reader, const PacketFilter& filter, SplitStrategy strategy,
                         RunCounters& counters)
    : reader_(reader),
      filter_(filter),
      strategy_(strategy),
      keep_all_(filter.passes_everything()),
      counters_(counters),
      input_start_(reader.input()->bytes().data()),
      pager_(*reader.input()),
      channel_(kChannelCapacity) {
  if (strategy == SplitStrategy::kNoSplit) {
    flow_keys(strategy, PacketInfo{}, &same_keys_.emplace());
  }
}

KeyedStream::~KeyedStream() { finish(); }

Status KeyedStream::start() {
  pager_.start();
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return fail(ErrorKind::kRuntime, std::string("Failed to start producer thread: ") + e.what());
  }
  return {};
}

Status KeyedStream::finish() {
  // Releasing the receiving end makes a blocked send fail, so the join is prompt.
  channel_.close_receiver();
  if (!thread_.joinable()) return {};
  thread_.join();
  switch (outcome_) {
    case Outcome::kFailed:
      return std::unexpected(error_);
    case Outcome::kPanicked:
      return fail(ErrorKind::kRuntime, "Producer thread panicked");
    case Outcome::kFinished:
      break;
  }
  return {};
}

// Nothing thrown here may leave the thread: any exception counts as a panic
// and ends the stream, after the packets already read are handed over.
void KeyedStream::run() {
  try {
    outcome_ = read_all();
  } catch (...) {
    outcome_ = Outcome::kPanicked;
    try {
      number_groups();
    } catch (...) {
    }
    try {
      channel_.send(batch_, numbered_);
    } catch (...) {
    }
  }
  channel_.close_sender();
}

KeyedStream::Outcome KeyedStream::read_all() {
  RawPacket packet;
  while (true) {
    Result<bool> got = reader_.next_packet(&packet);
    if (!got) {
      error_ = std::move(got.error());
      failed_ = true;
      send_batch();  // packets read before the error still count
      return Outcome::kFailed;
    }
    if (!*got) break;
    ++packets_read_;
    if (!keep_all_ && !filter_.matches(packet.info)) continue;
    ++packets_accepted_;
    // Filled field by field: a whole-struct assignment goes through a zeroed
    // temporary, a measurable share of the per-packet cost.
    KeyedPacket& out = batch_[batched_];
    out.packet.ts_sec = packet.ts_sec;
    out.packet.ts_usec = packet.ts_usec;
    out.packet.orig_len = packet.orig_len;
    out.packet.link_type = packet.link_type;
    out.packet.data = packet.data;
    out.packet.payload = trimmed_payload(packet.data, packet.info);
    if (same_keys_) {
      out.group_count = same_keys_->count;
    } else {
      flow_keys(strategy_, packet.info, &batch_keys_[batched_]);
      out.group_count = batch_keys_[batched_].count;
    }
    if (++batched_ == kBatchSize && !send_batch()) {
      return failed_ ? Outcome::kFailed : Outcome::kFinished;
    }
  }
  send_batch();
  return failed_ ? Outcome::kFailed : Outcome::kFinished;
}

// Numbers the groups of the batch's keys, in two passes so that the cache
// misses of the map overlap: every key's slot is touched first.
void KeyedStream::number_groups() {
  // Room for every key of the batch (at most two a packet) being new; failing
  // here changes nothing.
  uint64_t groups_needed = uint64_t(group_count_) + 2 * (batched_ - numbered_);
  group_keys_.reserve(groups_needed);
  if (keep_first_ips_) group_first_ips_.reserve(groups_needed);
  if (same_keys_ && group_count_ > 0) {
    // Every packet has the groups the first one got.
    for (; numbered_ < batched_; ++numbered_) {
      batch_[numbered_].groups = same_groups_;
      batch_[numbered_].new_groups = 0;
    }
    return;
  }
  if (!same_keys_) {
    for (size_t i = numbered_; i < batched_; ++i) {
      for (const HashedKey& key : batch_keys_[i]) groups_.prefetch(key);
    }
  }
  for (; numbered_ < batched_; ++numbered_) {
    KeyedPacket& p = batch_[numbered_];
    const FlowKeys& keys = same_keys_ ? *same_keys_ : batch_keys_[numbered_];
    p.new_groups = 0;
    for (uint8_t k = 0; k < keys.count; ++k) {
      bool is_new;
      p.groups[k] = groups_.find_or_insert(keys.keys[k], group_count_, &is_new);
      if (is_new) {
        group_keys_.append(keys.keys[k].key);
        // The packet's fields were not kept: they are read again, once per
        // group.
        if (keep_first_ips_) group_first_ips_.append(dissect(p.packet.data, p.packet.link_type).ip);
        ++group_count_;
        p.new_groups |= uint8_t(1 << k);
      }
    }
    if (same_keys_) same_groups_ = p.groups;
  }
}

bool KeyedStream::send_batch() {
  number_groups();
  publish();
  pager_.read_to(reader_.position());
  if (observer_ && batched_ > 0) {
    if (Status s = observer_(batch_, batched_); !s) {
      if (!failed_) error_ = std::move(s.error());  // a capture error came first
      failed_ = true;
      batched_ = numbered_ = 0;
      return false;
    }
  }
  bool sent = channel_.send(batch_, batched_);
  batched_ = numbered_ = 0;
  return sent;
}

void KeyedStream::publish() {
  RunCounters::publish(counters_.packets_read, packets_read_);
  RunCounters::publish(counters_.packets_accepted, packets_accepted_);
  RunCounters::publish(counters_.input_position, reader_.position());
}

}  // namespace flowsieve
