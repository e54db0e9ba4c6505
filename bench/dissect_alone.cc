// Dissects the packets of a capture, again and again, in the module's
// dissection and in the full one (with and without tunnels), and prints
// the median time a packet takes in each: the cost of dissection alone,
// side by side in one process. The packets are taken in runs of 256 KiB,
// each dissected in all three ways in turn while it stays in the cache, so
// that the figures compare the work, not the waits for memory (which the
// reading thread's own prefetching hides in a run).
//
//   dissect_alone CAPTURE [ROUNDS]
//
// Prints one JSON line: nanoseconds a packet, per dissection.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "packet/packet.h"
#include "parser/reader.h"

using namespace flowsieve;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: dissect_alone CAPTURE [ROUNDS]\n");
    return 2;
  }
  int rounds = argc == 3 ? std::atoi(argv[2]) : 5;
  Result<std::unique_ptr<CaptureReader>> reader = open_capture(argv[1]);
  if (!reader) {
    std::fprintf(stderr, "dissect_alone: %s\n", reader.error().message.c_str());
    return 1;
  }
  // The input stays mapped while the reader lives: the views stay valid.
  std::vector<PacketView> packets;
  for (PacketView p; ; packets.push_back(p)) {
    Result<bool> got = (*reader)->next_packet(&p);
    if (!got) {
      std::fprintf(stderr, "dissect_alone: %s\n", got.error().message.c_str());
      return 1;
    }
    if (!*got) break;
  }
  if (packets.empty()) {
    std::fprintf(stderr, "dissect_alone: no packets\n");
    return 1;
  }
  const DissectOptions kinds[] = {{}, {.full = true, .tunnels = true}, {.full = true, .tunnels = false}};
  constexpr size_t kRunBytes = 256 << 10;
  constexpr int kPasses = 20;  // over each run, in each way, per round
  std::vector<double> times[3];
  uint64_t sink = 0;  // keeps the results alive
  for (int r = 0; r < rounds; ++r) {
    double nanos[3] = {};
    for (size_t begin = 0; begin < packets.size();) {
      size_t end = begin, bytes = 0;
      while (end < packets.size() && bytes < kRunBytes) bytes += packets[end++].data.size();
      for (int k = 0; k < 3; ++k) {
        PacketInfo info;
        for (size_t i = begin; i < end; ++i) dissect(packets[i].data, packets[i].link_type, kinds[k], &info);
        auto start = std::chrono::steady_clock::now();
        for (int pass = 0; pass < kPasses; ++pass) {
          for (size_t i = begin; i < end; ++i) {
            dissect(packets[i].data, packets[i].link_type, kinds[k], &info);
            sink += info.ip_end + (info.ip ? info.ip->src_port : 0);
          }
        }
        nanos[k] += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      }
      begin = end;
    }
    for (int k = 0; k < 3; ++k) times[k].push_back(nanos[k] / double(kPasses) / double(packets.size()));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("{\"packets\": %zu, \"module_ns\": %.2f, \"full_ns\": %.2f, \"full_outer_ns\": %.2f, \"sink\": %llu}\n",
              packets.size(), median(times[0]), median(times[1]), median(times[2]), (unsigned long long)(sink & 1));
  return 0;
}
