// The split operation: the stream's threads read, dissect, filter and key
// the capture's packets and number their groups (KeyedStream), and the
// calling thread writes every packet to its groups' files (FlowWriterSet),
// which take their final names together at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flow/strategy.h"
#include "parser/merged_reader.h"
#include "parser/reader.h"
#include "split/writer.h"
#include "util/counters.h"
#include "util/error.h"
#include "util/stop.h"

namespace flowsieve {

struct SplitOptions {
  std::string input_path;
  std::string output_dir;
  std::string strategy = "session";
  uint32_t max_sessions = 10000;
  uint64_t buffer_bytes = 10000;
  std::vector<std::string> ip_filters;
  std::vector<uint16_t> port_filters;
  std::string output_type = "pcap";
  // Sync the files before they take their final names, and the directory
  // after, so that they survive a power loss (OutputOptions::sync).
  bool sync = false;
  // When set, progress is published here while the split runs.
  RunCounters* counters = nullptr;
  Behaviour behaviour = Behaviour::kModule;
  // With the full behaviour: the inputs read as one capture (input_path
  // alone when it has no paths), and the start of the output names instead
  // of the first input's stem.
  CaptureInputs inputs;
  std::optional<std::string> file_prefix;
  // With the full behaviour: tunnels are keyed by their outer header, not
  // by the packet inside (DissectOptions::tunnels).
  bool outer_tunnels = false;
  // When set, and the run succeeds: the inputs read up to a record cut short
  // (the full behaviour reads those; CutInput).
  std::vector<CutInput>* cut_inputs = nullptr;
  // Asked now and then on the calling thread; the split stops, as failed
  // with stopped(), once it says so.
  StopCheck should_stop;
};

// Splits options.input_path into one file per group in options.output_dir.
// Every failure carries its error kind and the user-facing message; nothing
// is created on disk before the input has been opened and recognised.
Status split_capture(const SplitOptions& options);

// The part of split_capture after the capture has been opened: streams the
// reader's packets and writes the groups. Exposed for tests that supply
// their own reader.
Status run_split(const SplitOptions& options, SplitStrategy strategy, OutputType output_type,
                 std::unique_ptr<CaptureReader> reader);

}  // namespace flowsieve
