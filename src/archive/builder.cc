#include "archive/builder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "archive/format.h"
#include "flow/filter.h"
#include "flow/keyed_stream.h"
#include "flow/strategy.h"
#include "packet/packet.h"
#include "parser/capture.h"
#include "parser/pcap_format.h"
#include "util/os.h"
#include "util/output_files.h"
#include "util/write_buffer.h"
#include "util/writeback.h"

namespace flowsieve::archive {
namespace {

// Packets taken from the stream at a time.
constexpr size_t kBatchSize = 256;

// What every record of a flow updates, in one cache line. The offset list is
// kept already encoded (8-byte first position, then LEB128 differences), so
// a record costs one to three bytes rather than eight. Only its tail stays
// here, in place: once it reaches kOffsetListInMemory bytes it moves to the
// spill file (see OffsetSpill), so that the builder's memory grows with the
// number of flows, never with their packets.
struct alignas(64) FlowState {
  uint64_t last_position = 0;
  uint64_t total_bytes = 0;
  uint64_t end_ts = 0;
  uint32_t packet_count = 0;
  uint8_t offset_list_size = 0;
  uint8_t offset_list[35];

  Slice offset_list_bytes() const { return Slice(offset_list, offset_list_size); }
};
static_assert(sizeof(FlowState) == 64);

// Below this size a list always has room for one more varint.
constexpr size_t kOffsetListInMemory = sizeof(FlowState::offset_list) - kMaxVarint64Bytes + 1;

// Where offset lists go as they grow: an unnamed file beside the archive, of
// chunks [position of the same flow's previous chunk, or kNoChunk: u64 LE]
// [length: u32 LE][bytes]. At the end the file is mapped and each flow's
// chain is followed back to its first chunk. The file vanishes when closed.
class OffsetSpill {
 public:
  static constexpr uint64_t kNoChunk = UINT64_MAX;

