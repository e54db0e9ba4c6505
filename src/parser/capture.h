// Capture input: the shared input buffer, the packets readers produce and the
// reader interface with its format detection.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "packet/packet.h"
#include "util/error.h"
#include "util/mapping_guard.h"
#include "util/os.h"
#include "util/slice.h"

namespace flowsieve {

// The whole input as one immutable byte sequence: a read-only mapping of the
// file, or everything read from standard input. Shared by the reader and by
// whoever holds packets (packet data are views into it).
class InputBuffer {
 public:
  // Maps the file at path, or reads standard input to its end when path is
  // "-". Failures are IO errors with the operating system's text.
  static Result<std::shared_ptr<const InputBuffer>> read(const std::string& path);
  // A buffer over bytes already in memory, read from the file file_id if any.
  static std::shared_ptr<const InputBuffer> from_bytes(std::string bytes,
                                                       std::optional<FileId> file_id = std::nullopt);

  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer();

  Slice bytes() const { return Slice(data_, size_); }

  // Whether the bytes are a mapping of a file (not read into memory).
  bool mapped() const { return mapping_ != nullptr; }

  // The file the bytes came from, when they came from a regular file (read
  // from a path, or from standard input redirected from one): no output of
  // the run may replace it.
  const std::optional<FileId>& file_id() const { return file_id_; }

  // Whether a page of the mapped file went missing while it was read (the
  // file shrank): such pages read as zeros. Cheap enough for every packet.
  bool damaged() const { return guard_ && guard_->damaged(); }

  // damaged(), or the file is now shorter than its mapping. Writes straight
  // from a missing page fail (EFAULT) without marking the mapping damaged,
  // so the end of an operation and its error paths ask this.
  bool shrunk() const;

  // Takes the mapped pages before offset out of this process's page tables.
  // Their bytes stay readable: touching them again maps them anew from the
  // file. Unmapping a large mapping in one go costs a noticeable time at the
  // end of a run; letting go of the pages behind the reading position
  // spreads that work over the run. Not to be called from two threads at
  // once; without a mapping it does nothing.
  void unmap_before(uint64_t offset) const;

  // Puts the mapped pages of [begin, end) into this process's page tables
  // (reading them from the file first if they are not cached), so that
  // touching them costs no fault. Returns false when that cannot be done:
  // no mapping, a kernel without the means, or pages past the file's end.
  bool map_pages(uint64_t begin, uint64_t end) const;

  // Asks the kernel to start reading the pages of [begin, end) of a mapped
  // file that are not cached, and returns without waiting for them. Pages
  // already cached cost a lookup each. Without a mapping it does nothing.
  void fetch(uint64_t begin, uint64_t end) const;

 private:
  InputBuffer() = default;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  void* mapping_ = nullptr;  // munmap'ed on destruction when set
  int fd_ = -1;              // the mapped file, kept open to see it shrink
  std::optional<FileId> file_id_;
  mutable uint64_t unmapped_ = 0;  // pages before it were let go (unmap_before)
  std::unique_ptr<MappingGuard> guard_;
  std::string owned_;  // standard input or in-memory bytes
};

// Keeps a mapped input's pages in the page tables a window ahead of where
// the reading thread is, and lets go of them well behind what the consumer is
// done with, on a thread of its own. Faulting the pages in one by one would
// cost the reading thread (which bounds a run) about a tenth of its time;
// mapping them in large steps costs less, and costs it elsewhere. Further
// ahead still, it has the kernel start reading whatever part of the file is
// not cached, so that the disk works while the reading thread is elsewhere:
// mapping a page that is not cached waits for the disk, and a wait of a few
// tens of milliseconds stalls the whole run. Without a mapping, or when its
// thread cannot start, the pages are let go of inline.
class InputPager {
 public:
  // The pages mapped ahead of the reading position, the file read ahead of
  // it, and the steps both are done and let go of in.
  static constexpr uint64_t kMappedAhead = 32 << 20;
  static constexpr uint64_t kFetchedAhead = 128 << 20;
  static constexpr uint64_t kStep = 8 << 20;
  // Input kept mapped behind what the consumer is done with: a group's
  // buffer may still hold its last records there as they lie in the input
  // (WriteBuffer::append_stable). Touching a page let go of costs a fault,
  // never a wrong byte, so this only has to cover the usual case.
  static constexpr uint64_t kKeptBehind = 64 << 20;

