// Counters of a running split or archive build. The packet loops publish
// them once per batch with relaxed stores, so that another thread can show
// progress and the final account without slowing the loops down.
#pragma once

#include <atomic>
#include <cstdint>

namespace flowsieve {

struct RunCounters {
  std::atomic<uint64_t> input_position{0};  // bytes of the input read so far
  std::atomic<uint64_t> input_size{0};      // once opened; 0 when not known (a stream)
  std::atomic<uint64_t> inputs{0};          // captures read, once opened
  std::atomic<uint64_t> packets_read{0};
  std::atomic<uint64_t> packets_accepted{0};  // passed the filters
  std::atomic<uint64_t> records_written{0};   // one per packet and key
  std::atomic<uint64_t> groups{0};
  std::atomic<uint64_t> output_bytes{0};

  static void publish(std::atomic<uint64_t>& counter, uint64_t value) {
    counter.store(value, std::memory_order_relaxed);
  }
  static uint64_t read(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  }
};

}  // namespace flowsieve
