// Builds an archive from a capture in one forward pass: records stream into
// a buffered temporary file while only per-flow bookkeeping stays in memory;
// offset lists, flow table, index and footer follow at the end, and a rename
// puts the finished file in place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "parser/merged_reader.h"
#include "util/behaviour.h"
#include "util/counters.h"
#include "util/error.h"
#include "util/stop.h"
#include "util/sequential_file.h"
#include "util/write_buffer.h"

namespace flowsieve::archive {

// Output is written through one buffer of this many bytes: a large write.
constexpr uint64_t kBuilderBufferBytes = WriteBuffer::kLargeWrite;
static_assert(kBuilderBufferBytes == 262144);

// How the archive file is written, for a capture of input_bytes: the records
// take about the input's size, the index comes on top.
inline SequentialFile::Options archive_file_options(uint64_t input_bytes) {
  return {.buffer_bytes = kBuilderBufferBytes, .expected_size = input_bytes, .early_writeback = true};
}

struct BuildOptions {
  std::string input_path;
  std::string output_path;
  std::string strategy = "session";
  std::vector<std::string> ip_filters;
  std::vector<uint16_t> port_filters;
  // Create the temporary file for this user only (for temporary archives in
  // shared places).
  bool private_temp_file = false;
  // Sync the archive before it takes its final name, and its directory
  // after, so that it survives a power loss (OutputOptions::sync).
  bool sync = false;
  // When set, progress is published here while the build runs.
  RunCounters* counters = nullptr;
  Behaviour behaviour = Behaviour::kModule;
  // With the full behaviour: the inputs read as one capture (input_path
  // alone when it has no paths).
  CaptureInputs inputs;
  // With the full behaviour: tunnels are keyed by their outer header, not
  // by the packet inside (DissectOptions::tunnels).
  bool outer_tunnels = false;
  // When set, and the run succeeds: the inputs read up to a record cut short
  // (the full behaviour reads those; CutInput).
  std::vector<CutInput>* cut_inputs = nullptr;
  // Asked now and then on the calling thread; the build stops, as failed
  // with stopped(), once it says so.
  StopCheck should_stop;
};

// Writes the archive of options.input_path to options.output_path, through
// options.output_path + ".tmp" (an OutputFile: made afresh, locked, never
// the input). Failures carry their error kind and message.
Status build_archive(const BuildOptions& options);

}  // namespace flowsieve::archive
