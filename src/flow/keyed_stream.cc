#include "flow/keyed_stream.h"

#include <new>

#include "util/prefetch.h"

namespace flowsieve {

KeyedStream::KeyedStream(CaptureReader& reader, const PacketFilter& filter, SplitStrategy strategy,
                         RunCounters& counters)
    : reader_(reader),
      filter_(filter),
      strategy_(strategy),
      keep_all_(filter.passes_everything()),
      counters_(counters),
      batches_(new ReadBatch[kBatchCount]),
      free_batches_(kBatchCount),
      filled_batches_(kBatchCount),
      numbered_batches_(kBatchCount) {
  if (strategy == SplitStrategy::kNoSplit) {
    FlowKeys keys;
    flow_keys(strategy, PacketInfo{}, &keys);
    for (uint8_t k = 0; k < keys.count; ++k) {
      same_keys_[k] = {keys.keys[k], hash_key(keys.keys[k])};
    }
    same_key_count_ = keys.count;
  }
  for (uint32_t i = 0; i < kBatchCount; ++i) free_batches_.send(&i, 1);
  uint64_t size = reader.input_size();
  RunCounters::publish(counters_.input_size, size == InputBuffer::kUnknownSize ? 0 : size);
}

KeyedStream::~KeyedStream() { finish(); }

Status KeyedStream::start() {
  // "Producer thread" is the module's word for the stream's threads.
  auto not_started = [](int err) {
    return fail(ErrorKind::kRuntime, "Failed to start producer thread: " + os_error_text(err));
  };
  reader_.start_read_ahead();
  if (int err = reading_thread_.start([this] { read(); })) return not_started(err);
  if (int err = grouping_thread_.start([this] { group(); })) {
    // The reading thread stops at its next batch.
    free_batches_.close_sender();
    filled_batches_.close_receiver();
    reading_thread_.stop();
    return not_started(err);
  }
  return {};
}

size_t KeyedStream::peek_batch(const KeyedPacket** packets, size_t max) {
  for (;;) {
    if (consuming_ == kNoBatch) {
      if (!stop_poll_) {
        if (numbered_batches_.receive(&consuming_, 1) == 0) return 0;
      } else {
        // Waiting, the consumer still asks the stop check now and then.
        bool timed_out = true;
        while (numbered_batches_.receive_within(&consuming_, 1, kStopCheckInterval, &timed_out) == 0) {
          if (!timed_out || stop_poll_->stop_asked(/*now=*/true)) return 0;
        }
      }
      consumed_ = 0;
    }
    const ReadBatch& batch = batches_[consuming_];
    if (consumed_ < batch.count) {
      *packets = batch.packets + consumed_;
      return std::min(max, batch.count - consumed_);
    }
    give_back_batch();  // the last batch may be empty
  }
}

void KeyedStream::release_batch(size_t n) {
  consumed_ += n;
  if (consuming_ != kNoBatch && consumed_ >= batches_[consuming_].count) give_back_batch();
}

// The consumer is through with its batch: the reading thread may fill it again.
void KeyedStream::give_back_batch() {
  free_batches_.send(&consuming_, 1);
  consuming_ = kNoBatch;
}

size_t KeyedStream::next_batch(KeyedPacket* out, size_t max) {
  size_t copied = 0;
  const KeyedPacket* packets;
  while (copied < max) {
    size_t n = peek_batch(&packets, max - copied);
    if (n == 0) break;
    std::copy(packets, packets + n, out + copied);
    release_batch(n);
    copied += n;
  }
  return copied;
}

Status KeyedStream::finish() {
  // Releasing the receiving end makes the grouping thread's hand-over fail,
  // closing the free batches ends the reading thread's wait for one, and
  // stopping the reader ends its wait for a stream's bytes, so the joins
  // are prompt.
  numbered_batches_.close_receiver();
  free_batches_.close_sender();
  if (grouping_thread_.running()) reader_.stop_reading();
  if (!grouping_thread_.running()) return {};
  grouping_thread_.stop();
  reading_thread_.stop();
  // The grouping thread saw the reading's end only if it got that far.
  Outcome outcome = group_outcome_ == Outcome::kFinished ? read_outcome_ : group_outcome_;
  switch (outcome) {
    case Outcome::kFailed:
      return std::unexpected(group_outcome_ == Outcome::kFailed ? group_error_ : read_error_);
    case Outcome::kPanicked:
      return fail(ErrorKind::kRuntime, "Producer thread panicked");
    case Outcome::kFinished:
      break;
  }
  return {};
}

// Nothing thrown here may leave the thread: running out of memory fails the
// stream, any other exception counts as a panic; either ends the stream
// after the packets already read are handed over.
void KeyedStream::read() {
  try {
    read_all();
  } catch (const std::bad_alloc&) {
    // A cause the user can act on, not a fault of the thread.
    read_error_ = out_of_memory();
    read_outcome_ = Outcome::kFailed;
    hand_over_after_exception();
  } catch (...) {
    read_outcome_ = Outcome::kPanicked;
    hand_over_after_exception();
  }
  filled_batches_.close_sender();
}

void KeyedStream::hand_over_after_exception() {
  try {
    if (filling_) hand_over(/*last=*/true);
  } catch (...) {
  }
}

void KeyedStream::note_not_decoded(uint32_t link_type) {
  if (packets_not_decoded_++ == 0) {
    undecoded_link_type_ = link_type;
  } else if (link_type != undecoded_link_type_) {
    several_undecoded_link_types_ = true;
  }
}

void KeyedStream::read_all() {
  PacketInfo info;  // stays empty without dissection
  FlowKeys keys;
  while ((filling_ = free_batch())) {
    ReadBatch& batch = *filling_;
    while (batch.count < kPacketsPerBatch) {
      prefetch_ahead(batch);
      // Read into the batch's next place; a packet the filter drops is
      // overwritten by the next one.
      KeyedPacket& out = batch.packets[batch.count];
      Result<bool> got = reader_.next_packet(&out.packet);
      if (!got) {
        read_error_ = std::move(got.error());
        read_outcome_ = Outcome::kFailed;
        hand_over(/*last=*/true);  // packets read before the error still count
        return;
      }
      if (!*got) {
        read_outcome_ = Outcome::kFinished;
        hand_over(/*last=*/true);
        return;
      }
      ++packets_read_;
      if (dissect_) {
        dissect(out.packet.data, out.packet.link_type, dissect_options_, &info);
        if (!info.link_decoded) note_not_decoded(out.packet.link_type);
      }
      if (!keep_all_ && !filter_.matches(info)) continue;
      ++packets_accepted_;
      reader_.keep_last_packet();
      if (keep_payloads_) out.packet.set_payload(trimmed_payload(out.packet.data, info));
      if (same_key_count_ > 0) {
        out.group_count = same_key_count_;
      } else {
        flow_keys(strategy_, info, &keys);
        for (const FlowKey& key : keys) batch.keys[batch.key_count++].key = key;
        out.group_count = keys.count;
      }
      ++batch.count;
    }
    if (!hand_over(/*last=*/false)) break;
  }
  // The grouping thread stopped first: nothing more is wanted.
  read_outcome_ = Outcome::kFinished;
}

// The grouping thread wrote the batch last, and the consumer read it since,
// each on a core of its own: filling it in order, the reading thread would
// wait for one line after another to come over. So each packet asks for the
// lines of the packet and keys a few places ahead. Keys are smaller than a
// line, so asking for where the next two keys ahead start reaches every
// line of the keys, at one or two keys a packet.
void KeyedStream::prefetch_ahead(const ReadBatch& batch) {
  constexpr size_t kAhead = 8;
  prefetch_for_write(&batch.packets[std::min(batch.count + kAhead, kPacketsPerBatch - 1)]);
  size_t key = std::min(batch.key_count + kAhead, 2 * kPacketsPerBatch - 2);
  prefetch_for_write(&batch.keys[key]);
  prefetch_for_write(&batch.keys[key + 1]);
}

KeyedStream::ReadBatch* KeyedStream::free_batch() {
  uint32_t index;
  if (free_batches_.receive(&index, 1) == 0) return nullptr;
  ReadBatch& batch = batches_[index];
  batch.count = 0;
  batch.key_count = 0;
  return &batch;
}

bool KeyedStream::hand_over(bool last) {
  ReadBatch& batch = *filling_;
  filling_ = nullptr;
  batch.last = last;
  batch.packets_read = packets_read_;
  batch.packets_accepted = packets_accepted_;
  batch.packets_not_decoded = packets_not_decoded_;
  batch.undecoded_link_type = undecoded_link_type_;
  batch.several_undecoded_link_types = several_undecoded_link_types_;
  batch.input_position = reader_.position();
  reader_.note_read();
  uint32_t index = uint32_t(&batch - batches_.get());
  return filled_batches_.send(&index, 1);
}

// Nothing thrown here may leave the thread: as for read(), after the packets
// already numbered are handed over.
void KeyedStream::group() {
  try {
    group_outcome_ = group_all();
  } catch (const std::bad_alloc&) {
    group_error_ = out_of_memory();
    group_outcome_ = Outcome::kFailed;
    hand_over_numbered();
  } catch (...) {
    group_outcome_ = Outcome::kPanicked;
    hand_over_numbered();
  }
  // The reading thread's hand-overs fail.
  filled_batches_.close_receiver();
  numbered_batches_.close_sender();
}

void KeyedStream::hand_over_numbered() {
  try {
    if (grouping_) {
      grouping_->count = numbered_;
      uint32_t index = uint32_t(grouping_ - batches_.get());
      numbered_batches_.send(&index, 1);
    }
  } catch (...) {
  }
}

KeyedStream::Outcome KeyedStream::group_all() {
  uint32_t index;
  while (filled_batches_.receive(&index, 1) == 1) {
    ReadBatch& batch = batches_[index];
    grouping_ = &batch;
    number_groups(batch);
    publish(batch);
    if (observer_ && batch.count > 0) {
      if (Status s = observer_(batch.packets, batch.count); !s) {
        // A capture error that ended the reading with this batch came first.
        bool capture_first = batch.last && read_outcome_ == Outcome::kFailed;
        group_error_ = capture_first ? read_error_ : std::move(s.error());
        return Outcome::kFailed;
      }
    }
    grouping_ = nullptr;
    bool sent = numbered_batches_.send(&index, 1);
    if (!sent || batch.last) break;  // the consumer is gone, or the capture ended
  }
  return Outcome::kFinished;
}

// Numbers the groups of the batch's keys, in two passes so that the cache
// misses of the map overlap: every key's slot is touched first.
void KeyedStream::number_groups(ReadBatch& batch) {
  numbered_ = 0;
  // Room for every key of the batch (at most two a packet) being new; failing
  // here changes nothing.
  uint64_t groups_needed = uint64_t(group_count_) + 2 * batch.count;
  group_keys_.reserve(groups_needed);
  if (keep_first_ips_) group_first_ips_.reserve(groups_needed);
  if (same_key_count_ > 0 && group_count_ > 0) {
    // Every packet has the groups the first one got.
    for (; numbered_ < batch.count; ++numbered_) {
      batch.packets[numbered_].groups = same_groups_;
      batch.packets[numbered_].new_groups = 0;
    }
    return;
  }
  for (size_t j = 0; j < batch.key_count; ++j) {
    batch.keys[j].hash = hash_key(batch.keys[j].key);
    groups_.prefetch(batch.keys[j]);
  }
  const HashedKey* next_keys = batch.keys;  // those of the packet being numbered
  for (; numbered_ < batch.count; ++numbered_) {
    KeyedPacket& p = batch.packets[numbered_];
    const HashedKey* keys = same_key_count_ > 0 ? same_keys_.data() : next_keys;
    p.new_groups = 0;
    for (uint8_t k = 0; k < p.group_count; ++k) {
      bool is_new;
      p.groups[k] = groups_.find_or_insert(keys[k], group_count_, &is_new);
      if (is_new) {
        group_keys_.append(keys[k].key);
        // The packet's fields were not kept: they are read again, once per
        // group.
        if (keep_first_ips_) group_first_ips_.append(dissect(p.packet.data, p.packet.link_type, dissect_options_).ip);
        ++group_count_;
        p.new_groups |= uint8_t(1 << k);
      }
    }
    if (same_key_count_ > 0) {
      same_groups_ = p.groups;
    } else {
      next_keys += p.group_count;
    }
  }
}

void KeyedStream::publish(const ReadBatch& batch) {
  RunCounters::publish(counters_.packets_read, batch.packets_read);
  RunCounters::publish(counters_.packets_accepted, batch.packets_accepted);
  RunCounters::publish(counters_.packets_not_decoded, batch.packets_not_decoded);
  RunCounters::publish(counters_.undecoded_link_type, batch.undecoded_link_type);
  RunCounters::publish(counters_.several_undecoded_link_types, batch.several_undecoded_link_types);
  RunCounters::publish(counters_.input_position, batch.input_position);
}

}  // namespace flowsieve
