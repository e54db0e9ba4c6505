#include "input/chunk_stream.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "util/os.h"

namespace flowsieve {

ChunkStream::Geometry ChunkStream::for_reads_of(size_t bytes) {
  if (bytes <= kChunkBytes) return {};
  return {bytes, std::max<size_t>(4, kChunksAhead * kChunkBytes / bytes), 1};
}

ChunkStream::ChunkStream(std::unique_ptr<ByteSource> source, std::string first_bytes, Geometry geometry)
    : source_(std::move(source)), geometry_(geometry), first_bytes_(std::move(first_bytes)) {
  assert(geometry_.chunks_per_read >= 1 && geometry_.chunks_per_read <= kChunksPerRead);
}

ChunkStream::ChunkStream(std::unique_ptr<ByteSource> source, std::string first_bytes)
    : ChunkStream(std::move(source), std::move(first_bytes), Geometry{}) {}

ChunkStream::~ChunkStream() {
  close();
  filler_.stop();
  for (Chunk* chunk : all_) free_chunk(chunk);
}

void ChunkStream::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  room_ahead_.notify_all();
  filled_or_ended_.notify_all();
  source_->interrupt();
}

ChunkStream::Chunk* ChunkStream::allocate(size_t headroom, size_t capacity) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  size_t bytes = (headroom + capacity + page - 1) / page * page;
  // Mapped, not taken from the heap: pages of the headroom that are never
  // written are then never made resident.
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  Chunk* chunk = new (std::nothrow) Chunk;
  if (!chunk) {
    ::munmap(memory, bytes);
    return nullptr;
  }
  chunk->memory = static_cast<uint8_t*>(memory);
  chunk->headroom = headroom;
  chunk->capacity = capacity;
  return chunk;
}

void ChunkStream::free_chunk(Chunk* chunk) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  ::munmap(chunk->memory, (chunk->headroom + chunk->capacity + page - 1) / page * page);
  delete chunk;
}

// Chunks are allocated only here, on the filler or the reading thread, and
// counted under the lock.
ChunkStream::Chunk* ChunkStream::take_free() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      Chunk* chunk = free_.back();
      free_.pop_back();
      return chunk;
    }
  }
  Chunk* chunk = allocate(kChunkHeadroom, geometry_.chunk_bytes);
  if (!chunk) return nullptr;
  std::lock_guard lock(mutex_);
  all_.push_back(chunk);
  bytes_held_ += chunk->headroom + chunk->capacity;
  return chunk;
}

void ChunkStream::recycle(Chunk* chunk) {
  if (chunk->headroom == kChunkHeadroom && chunk->capacity == geometry_.chunk_bytes) {
    chunk->size = 0;
    chunk->kept = false;
    free_.push_back(chunk);
    return;
  }
  all_.erase(std::find(all_.begin(), all_.end(), chunk));
  bytes_held_ -= chunk->headroom + chunk->capacity;
  free_chunk(chunk);
}

Result<size_t> ChunkStream::read_into(const std::vector<Chunk*>& chunks) {
  iovec pieces[kChunksPerRead];
  int count = 0;
  for (Chunk* chunk : chunks) {
    pieces[count++] = {chunk->data() + chunk->size, chunk->capacity - chunk->size};
  }
  Result<size_t> got = source_->read_vector(pieces, count);
  if (!got) return got;
  size_t left = *got;
  for (Chunk* chunk : chunks) {
    size_t taken = std::min(left, chunk->capacity - chunk->size);
    chunk->size += taken;
    left -= taken;
  }
  return got;
}

void ChunkStream::fill() {
  Error failure;
  std::vector<Chunk*> filling;  // the next chunks in order; only the first may hold bytes
  try {
    for (bool more = true; more;) {
      while (filling.size() < geometry_.chunks_per_read) {
        Chunk* chunk = take_free();
        if (!chunk) throw std::bad_alloc();
        filling.push_back(chunk);
      }
      if (!first_bytes_.empty()) {
        std::memcpy(filling[0]->data(), first_bytes_.data(), first_bytes_.size());
        filling[0]->size = first_bytes_.size();
        first_bytes_.clear();
      }
      // One read fills several chunks: reads of a pipe cost by the call more
      // than by the byte.
      Result<size_t> got = read_into(filling);
      more = got && *got > 0;
      if (!got) failure = std::move(got.error());
      std::unique_lock lock(mutex_);
      size_t queued = 0;
      for (Chunk* chunk : filling) {
        if (chunk->size < chunk->capacity && (more || chunk->size == 0)) break;
        filled_.push_back(chunk);
        ++queued;
      }
      filling.erase(filling.begin(), filling.begin() + long(queued));
      if (!more) break;
      if (queued > 0 && reader_waiting_) filled_or_ended_.notify_one();
      if (filled_.size() >= geometry_.chunks_ahead) {
        filler_waiting_ = true;
        room_ahead_.wait(lock, [this] { return closing_ || filled_.size() <= geometry_.chunks_ahead / 2; });
        filler_waiting_ = false;
      }
      if (closing_) break;
    }
  } catch (const std::bad_alloc&) {
    failure = out_of_memory();
  } catch (...) {
    failure = Error{ErrorKind::kRuntime, "Producer thread panicked"};
  }
  std::lock_guard lock(mutex_);
  for (Chunk* chunk : filling) recycle(chunk);
  // A read that the closing interrupted fails for nobody.
  if (!closing_) failure_ = std::move(failure);
  ended_ = true;
  filled_or_ended_.notify_one();
}

ChunkStream::Chunk* ChunkStream::next_chunk() {
  if (!filler_started_) {
    filler_started_ = true;
    if (int err = filler_.start([this] { fill(); })) {
      // "Producer thread" is the module's word for the input's threads.
      std::lock_guard lock(mutex_);
      failure_ = Error{ErrorKind::kRuntime, "Failed to start producer thread: " + os_error_text(err)};
      ended_ = true;
    }
  }
  std::unique_lock lock(mutex_);
  if (filled_.empty() && !ended_ && !closing_) {
    reader_waiting_ = true;
    filled_or_ended_.wait(lock, [this] { return !filled_.empty() || ended_ || closing_; });
    reader_waiting_ = false;
  }
  if (filled_.empty() || closing_) return nullptr;
  Chunk* chunk = filled_.front();
  filled_.pop_front();
  // The filler waits for half the chunks ahead to be taken: woken for each
  // one, the two threads would take turns chunk by chunk.
  if (filler_waiting_ && filled_.size() <= geometry_.chunks_ahead / 2) room_ahead_.notify_one();
  return chunk;
}

ChunkStream::Chunk* ChunkStream::large_chunk(size_t capacity) {
  Chunk* chunk = allocate(0, capacity);
  if (!chunk) return nullptr;
  std::lock_guard lock(mutex_);
  all_.push_back(chunk);
  bytes_held_ += chunk->capacity;
  return chunk;
}

void ChunkStream::leave(Chunk* chunk) {
  std::lock_guard lock(mutex_);
  if (!chunk->kept) {
    recycle(chunk);
  } else {
    kept_.push_back(chunk);
  }
}

void ChunkStream::release_before(const uint8_t* p) {
  std::lock_guard lock(mutex_);
  // The chunk that holds p is the reading thread's still, or one of these;
  // every chunk before it in kept_ came before it in the bytes.
  while (!kept_.empty() && !kept_.front()->contains(p)) {
    recycle(kept_.front());
    kept_.pop_front();
  }
}

size_t ChunkStream::chunk_bytes_held() const {
  std::lock_guard lock(mutex_);
  return bytes_held_;
}

}  // namespace flowsieve
