// Counters of a running split or archive build. The packet loops publish
// them once per batch with relaxed stores, so that another thread can show
// progress and the final account without slowing the loops down.
#pragma once

#include <atomic>
#include <cstdint>

namespace flowsieve {

// What a run is doing once its packets are read.
enum class RunPhase : uint64_t {
  kReading = 0,
  kNamingFiles = 1,       // a split's files take their final names
  kFinishingArchive = 2,  // an archive's offset lists, flow table and index
};

struct RunCounters {
  std::atomic<uint64_t> input_position{0};  // bytes of the input read so far
  std::atomic<uint64_t> input_size{0};      // once opened; 0 when not known (a stream)
  std::atomic<uint64_t> inputs{0};          // captures read, once opened
  std::atomic<uint64_t> packets_read{0};
  std::atomic<uint64_t> packets_accepted{0};  // passed the filters
  // Packets of a link type the full dissection does not read, the first
  // such link type, and whether there were others.
  std::atomic<uint64_t> packets_not_decoded{0};
  std::atomic<uint64_t> undecoded_link_type{0};
  std::atomic<uint64_t> several_undecoded_link_types{0};
  // Inputs read up to a record cut short, once the reading is done.
  std::atomic<uint64_t> inputs_cut_short{0};
  // Stream output: bytes that never came, and the gaps they leave.
  std::atomic<uint64_t> stream_gaps{0};
  std::atomic<uint64_t> stream_gap_bytes{0};
  // Stream output: the sessions the streams come from (groups then counts
  // the stream files).
  std::atomic<uint64_t> stream_sessions{0};
  std::atomic<uint64_t> records_written{0};   // one per packet and key
  std::atomic<uint64_t> groups{0};
  std::atomic<uint64_t> output_bytes{0};
  std::atomic<uint64_t> phase{uint64_t(RunPhase::kReading)};
  std::atomic<uint64_t> files_named{0};  // during RunPhase::kNamingFiles

  static void publish(std::atomic<uint64_t>& counter, uint64_t value) {
    counter.store(value, std::memory_order_relaxed);
  }
  static void enter(std::atomic<uint64_t>& phase_counter, RunPhase phase) {
    publish(phase_counter, uint64_t(phase));
  }
  static uint64_t read(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  }
};

}  // namespace flowsieve