  // input must outlive the pager.
  explicit InputPager(const InputBuffer& input);
  InputPager(const InputPager&) = delete;
  InputPager& operator=(const InputPager&) = delete;
  ~InputPager();

  // Starts the thread (best effort: see above). Call once, before read_to.
  void start();

  // The reading thread has read the input up to offset. Cheap enough for
  // every batch: it wakes the pager once per step.
  void read_to(uint64_t offset);

  // The consumer is done with the input before offset. Any thread.
  void consumed_before(uint64_t offset) { consumed_before_.store(offset, std::memory_order_release); }

 private:
  void run();
  // Lets go of the pages behind what was consumed, in steps.
  void unmap_consumed();

  const InputBuffer& input_;
  uint64_t next_wake_ = 0;  // the reading thread's: the read_to offset that wakes the pager
  std::atomic<uint64_t> read_to_{0};
  std::atomic<uint64_t> consumed_before_{0};
  uint64_t unmapped_before_ = 0;  // owned by whichever thread lets go of pages
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  bool stop_ = false;
  HelperThread thread_;
};

// The failure of reading a capture file that shrank while it was read.
Error input_truncated();

// One captured packet. data is a view into the InputBuffer it was read from,
// valid while that buffer lives.
struct RawPacket {
  uint32_t ts_sec = 0;
  uint32_t ts_usec = 0;
  uint32_t orig_len = 0;
  uint32_t link_type = 0;  // what data was dissected as (pcapng: per interface)
  Slice data;
  PacketInfo info;
};

class CaptureReader {
 public:
  virtual ~CaptureReader() = default;
  // The link type of the capture as a whole.
  virtual uint32_t link_type() const = 0;
  // Reads the next packet into *packet and returns true; returns false at the
  // end of the packets; or fails with a capture error. Not called again after
  // the end or an error.
  virtual Result<bool> next_packet(RawPacket* packet) = 0;
  // How many bytes of the input have been read so far, for progress.
  virtual uint64_t position() const = 0;
  // The input the packets' bytes are views into; holding it keeps them valid.
  virtual const std::shared_ptr<const InputBuffer>& input() const = 0;
  // Whether every packet's data directly follows, in the input, its record
  // header exactly as the pcap output encodes it (little-endian, microsecond
  // timestamps): output records can then be written from the input as they
  // lie, without copying.
  virtual bool records_in_output_form() const { return false; }

  // Packets are dissected unless this is turned off: a consumer that needs
  // nothing of a packet but its record then spares the work, and every
  // packet comes with an empty info.
  void set_dissection(bool on) { dissection_ = on; }

 protected:
  // Builds a packet from its parts, dissecting data with link_type.
  void make_packet(RawPacket* packet, uint32_t ts_sec, uint32_t ts_usec, uint32_t orig_len,
                   Slice data, uint32_t link_type) const {
    packet->ts_sec = ts_sec;
    packet->ts_usec = ts_usec;
    packet->orig_len = orig_len;
    packet->link_type = link_type;
    packet->data = data;
    if (dissection_) {
      dissect(data, link_type, &packet->info);
    } else {
      packet->info = PacketInfo{};
    }
  }

 private:
  bool dissection_ = true;
};

// Recognises the format by the first four bytes and opens the matching reader.
Result<std::unique_ptr<CaptureReader>> open_reader(std::shared_ptr<const InputBuffer> input);

// InputBuffer::read and open_reader in one: the reader of the capture at path.
Result<std::unique_ptr<CaptureReader>> open_capture(const std::string& path);

// Capture errors, as the user sees them.
Error invalid_pcap(std::string detail);
Error invalid_pcapng(std::string detail);
Error unsupported_format();

// Keeps the cache lines of the input a fixed distance ahead of the reading
// position on their way in. Each record's place is known only from the one
// before it, so without this every record header is a wait on memory. The
// lines come into the reading core's cache: a writer that copies the same
// bytes on another thread keeps a ReadAhead of its own.
class ReadAhead {
 public:
  // Every line up to kDistance bytes past pos of input is requested; lines
  // that pos has passed without them being asked for are left alone.
  void advance(Slice input, uint64_t pos) {
    uint64_t end = std::min<uint64_t>(pos + kDistance, input.size());
    next_ = std::max(next_, pos & ~(kLine - 1));
    for (; next_ < end; next_ += kLine) __builtin_prefetch(input.data() + next_);
  }

 private:
  static constexpr uint64_t kDistance = 1024;
  static constexpr uint64_t kLine = 64;
  uint64_t next_ = 0;
};

}  // namespace flowsieve
