#include "split/driver.h"

#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "flow/filter.h"
#include "split/channel.h"
#include "util/os.h"

namespace flowsieve {
namespace {

// Items handed over per lock of the channel.
constexpr size_t kBatchSize = 64;

// A packet that passed the filter, with its keys: what the reading thread
// hands to the writing thread.
struct SplitItem {
  PacketView packet;
  FlowKeys keys;
};

using SplitChannel = Channel<SplitItem>;

enum class ProducerOutcome { kFinished, kCaptureError, kPanicked };

// The reading thread: reads and dissects packets, filters them and derives
// their keys (all pure per-packet work), and queues what the writer needs.
struct Producer {
  Producer(CaptureReader* r, const PacketFilter* f, SplitStrategy s, SplitChannel* c,
           RunCounters* n)
      : reader(r), filter(f), strategy(s), channel(c), counters(n) {}

  CaptureReader* reader;
  const PacketFilter* filter;
  SplitStrategy strategy;
  SplitChannel* channel;
  RunCounters* counters;
  ProducerOutcome outcome = ProducerOutcome::kPanicked;
  Error error;
  SplitItem batch[kBatchSize];
  size_t batched = 0;
  uint64_t packets_read = 0;
  uint64_t packets_accepted = 0;

  // Nothing thrown here may leave the thread: any exception counts as a
  // panic and ends the stream, after the packets already read are handed over.
  void run() {
    try {
      outcome = read_all();
    } catch (...) {
      outcome = ProducerOutcome::kPanicked;
      try {
        channel->send(batch, batched);
      } catch (...) {
      }
    }
    channel->close_sender();
  }

  ProducerOutcome read_all() {
    RawPacket packet;
    while (true) {
      Result<bool> got = reader->next_packet(&packet);
      if (!got) {
        error = std::move(got.error());
        publish();
        channel->send(batch, batched);  // packets read before the error still count
        return ProducerOutcome::kCaptureError;
      }
      if (!*got) break;
      ++packets_read;
      if (!filter->matches(packet.info)) continue;
      ++packets_accepted;
      batch[batched] = {PacketView::of(packet), flow_keys(strategy, packet.info)};
      if (++batched == kBatchSize) {
        batched = 0;
        publish();
        if (!channel->send(batch, kBatchSize)) return ProducerOutcome::kFinished;
      }
    }
    publish();
    channel->send(batch, batched);
    return ProducerOutcome::kFinished;
  }

  void publish() {
    RunCounters::publish(counters->packets_read, packets_read);
    RunCounters::publish(counters->packets_accepted, packets_accepted);
    RunCounters::publish(counters->input_position, reader->position());
  }
};

std::unexpected<Error> runtime_error(std::string message) {
  return fail(ErrorKind::kRuntime, std::move(message));
}

// Writes every queued packet once per key until the channel closes or a
// write fails.
Status consume(SplitChannel& channel, FlowWriterSet& writers, RunCounters& counters) {
  SplitItem batch[kBatchSize * 4];
  uint64_t records = 0;
  while (size_t n = channel.receive(batch, std::size(batch))) {
    for (size_t i = 0; i < n; ++i) {
      for (const FlowKey& key : batch[i].keys) {
        if (Status s = writers.write_packet(key, batch[i].packet); !s) return s;
        ++records;
      }
    }
    RunCounters::publish(counters.records_written, records);
    RunCounters::publish(counters.groups, writers.group_count());
    RunCounters::publish(counters.output_bytes, writers.bytes_written());
  }
  return {};
}

}  // namespace

Status run_split(const SplitOptions& options, SplitStrategy strategy, OutputType output_type,
                 std::unique_ptr<CaptureReader> reader) {
  uint32_t link_type = reader->link_type();
  PacketFilter filter(options.ip_filters, options.port_filters);
  if (int err = make_directories(options.output_dir)) return os_error(ErrorKind::kIO, err);

  RunCounters unobserved;
  RunCounters& counters = options.counters ? *options.counters : unobserved;
  SplitChannel channel(kChannelCapacity);
  Producer producer(reader.get(), &filter, strategy, &channel, &counters);
  std::thread thread;
  try {
    thread = std::thread([&producer] { producer.run(); });
  } catch (const std::system_error& e) {
    return runtime_error(std::string("Failed to start producer thread: ") + e.what());
  }

  // From here on the producer must be joined on every path before returning:
  // it uses `reader` and `filter`, which this function owns.
  Status written;
  std::unique_ptr<FlowWriterSet> writers;
  try {
    Result<std::unique_ptr<FlowWriterSet>> created = FlowWriterSet::create(
        {options.output_dir, file_prefix(options.input_path), link_type, output_type,
         options.buffer_bytes, options.max_sessions});
    if (created) {
      writers = std::move(*created);
      written = consume(channel, *writers, counters);
    } else {
      written = std::unexpected(created.error());
    }
  } catch (const std::bad_alloc&) {
    written = runtime_error("Out of memory");
  } catch (const std::exception& e) {
    written = runtime_error(e.what());
  }
  // Releasing the receiver makes a blocked send fail, so the join is prompt.
  channel.close_receiver();
  thread.join();

  if (!written) return fail_as(ErrorKind::kRuntime, std::move(written.error()));
  switch (producer.outcome) {
    case ProducerOutcome::kCaptureError:
      return fail_as(ErrorKind::kRuntime, std::move(producer.error));
    case ProducerOutcome::kPanicked:
      return runtime_error("Producer thread panicked");
    case ProducerOutcome::kFinished:
      break;
  }
  try {
    if (Status s = writers->finish(); !s) return fail_as(ErrorKind::kRuntime, std::move(s.error()));
  } catch (const std::bad_alloc&) {
    return runtime_error("Out of memory");
  }
  return {};
}

Status split_capture(const SplitOptions& options) {
  Result<SplitStrategy> strategy = parse_strategy(options.strategy);
  if (!strategy) return std::unexpected(strategy.error());
  Result<OutputType> output_type = parse_output_type(options.output_type);
  if (!output_type) return std::unexpected(output_type.error());
  Result<std::unique_ptr<CaptureReader>> reader = open_capture(options.input_path);
  if (!reader) return std::unexpected(reader.error());
  return run_split(options, *strategy, *output_type, std::move(*reader));
}

}  // namespace flowsieve