  explicit OffsetSpill(std::string archive_temp_path) : archive_temp_path_(std::move(archive_temp_path)) {}
  OffsetSpill(const OffsetSpill&) = delete;
  OffsetSpill& operator=(const OffsetSpill&) = delete;
  ~OffsetSpill() {
    if (mapping_) ::munmap(mapping_, size_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Stores bytes as the chunk after prev; returns the new chunk's position.
  Result<uint64_t> write_chunk(uint64_t prev, Slice bytes) {
    if (fd_ < 0) {
      if (Status s = create(); !s) return std::unexpected(s.error());
    }
    uint8_t header[kChunkHeaderSize];
    store_le64(header, prev);
    store_le32(header + 8, uint32_t(bytes.size()));
    if (Status s = buffer_.append(fd_, Slice(header, sizeof header)); !s) return std::unexpected(s.error());
    if (Status s = buffer_.append(fd_, bytes); !s) return std::unexpected(s.error());
    uint64_t position = size_;
    size_ += sizeof header + bytes.size();
    return position;
  }

  // Makes the chunks readable; call once, after the last write_chunk.
  Status map() {
    if (fd_ < 0 || size_ == 0) return {};
    if (Status s = buffer_.flush(fd_); !s) return s;
    buffer_.release();
    void* mapping = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (mapping == MAP_FAILED) return os_error(ErrorKind::kRuntime, errno);
    mapping_ = mapping;
    return {};
  }

  // Most chains hold a few chunks spread over the whole file, and each step
  // back needs the chunk before it loaded: followed one flow at a time,
  // every step is a wait on memory. gather() follows the chains of up to
  // kGatherFlows flows side by side, so that their waits overlap; emit()
  // then hands out one flow's chunks. A chain that leaves the file (it
  // cannot, unless the file was changed behind the builder's back) ends
  // there.
  static constexpr size_t kGatherFlows = 16;

  // Follows the chains that end at lasts[0..count), count <= kGatherFlows.
  void gather(const uint64_t* lasts, size_t count) {
    const uint8_t* base = static_cast<const uint8_t*>(mapping_);
    uint64_t at[kGatherFlows];
    for (size_t j = 0; j < count; ++j) {
      chains_[j].clear();
      at[j] = lasts[j];
    }
    for (bool more = true; more;) {
      more = false;
      for (size_t j = 0; j < count; ++j) {
        if (at[j] == kNoChunk) continue;
        if (!base || at[j] >= size_ || size_ - at[j] < kChunkHeaderSize) {
          at[j] = kNoChunk;
          continue;
        }
        chains_[j].push_back(at[j]);
        uint64_t prev = load_le64(base + at[j]);
        at[j] = prev != kNoChunk && prev >= at[j] ? kNoChunk : prev;  // chunks only point back
        more = more || at[j] != kNoChunk;
      }
    }
  }

  // Calls append with the bytes of each chunk of the j-th flow of the last
  // gather(), first chunk first.
  template <class Append>
  Status emit(size_t j, Append append) {
    const uint8_t* base = static_cast<const uint8_t*>(mapping_);
    for (auto it = chains_[j].rbegin(); it != chains_[j].rend(); ++it) {
      uint64_t length = std::min<uint64_t>(load_le32(base + *it + 8), size_ - *it - kChunkHeaderSize);
      if (Status s = append(Slice(base + *it + kChunkHeaderSize, length)); !s) return s;
    }
    return {};
  }

 private:
  static constexpr size_t kChunkHeaderSize = 12;

  // Made when the first list outgrows memory: most archives need none.
  Status create() {
    std::string dir = archive_temp_path_.substr(0, archive_temp_path_.rfind('/') + 1);
    fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return {};
    // Without unnamed files here: a private named one, removed at once.
    std::string path = archive_temp_path_ + ".offsets";
    ::unlink(path.c_str());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(ErrorKind::kIO, "Failed to create temp archive file: " + path);
    ::unlink(path.c_str());
    return {};
  }

  std::string archive_temp_path_;
  int fd_ = -1;
  WriteBuffer buffer_{kBuilderBufferBytes};
  uint64_t size_ = 0;
  void* mapping_ = nullptr;
  std::vector<uint64_t> chains_[kGatherFlows];  // gather()'s, reused
};

// The archive file being written: a counted, buffered, strictly sequential
// output, written in whole blocks. Space is reserved ahead of it up to
// expected_size (reserve_space_ahead()), and its writeback may start early
// (EarlyWriteback). It writes to a file it neither opens nor closes.
class ArchiveFile {
 public:
  // REQUIRES: fd stays open until finish() or the destructor.
  ArchiveFile(int fd, uint64_t expected_size)
      : fd_(fd),
        expected_size_(expected_size),
        buffer_(kBuilderBufferBytes, WriteBuffer::kLargeFileBlock, 0),
        writeback_(expected_size) {}
  ~ArchiveFile() {
    if (fd_ >= 0) {
      buffer_.flush(fd_);  // whatever was gathered still reaches the file
      writeback_.stop();
      release_space_beyond_end(fd_, position_);
    }
  }

  uint64_t position() const { return position_; }

  Status append(Slice bytes) {
    grow(bytes.size());
    return buffer_.append(fd_, bytes);
  }
  // For bytes that stay valid until the file is closed (WriteBuffer::append_stable).
  Status append_stable(Slice bytes) {
    grow(bytes.size());
    return buffer_.append_stable(fd_, bytes);
  }
  Status flush() { return buffer_.flush(fd_); }
  // Writes out the rest; the file is left to its owner to close.
  Status finish() {
    Status flushed = flush();
    writeback_.stop();
    release_space_beyond_end(fd_, position_);
    fd_ = -1;
    return flushed;
  }

 private:
  void grow(uint64_t bytes) {
    reserve_space_ahead(fd_, position_, position_ + bytes, expected_size_);
    writeback_.advance(fd_, position_, position_ + bytes);
    position_ += bytes;
  }

  int fd_;
  const uint64_t expected_size_;
  WriteBuffer buffer_;
  EarlyWriteback writeback_;
  uint64_t position_ = 0;
};

Address16 address16(const IpAddress& a) { return a.mapped16(); }

// An index key held as one number: the big-endian value of its bytes, so
// that keys sort in their byte order without a call to memcmp per comparison.
using IndexKey = unsigned __int128;

IndexKey address_key(const Address16& a) {
  return IndexKey(load_be64(a.data())) << 64 | load_be64(a.data() + 8);
}

// Appends one group of an index section to out: the key in `width` bytes in
// the section's byte order, the id count, and the ids, id_of(items[0..count)).
template <class Item, class IdOf>
void append_group(std::string& out, IndexKey key, size_t width, bool little_endian_keys,
                  const Item* items, size_t count, IdOf id_of) {
  uint8_t head[kAddrKeyWidth + kGroupIdCountSize];
  for (size_t b = 0; b < width; ++b) {
    head[b] = uint8_t(key >> (8 * (little_endian_keys ? b : width - 1 - b)));
  }
  store_le32(head + width, uint32_t(count));
  out.append(reinterpret_cast<const char*>(head), width + kGroupIdCountSize);
  size_t at = out.size();
  out.resize(at + count * kIdSize);
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data() + at);
  for (size_t k = 0; k < count; ++k) store_le64(p + k * kIdSize, id_of(items[k]));
}

// Appends a group for every run of equal keys among items sorted by key and
// id.
template <class Item, class KeyOf, class IdOf>
void append_address_groups(std::string& out, const Item* items, size_t count, KeyOf key_of,
                           IdOf id_of) {
  for (size_t i = 0; i < count;) {
    IndexKey key = key_of(items[i]);
    size_t j = i + 1;
    while (j < count && key_of(items[j]) == key) ++j;
    append_group(out, key, kAddrKeyWidth, false, &items[i], j - i, id_of);
    i = j;
  }
}

void append_count(std::string& out, size_t pairs) {
  uint8_t count[kSectionCountSize];
  store_le32(count, uint32_t(pairs));
  out.append(reinterpret_cast<const char*>(count), sizeof count);
}

using AddressPair = std::pair<IndexKey, uint64_t>;  // an address's key, a flow id

// Sorts words by their high 32 bits, keeping the order of words whose high
// halves are equal: two stable counting passes of 16 bits each.
void sort_by_high_half(std::vector<uint64_t>& words) {
  std::vector<uint64_t> sorted(words.size());
  std::vector<size_t> starts(size_t(1) << 16);
  for (int shift : {32, 48}) {
    std::fill(starts.begin(), starts.end(), 0);
    for (uint64_t w : words) ++starts[(w >> shift) & 0xffff];
    size_t sum = 0;
    for (size_t& start : starts) sum += std::exchange(start, sum);
    for (uint64_t w : words) sorted[starts[(w >> shift) & 0xffff]++] = w;
    words.swap(sorted);
  }
}

// Appends the address section: a group per address, in key order, each of
// the ids of the flows with that address, ascending. Most addresses are IPv4
// (::ffff:a.b.c.d), whose keys differ only in their last 32 bits: each of
// those becomes a 64-bit word of address and id, which a stable sort by the
// address alone puts in order several times faster than a sort of 32-byte
// pairs. Their groups come between those of the other keys below
// ::ffff:0.0.0.0 and above ::ffff:255.255.255.255.
void append_address_section(std::string& out, const std::vector<FlowEntry>& flows) {
  constexpr IndexKey kV4First = IndexKey(0xffff) << 32;
  constexpr IndexKey kV4End = IndexKey(0x10000) << 32;
  const bool ids_fit_words = flows.size() <= UINT32_MAX;  // ids run from 1 to the count
  std::vector<uint64_t> v4;
  std::vector<AddressPair> others;
  // Room for the most either can take; pages never written cost nothing.
  v4.reserve(2 * flows.size());
  others.reserve(2 * flows.size());
  auto add = [&](const Address16& address, uint64_t id) {
    IndexKey key = address_key(address);
    if (ids_fit_words && key >= kV4First && key < kV4End) {
      v4.push_back(uint64_t(key) << 32 | id);
    } else {
      others.push_back({key, id});
    }
  };
  for (const FlowEntry& e : flows) {
    add(e.src_addr, e.id);
    if (e.dst_addr != e.src_addr) add(e.dst_addr, e.id);
  }
  sort_by_high_half(v4);
  std::sort(others.begin(), others.end());

  append_count(out, v4.size() + others.size());
  size_t below = size_t(std::lower_bound(others.begin(), others.end(), AddressPair(kV4First, 0)) -
                        others.begin());
  auto pair_key = [](const AddressPair& p) { return p.first; };
  auto pair_id = [](const AddressPair& p) { return p.second; };
  append_address_groups(out, others.data(), below, pair_key, pair_id);
  append_address_groups(
      out, v4.data(), v4.size(), [](uint64_t w) { return kV4First | (w >> 32); },
      [](uint64_t w) { return w & UINT32_MAX; });
  append_address_groups(out, others.data() + below, others.size() - below, pair_key, pair_id);
}

// Appends a section whose keys are small numbers (ports, protocols): the
// ids are placed by counting rather than sorted, and since the flows come
// in id order each key's ids come out ascending. keys_of(e) gives a flow's
// one or two keys.
template <class KeysOf>
void append_counted_section(std::string& out, const std::vector<FlowEntry>& flows,
                            size_t key_count, size_t width, bool little_endian_keys,
                            KeysOf keys_of) {
  std::vector<uint32_t> start(key_count + 1, 0);
  auto for_each_pair = [&](auto&& visit) {
    for (const FlowEntry& e : flows) {
      auto [first, second] = keys_of(e);
      visit(first, e.id);
      if (second != first) visit(second, e.id);
    }
  };
  for_each_pair([&](uint32_t key, uint64_t) { ++start[key + 1]; });
  for (size_t k = 0; k < key_count; ++k) start[k + 1] += start[k];
  std::vector<uint64_t> ids(start[key_count]);
  std::vector<uint32_t> next(start.begin(), start.end() - 1);
  for_each_pair([&](uint32_t key, uint64_t id) { ids[next[key]++] = id; });
  append_count(out, ids.size());
  for (size_t k = 0; k < key_count; ++k) {
    if (start[k + 1] > start[k]) {
      append_group(out, k, width, little_endian_keys, &ids[start[k]], start[k + 1] - start[k],
                   [](uint64_t id) { return id; });
    }
  }
}

std::string encode_index(const std::vector<FlowEntry>& flows) {
  // Built in one string with room for the largest index these flows can
  // have (every key in a group of its own); pages never written cost nothing.
  std::string out(kIndexHeaderSize, '\0');
  out.reserve(kIndexHeaderSize + 3 * kSectionCountSize +
              flows.size() * (2 * (kAddrKeyWidth + kGroupIdCountSize + kIdSize) +
                              2 * (kPortKeyWidth + kGroupIdCountSize + kIdSize) +
                              (kProtoKeyWidth + kGroupIdCountSize + kIdSize)));
  // Addresses are stored in network order; ports sort by value and are
  // stored little-endian.
  append_address_section(out, flows);
  size_t addr_end = out.size();
  using KeyPair = std::pair<uint32_t, uint32_t>;
  append_counted_section(out, flows, 65536, kPortKeyWidth, true,
                         [](const FlowEntry& e) { return KeyPair(e.src_port, e.dst_port); });
  size_t port_end = out.size();
  append_counted_section(out, flows, 256, kProtoKeyWidth, false,
                         [](const FlowEntry& e) { return KeyPair(e.proto, e.proto); });

  IndexHeader header;
  header.addr_section_offset = 0;
  header.addr_section_length = uint32_t(addr_end - kIndexHeaderSize);
  header.port_section_offset = addr_end - kIndexHeaderSize;
  header.port_section_length = uint32_t(port_end - addr_end);
  header.proto_section_offset = port_end - kIndexHeaderSize;
  header.proto_section_length = uint32_t(out.size() - port_end);
  encode_index_header(header, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// What the archive keeps of every flow while the capture is read: the table
// entry fixed by its first packet, and what each of its records updates. It
// is kept on the stream's grouping thread (KeyedStream::observe_batches),
// which counts the file positions that the writing thread will give the
// records, so that the writing thread, which bounds the build, only writes.
class FlowBook {
 public:
  explicit FlowBook(const std::string& temp_path) : spill_(temp_path) {}

  uint64_t flow_count() const { return entries_.size(); }
  // Where the next record will lie: the end of the data area so far.
  uint64_t position() const { return position_; }

  // Notes each packet of a batch once per key, in order, each record at the
  // position it takes in the file. The flows are the stream's groups (flow id
  // = group + 1). The work goes in two passes so that the cache misses of a
  // batch overlap: every flow's state is touched first (a flow seen for the
  // first time is made here), and only then are the records counted.
  Status add_batch(const KeyedStream& stream, const KeyedPacket* batch, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      for (uint8_t k = 0; k < batch[i].group_count; ++k) {
        if (batch[i].is_new_group(k)) add_flow(batch[i], stream.group_first_ip(batch[i].groups[k]));
        __builtin_prefetch(&states_[batch[i].groups[k]]);
        // Needed only when the record fills the list, but then it misses.
        __builtin_prefetch(&last_chunk_[batch[i].groups[k]]);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      const PacketView& packet = batch[i].packet;
      for (uint8_t k = 0; k < batch[i].group_count; ++k) {
        if (Status s = note_record(batch[i].groups[k], packet, position_); !s) return s;
        position_ += kRecordHeaderSize + packet.data.size();
      }
    }
    return {};
  }

  // Appends the offset lists to file, in id order, and completes each flow's
  // table entry. Call once, after the last add_batch.
  Status write_offset_lists(ArchiveFile& file) {
    if (Status s = spill_.map(); !s) return s;
    // The flows are kept in id order: for each, the spilled chunks, then
    // what stayed in memory.
    auto append = [&file](Slice bytes) { return file.append(bytes); };
    for (size_t i = 0; i < entries_.size(); ++i) {
      size_t j = i % OffsetSpill::kGatherFlows;
      if (j == 0) {
        spill_.gather(&last_chunk_[i], std::min(entries_.size() - i, OffsetSpill::kGatherFlows));
      }
      FlowState& state = states_[i];
      FlowEntry& e = entries_[i];
      e.offset_list_pos = file.position();
      if (Status s = spill_.emit(j, append); !s) return s;
      if (Status s = file.append(state.offset_list_bytes()); !s) return s;
      e.offset_list_len = uint32_t(file.position() - e.offset_list_pos);
      e.packet_count = state.packet_count;
      e.total_bytes = state.total_bytes;
      e.end_ts = state.end_ts;
    }
    return {};
  }

  // Per flow, index = id - 1. The fields fixed by a flow's first packet are
  // set as it is made; the rest by write_offset_lists().
  const std::vector<FlowEntry>& entries() const { return entries_; }

 private:
  static uint64_t micros(const PacketView& p) { return uint64_t(p.ts_sec) * 1000000 + p.ts_usec; }

  // The next flow, made from its first packet and that packet's IP layer.
  void add_flow(const KeyedPacket& keyed, const std::optional<IpLayer>& ip) {
    FlowEntry& e = entries_.emplace_back();
    states_.emplace_back();
    last_chunk_.push_back(OffsetSpill::kNoChunk);
    e.id = entries_.size();
    if (ip) {
      e.proto = ip->proto;
      e.src_addr = address16(ip->src_addr);
      e.dst_addr = address16(ip->dst_addr);
      e.src_port = ip->src_port;
      e.dst_port = ip->dst_port;
    }
    e.start_ts = micros(keyed.packet);
  }

  Status note_record(uint32_t flow, const PacketView& packet, uint64_t position) {
    FlowState& f = states_[flow];
    uint8_t* end = f.offset_list + f.offset_list_size;
    if (f.packet_count == 0) {
      store_le64(end, position);
      end += 8;
    } else {
      end = encode_varint(end, position - f.last_position);
    }
    f.offset_list_size = uint8_t(end - f.offset_list);
    f.last_position = position;
    f.packet_count += 1;
    f.total_bytes += packet.orig_len;
    f.end_ts = micros(packet);
    if (f.offset_list_size < kOffsetListInMemory) return {};
    Result<uint64_t> chunk = spill_.write_chunk(last_chunk_[flow], f.offset_list_bytes());
    if (!chunk) return std::unexpected(chunk.error());
    last_chunk_[flow] = *chunk;
    f.offset_list_size = 0;
    return {};
  }

  uint64_t position_ = kHeaderSize;
  std::vector<FlowEntry> entries_;
  // Per flow: what every record updates, and where its last spilled chunk
  // lies (OffsetSpill::kNoChunk: none).
  std::vector<FlowState> states_;
  std::vector<uint64_t> last_chunk_;
  OffsetSpill spill_;
};

class Builder {
 public:
  // input: the reader's; records_in_input: its records_in_output_form().
  Builder(OutputFile output, Slice input, bool records_in_input)
      : output_(std::move(output)),
        input_(input),
        records_in_input_(records_in_input),
        // The records take about the input's size; the index comes on top.
        file_(output_.fd(), input.size()),
        book_(output_.temp_path()) {}

  Status write_header(uint32_t link_type) {
    uint8_t header[kHeaderSize] = {};
    std::memcpy(header, kHeaderMagic, sizeof kHeaderMagic);
    store_le32(header + kHeaderVersionOffset, kFormatVersion);
    store_le32(header + kHeaderLinkTypeOffset, link_type);
    return file_.append(Slice(header, sizeof header));
  }

  uint64_t position() const { return file_.position(); }
  uint64_t records() const { return records_; }
  // The flows' bookkeeping: the stream's grouping thread's until the stream
  // is finished.
  FlowBook& book() { return book_; }

  // Writes each packet of a batch once per key, in order.
  Status add_batch(const KeyedPacket* batch, size_t n) {
    for (size_t i = 0; i < n;) {
      const KeyedPacket& p = batch[i];
      if (records_in_input_ && p.group_count == 1) {
        // Records that follow each other in the input go out as one piece.
        Slice run;
        size_t end = input_run(batch, i, n, /*one_group=*/false, &run);
        if (Status s = file_.append_stable(run); !s) return s;
        records_ += end - i;
        i = end;
        continue;
      }
      uint8_t header[kRecordHeaderSize];
      if (!records_in_input_) {
        // The reading thread brought the bytes into its own core's cache,
        // not into this one's.
        read_ahead_.advance(input_, uint64_t(p.packet.data.data() - input_.data()));
        encode_pcap_record_header(header, p.packet.ts_sec, p.packet.ts_usec,
                                  uint32_t(p.packet.data.size()), p.packet.orig_len);
      }
      for (uint8_t k = 0; k < p.group_count; ++k) {
        if (records_in_input_) {
          if (Status s = file_.append_stable(p.packet.input_record()); !s) return s;
        } else {
          if (Status s = file_.append(Slice(header, sizeof header)); !s) return s;
          if (Status s = file_.append(p.packet.data); !s) return s;
        }
        ++records_;
      }
      ++i;
    }
    return {};
  }

  // Call once the stream is finished: the book is then this thread's.
  Status finish() {
    uint64_t data_end = file_.position();
    if (data_end != book_.position()) {
      // The records' positions were counted apart from their writing; an
      // archive whose lists point elsewhere must not come out.
      return fail(ErrorKind::kRuntime, "Archive records and their offsets disagree");
    }
    const std::vector<FlowEntry>& entries = book_.entries();
    // The index needs only the fields that each flow's first packet fixed
    // (id, protocol, addresses, ports), which nothing below writes; so it is
    // encoded on a second thread while the offset lists and the flow table
    // are written. The thread is joined on every way out of this function.
    std::string index;
    std::exception_ptr index_failure;
    auto encode = [&] {
      try {
        index = encode_index(entries);
      } catch (...) {
        index_failure = std::current_exception();
      }
    };
    std::jthread indexer;
    try {
      indexer = std::jthread(encode);
    } catch (const std::system_error&) {
      encode();
    }

    if (Status s = book_.write_offset_lists(file_); !s) return s;
    uint64_t table_start = file_.position();
    for (const FlowEntry& e : entries) {
      uint8_t entry[kFlowEntrySize];
      encode_flow_entry(e, entry);
      if (Status s = file_.append(Slice(entry, sizeof entry)); !s) return s;
    }
    if (Status s = file_.flush(); !s) return s;

    uint64_t index_start = file_.position();
    if (indexer.joinable()) indexer.join();
    if (index_failure) std::rethrow_exception(index_failure);
    if (Status s = file_.append(Slice(index)); !s) return s;
    if (Status s = file_.flush(); !s) return s;

    Footer footer;
    footer.data_length = data_end - kHeaderSize;
    footer.offset_lists_offset = data_end;
    footer.offset_lists_length = table_start - data_end;
    footer.flow_table_offset = table_start;
    footer.flow_table_length = kFlowEntrySize * entries.size();
    footer.flow_count = entries.size();
    footer.index_offset = index_start;
    footer.index_length = index.size();
    uint8_t encoded[kFooterSize];
    encode_footer(footer, encoded);
    if (!file_.append(Slice(encoded, sizeof encoded)) || !file_.flush()) {
      return fail(ErrorKind::kRuntime, "Failed to write footer");
    }
    if (Status s = file_.finish(); !s) return s;
    if (Status s = output_.close(); !s) return s;
    if (output_.rename_into_place() != 0) {
      return fail(ErrorKind::kRuntime,
                  "Failed to rename " + output_.temp_path() + " -> " + output_.path());
    }
    return {};
  }

 private:
  OutputFile output_;  // outlives file_, which writes to it
  const Slice input_;
  const bool records_in_input_;  // records are written from the input as they lie
  ReadAhead read_ahead_;  // of the records that are copied
  uint64_t records_ = 0;
  ArchiveFile file_;
  FlowBook book_;
};

}  // namespace

Status build_archive(const BuildOptions& options) {
  Result<SplitStrategy> strategy = parse_strategy(options.strategy);
  if (!strategy) return std::unexpected(strategy.error());
  Result<std::unique_ptr<CaptureReader>> opened = open_capture(options.input_path);
  if (!opened) return std::unexpected(opened.error());
  CaptureReader& reader = **opened;
  uint32_t link_type = reader.link_type();
  PacketFilter filter(options.ip_filters, options.port_filters);

  OutputOptions output_options;
  if (const std::optional<FileId>& id = reader.input()->file_id()) output_options.inputs.push_back(*id);
  output_options.sync = options.sync;
  Result<OutputFile> output = OutputFile::create(
      options.output_path, output_options, options.private_temp_file,
      [](const std::string& temp_path, int) { return "Failed to create temp archive file: " + temp_path; });
  if (!output) return std::unexpected(output.error());
  Builder builder(std::move(*output), reader.input()->bytes(), reader.records_in_output_form());
  if (Status s = builder.write_header(link_type); !s) return s;

  RunCounters unobserved;
  RunCounters& counters = options.counters ? *options.counters : unobserved;
  KeyedStream stream(reader, filter, *strategy, counters);
  stream.keep_first_ips();  // the flow table's addresses
  FlowBook& book = builder.book();
  // Runs on the stream's grouping thread, which reports running out of
  // memory as such.
  stream.observe_batches([&](const KeyedPacket* batch, size_t n) -> Status {
    Status noted = book.add_batch(stream, batch, n);
    RunCounters::publish(counters.groups, book.flow_count());
    return noted;
  });
  if (Status s = stream.start(); !s) return s;
  Status stored;
  const KeyedPacket* batch;
  while (size_t n = stream.peek_batch(&batch, kBatchSize)) {
    stored = builder.add_batch(batch, n);
    const uint8_t* consumed = batch[0].packet.data.data();
    stream.release_batch(n);
    if (!stored) break;
    stream.consumed_input_before(consumed);
    RunCounters::publish(counters.records_written, builder.records());
    RunCounters::publish(counters.output_bytes, builder.position());
  }
  // The stream's threads are stopped and joined before anything is decided.
  Status read = stream.finish();
  if (reader.input()->shrunk()) return std::unexpected(input_truncated());
  if (!stored) return stored;
  if (!read) return read;  // a capture cut short gives no archive
  Status finished = builder.finish();
  RunCounters::publish(counters.output_bytes, builder.position());
  return finished;
}

}  // namespace flowsieve::archive
