#include "split/driver.h"

#include <exception>
#include <new>

#include "flow/keyed_stream.h"
#include "parser/reader.h"
#include "pcap/format.h"
#include "split/stream.h"
#include "util/os.h"
#include "util/prefetch.h"
#include "util/write_buffer.h"

namespace flowsieve {
namespace {

// Packets taken from the stream at a time.
constexpr size_t kPacketsCopiedAtOnce = 1024;

std::unexpected<Error> runtime_error(std::string message) {
  return fail(ErrorKind::kRuntime, std::move(message));
}

// Adds a batch's new groups to the writers before its packets are written,
// so that their files are created ahead.
Status announce(const KeyedStream& stream, const KeyedPacket* batch, size_t n,
                FlowWriterSet& writers, StreamAssembler* assembler) {
  for (size_t i = 0; i < n; ++i) {
    const KeyedPacket& p = batch[i];
    for (uint8_t k = 0; k < p.group_count; ++k) {
      if (!p.is_new_group(k)) continue;
      if (assembler) {
        assembler->add_session(stream.group_key(p.groups[k]));
      } else {
        if (Status s = writers.add_group(stream.group_key(p.groups[k])); !s) return s;
      }
    }
  }
  return {};
}

// Writes every packet of the stream once per key, until the stream ends or
// a write fails. The next batch is received and announced before the
// current one is written, so that the files of its new groups are made
// while this one is written, not while the writer waits for them.
// assembler: for stream output, which takes the packets instead of writers.
Status write_all(KeyedStream& stream, Slice input, FlowWriterSet& writers, StreamAssembler* assembler,
                 RunCounters& counters) {
  std::unique_ptr<KeyedPacket[]> current(new KeyedPacket[kPacketsCopiedAtOnce]);
  std::unique_ptr<KeyedPacket[]> next(new KeyedPacket[kPacketsCopiedAtOnce]);
  uint64_t records = 0;
  const bool by_runs = writers.writes_input_records();
  // The bytes of the packets that are copied, brought into this core's
  // cache: the reading thread brought them into its own.
  CachePrefetcher prefetcher;
  BatchPrefetcher batch_prefetcher;  // without the whole bytes, along the batch
  size_t next_count = stream.next_batch(next.get(), kPacketsCopiedAtOnce);
  if (Status s = announce(stream, next.get(), next_count, writers, assembler); !s) return s;
  while (size_t n = next_count) {
    current.swap(next);
    next_count = stream.next_batch(next.get(), kPacketsCopiedAtOnce);
    if (Status s = announce(stream, next.get(), next_count, writers, assembler); !s) return s;
    if (input.empty()) batch_prefetcher.start(current.get(), n, kPcapRecordHeaderSize);
    for (size_t i = 0; i < n;) {
      const KeyedPacket& p = current[i];
      if (input.empty()) batch_prefetcher.ahead_of(i);
      if (by_runs && p.group_count == 1) {
        Slice run;
        size_t end = input_run(current.get(), i, n, /*one_group=*/true, kPcapRecordHeaderSize,
                               WriteBuffer::kMaxRunBytes, &run);
        if (Status s = writers.write_input_records(p.groups[0], run); !s) return s;
        records += end - i;
        i = end;
        continue;
      }
      if (!input.empty()) prefetcher.advance(input, uint64_t(p.packet.data.data() - input.data()));
      for (uint8_t k = 0; k < p.group_count; ++k) {
        Status s = assembler ? assembler->add_packet(p.groups[k], p.packet) : writers.write_packet(p.groups[k], p.packet);
        if (!s) return s;
        ++records;
      }
      ++i;
    }
    stream.consumed_input_before(current[0].packet.data.data());
    RunCounters::publish(counters.records_written, records);
    RunCounters::publish(counters.groups, writers.group_count());
    if (assembler) RunCounters::publish(counters.stream_sessions, assembler->session_count());
    RunCounters::publish(counters.output_bytes, writers.bytes_written());
    if (stream.stop_asked()) return std::unexpected(stopped());
  }
  // The stream gives no more packets at its end, or once it was asked to stop.
  if (stream.stop_asked()) return std::unexpected(stopped());
  if (assembler) {
    if (Status s = assembler->finish(); !s) return s;
    RunCounters::publish(counters.stream_gaps, assembler->gaps());
    RunCounters::publish(counters.stream_gap_bytes, assembler->gap_bytes());
    RunCounters::publish(counters.output_bytes, writers.bytes_written());
  }
  return {};
}

// The start of every output name: the module's file_prefix() of its input;
// with the full behaviour, the one asked for, or the first input's stem
// ("stdin" for standard input, a directory's own name).
std::string output_prefix(const SplitOptions& options, const CaptureReader& reader) {
  if (options.behaviour == Behaviour::kModule) return file_prefix(options.input_path);
  if (options.file_prefix) return *options.file_prefix;
  std::string first = options.inputs.paths.empty() ? options.input_path : options.inputs.paths[0];
  if (first == "-") return "stdin";
  while (first.size() > 1 && first.ends_with('/')) first.pop_back();
  return file_prefix(first, reader.input()->compression());
}

}  // namespace

Status run_split(const SplitOptions& options, SplitStrategy strategy, OutputType output_type,
                 std::unique_ptr<CaptureReader> reader) {
  uint32_t link_type = reader->link_type();
  PacketFilter filter(options.ip_filters, options.port_filters);
  // The directory is the run's from here to the end; a name in it that
  // is the input would be replaced.
  const std::string prefix = output_prefix(options, *reader);
  OutputOptions output_options;
  output_options.inputs = reader->input_files();
  output_options.sync = options.sync;
  Result<std::unique_ptr<OutputDir>> dir = OutputDir::open(options.output_dir, std::move(output_options));
  if (!dir) return std::unexpected(dir.error());
  if (Status s = (*dir)->refuse_inputs_among({prefix + "_", "." + prefix + "_"}); !s) return s;

  RunCounters unobserved;
  RunCounters& counters = options.counters ? *options.counters : unobserved;
  RunCounters::publish(counters.inputs, reader->input_count());
  KeyedStream stream(*reader, filter, strategy, counters);
  const DissectOptions dissection = DissectOptions::of(options.behaviour, options.outer_tunnels);
  stream.dissect_with(dissection);
  // A split into one pcap file without filters looks at nothing dissection
  // finds.
  if (strategy == SplitStrategy::kNoSplit && output_type == OutputType::kPcap &&
      filter.passes_everything()) {
    stream.skip_dissection();
  }
  if (output_type == OutputType::kL7 || output_type == OutputType::kStream) stream.keep_payloads();
  if (options.should_stop) stream.stop_when(options.should_stop);
  if (Status s = stream.start(); !s) return s;

  Status written;
  std::unique_ptr<FlowWriterSet> writers;
  try {
    Result<std::unique_ptr<FlowWriterSet>> created = FlowWriterSet::create(
        {std::move(*dir), prefix, link_type, output_type, options.buffer_bytes,
         options.max_sessions, reader->records_in_output_form(),
         stream.bytes_stay(), /*one_large_file=*/strategy == SplitStrategy::kNoSplit,
         reader->input_size()});
    if (created) {
      writers = std::move(*created);
      std::optional<StreamAssembler> assembler;
      if (output_type == OutputType::kStream) {
        assembler.emplace(*writers, dissection);
      }
      written = write_all(stream, reader->whole_input(), *writers, assembler ? &*assembler : nullptr, counters);
    } else {
      written = std::unexpected(created.error());
    }
  } catch (const std::bad_alloc&) {
    written = std::unexpected(out_of_memory());
  } catch (const std::exception& e) {
    written = runtime_error(e.what());
  }
  // The stream's threads are stopped and joined before anything is decided:
  // only then is its outcome known.
  Status read = stream.finish();
  // A shrunken input explains any other failure (writes from its missing
  // pages fail with EFAULT), and makes a clean end untrustworthy.
  if (reader->input_shrunk()) return std::unexpected(input_truncated());
  // The writers' failures are about the output directory; the reader's
  // name their input themselves.
  if (!written) return fail_as(ErrorKind::kRuntime, about(options.output_dir, std::move(written.error())));
  if (!read) return fail_as(ErrorKind::kRuntime, std::move(read.error()));
  report_cut_inputs(*reader, counters, options.cut_inputs);
  try {
    if (Status s = writers->finish(options.should_stop, counters); !s) {
      return fail_as(ErrorKind::kRuntime, about(options.output_dir, std::move(s.error())));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
  return {};
}

Status split_capture(const SplitOptions& options) {
  Result<SplitStrategy> strategy = parse_strategy(options.strategy);
  if (!strategy) return std::unexpected(strategy.error());
  Result<OutputType> output_type = parse_output_type(options.output_type, options.behaviour);
  if (!output_type) return std::unexpected(output_type.error());
  // A stream is a connection's: its two sides are the session's.
  if (*output_type == OutputType::kStream && *strategy != SplitStrategy::kSession) {
    return fail(ErrorKind::kValue, "Stream output is by session: it takes no other strategy");
  }
  Result<std::unique_ptr<CaptureReader>> reader =
      open_run_inputs(options.input_path, options.inputs, options.behaviour);
  if (!reader) return std::unexpected(reader.error());
  return run_split(options, *strategy, *output_type, std::move(*reader));
}

}  // namespace flowsieve
