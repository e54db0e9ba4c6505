// Reads standard input to its end through the engine's own stream reader
// (the pipe set-up and the filler thread of a streamed input) and does
// nothing with the bytes: a floor for the time of a run that reads a
// capture from a pipe.
//
//   cat capture | read_alone
//
// Prints the bytes read.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "input/byte_source.h"
#include "input/chunk_stream.h"

int main() {
  auto source = flowsieve::fd_source(STDIN_FILENO, false);
  if (!source) {
    std::fprintf(stderr, "read_alone: %s\n", source.error().message.c_str());
    return 1;
  }
  flowsieve::ChunkStream stream(std::move(*source), {});
  unsigned long long bytes = 0;
  while (flowsieve::ChunkStream::Chunk* chunk = stream.next_chunk()) {
    bytes += chunk->size;
    stream.leave(chunk);
  }
  if (const flowsieve::Error* failure = stream.failure()) {
    std::fprintf(stderr, "read_alone: %s\n", failure->message.c_str());
    return 1;
  }
  std::printf("%llu\n", bytes);
  return 0;
}
