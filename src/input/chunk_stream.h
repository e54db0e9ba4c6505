// A streamed input's bytes, in chunks that a thread of their own reads
// ahead (the filler), so that reading, or decompressing, overlaps the rest
// of the work. Packets refer to their bytes where they lie in a chunk; a
// chunk is used again once no packet in flight refers to it, so memory stays
// bounded by the packets in flight, not by the input's size.
//
// Who owns what: the filler fills free chunks and queues them; the reading
// thread takes them in order (next_chunk), parses them, and leaves each one
// behind (leave) once it reads on in the next. A chunk none of whose
// packets was kept goes back to the pool at once; one whose packets were
// kept waits until the consumer is done with them (release_before).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "input/byte_source.h"
#include "util/error.h"
#include "util/worker.h"

namespace flowsieve {

class ChunkStream {
 public:
  // Bytes a chunk holds.
  static constexpr size_t kChunkBytes = 64 << 10;
  // Room before a chunk's bytes: the start of a record that the chunk before
  // cut off is copied there, in front of its end, so that every record lies
  // whole in one chunk. It holds any record of up to 64 KiB with its header;
  // a longer one is put together in a chunk of its own. Pages of it that are
  // never written take no memory, but count as mapped.
  static constexpr size_t kChunkHeadroom = 68 << 10;
  // Filled chunks that may wait for the reading thread, and chunks one read
  // of the source may fill.
  static constexpr size_t kChunksAhead = 32;
  static constexpr size_t kChunksPerRead = 8;

  struct Chunk {
    uint8_t* memory = nullptr;  // headroom, then the bytes
    size_t headroom = 0;
    size_t capacity = 0;  // bytes it can hold
    size_t size = 0;      // bytes it holds
    // Whether a packet in it was kept (set by the reading thread until the
    // chunk is left behind).
    bool kept = false;

    uint8_t* data() const { return memory + headroom; }
    bool contains(const uint8_t* p) const { return p >= memory && p < data() + capacity; }
  };

  // How a stream's chunks are cut: the defaults, or larger chunks for a
  // source that writes straight into a read only as large as its blocks
  // (lz4 frames), with fewer of them ahead.
  struct Geometry {
    size_t chunk_bytes = kChunkBytes;
    size_t chunks_ahead = kChunksAhead;
    size_t chunks_per_read = kChunksPerRead;  // REQUIRES: 1..kChunksPerRead
  };
  // The defaults, or for reads of more than kChunkBytes, chunks that size,
  // read one at a time, as many ahead as the defaults' bytes (at least 4).
  static Geometry for_reads_of(size_t bytes);

  // The stream of source's bytes, after first_bytes that were read from it
  // already.
  ChunkStream(std::unique_ptr<ByteSource> source, std::string first_bytes, Geometry geometry);
  ChunkStream(std::unique_ptr<ByteSource> source, std::string first_bytes);
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;
  // Interrupts the source and joins the filler.
  ~ChunkStream();

  // The reading thread's. The next chunk of bytes, waiting for it; null at
  // the end of the bytes, or when they could not be read (failure()). The
  // filler starts with the first call.
  Chunk* next_chunk();
  // The reading thread's: a chunk without headroom that can hold capacity
  // bytes, for a record too long for the headroom of the next one. It is
  // freed, not pooled, once released.
  Chunk* large_chunk(size_t capacity);
  // The reading thread reads no more of chunk.
  void leave(Chunk* chunk);
  // Why next_chunk() ended early, or null when the bytes just ended.
  const Error* failure() const { return failure_.message.empty() ? nullptr : &failure_; }

  // The consumer is done with the packets before p, the data of a packet it
  // received: the kept chunks before the one that holds p can be used
  // again. Any thread but the reading one.
  void release_before(const uint8_t* p);

  // Ends the stream early: the filler's reads are interrupted, and
  // next_chunk() gives no more. Any thread.
  void close();

  // Bytes held by chunks, for tests of the bound.
  size_t chunk_bytes_held() const;

 private:
  // The filler's loop, and one read into the chunks being filled.
  void fill();
  Result<size_t> read_into(const std::vector<Chunk*>& chunks);
  Chunk* take_free();
  void recycle(Chunk* chunk);  // REQUIRES: mutex_ held
  static Chunk* allocate(size_t headroom, size_t capacity);
  static void free_chunk(Chunk* chunk);

  std::unique_ptr<ByteSource> source_;
  const Geometry geometry_;
  std::string first_bytes_;  // the filler's, until the first chunk has them
  bool filler_started_ = false;  // the reading thread's

  mutable std::mutex mutex_;
  std::condition_variable filled_or_ended_;
  std::condition_variable room_ahead_;
  std::deque<Chunk*> filled_;  // in order of the bytes
  std::vector<Chunk*> free_;
  std::deque<Chunk*> kept_;  // left behind with kept packets, in order
  std::vector<Chunk*> all_;  // every chunk allocated and not freed
  bool ended_ = false;       // the filler queued its last chunk
  bool reader_waiting_ = false;
  bool filler_waiting_ = false;
  bool closing_ = false;
  size_t bytes_held_ = 0;
  Error failure_{};  // set by the filler before ended_

  Worker filler_;
};

}  // namespace flowsieve
