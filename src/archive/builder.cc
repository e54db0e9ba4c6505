#include "archive/builder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "archive/format.h"
#include "flow/filter.h"
#include "flow/key_map.h"
#include "flow/keyed_stream.h"
#include "flow/strategy.h"
#include "parser/capture.h"
#include "parser/pcap_format.h"
#include "util/os.h"
#include "util/write_buffer.h"

namespace flowsieve::archive {
namespace {

// Packets taken from the stream at a time.
constexpr size_t kBatchSize = 256;

// What is known of one flow while the capture is read. Its offset list is
// kept already encoded (8-byte first position, then LEB128 differences), so
// a record costs one to three bytes of memory rather than eight.
struct FlowAccumulator {
  FlowEntry entry;  // id, endpoints, counters and times; list fields at the end
  std::string offset_list;
  uint64_t last_position = 0;
};

// The archive file being written: a counted, buffered, strictly sequential
// output.
class ArchiveFile {
 public:
  ArchiveFile(int fd) : fd_(fd), buffer_(kBuilderBufferBytes) {}
  ~ArchiveFile() {
    if (fd_ >= 0) {
      buffer_.flush(fd_);  // whatever was gathered still reaches the file
      ::close(fd_);
    }
  }

  uint64_t position() const { return position_; }

  Status append(Slice bytes) {
    position_ += bytes.size();
    return buffer_.append(fd_, bytes);
  }
  Status flush() { return buffer_.flush(fd_); }
  Status close() {
    Status flushed = flush();
    int err = close_fd(fd_);
    fd_ = -1;
    if (!flushed) return flushed;
    if (err) return os_error(ErrorKind::kRuntime, err);
    return {};
  }

 private:
  int fd_;
  WriteBuffer buffer_;
  uint64_t position_ = 0;
};

Address16 address16(const IpAddress& a) { return a.mapped16(); }

// (key, flow id) pairs of one index section, sorted and without repeats.
template <size_t W>
std::string encode_section(std::vector<std::pair<std::array<uint8_t, W>, uint64_t>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::string out;
  append_le32(&out, uint32_t(pairs.size()));
  for (size_t i = 0; i < pairs.size();) {
    size_t j = i;
    while (j < pairs.size() && pairs[j].first == pairs[i].first) ++j;
    out.append(reinterpret_cast<const char*>(pairs[i].first.data()), W);
    append_le32(&out, uint32_t(j - i));
    for (size_t k = i; k < j; ++k) append_le64(&out, pairs[k].second);
    i = j;
  }
  return out;
}

std::string encode_index(const std::vector<FlowAccumulator>& flows) {
  std::vector<std::pair<Address16, uint64_t>> addresses;
  std::vector<std::pair<std::array<uint8_t, 2>, uint64_t>> ports;
  std::vector<std::pair<std::array<uint8_t, 1>, uint64_t>> protos;
  addresses.reserve(2 * flows.size());
  ports.reserve(2 * flows.size());
  protos.reserve(flows.size());
  // Port keys sort by value: store them big-endian here, little-endian on disk.
  auto port_key = [](uint16_t p) { return std::array<uint8_t, 2>{uint8_t(p >> 8), uint8_t(p)}; };
  for (const FlowAccumulator& f : flows) {
    const FlowEntry& e = f.entry;
    addresses.push_back({e.src_addr, e.id});
    addresses.push_back({e.dst_addr, e.id});
    ports.push_back({port_key(e.src_port), e.id});
    ports.push_back({port_key(e.dst_port), e.id});
    protos.push_back({{e.proto}, e.id});
  }
  std::string addr_section = encode_section(std::move(addresses));
  std::string port_section = encode_section(std::move(ports));
  std::string proto_section = encode_section(std::move(protos));
  // Turn the big-endian port keys of the port section into the disk order.
  for (size_t pos = kSectionCountSize; pos < port_section.size();) {
    std::swap(port_section[pos], port_section[pos + 1]);
    uint32_t ids = load_le32(reinterpret_cast<const uint8_t*>(port_section.data()) + pos + 2);
    pos += kPortKeyWidth + kGroupIdCountSize + size_t(ids) * kIdSize;
  }

  IndexHeader header;
  header.addr_section_offset = 0;
  header.addr_section_length = uint32_t(addr_section.size());
  header.port_section_offset = addr_section.size();
  header.port_section_length = uint32_t(port_section.size());
  header.proto_section_offset = addr_section.size() + port_section.size();
  header.proto_section_length = uint32_t(proto_section.size());
  std::string out(kIndexHeaderSize, '\0');
  encode_index_header(header, reinterpret_cast<uint8_t*>(out.data()));
  out += addr_section;
  out += port_section;
  out += proto_section;
  return out;
}

class Builder {
 public:
  Builder(const BuildOptions& options, int fd, std::string temp_path)
      : options_(options), file_(fd), temp_path_(std::move(temp_path)) {}

  Status write_header(uint32_t link_type) {
    uint8_t header[kHeaderSize] = {};
    std::memcpy(header, kHeaderMagic, sizeof kHeaderMagic);
    store_le32(header + kHeaderVersionOffset, kFormatVersion);
    store_le32(header + kHeaderLinkTypeOffset, link_type);
    return file_.append(Slice(header, sizeof header));
  }

  uint64_t flow_count() const { return flows_.size(); }
  uint64_t position() const { return file_.position(); }

  // Stores the packet once per key.
  Status add_packet(const KeyedPacket& keyed) {
    const PacketView& packet = keyed.packet;
    for (const HashedKey& key : keyed.keys) {
      ++records_;
      uint64_t position = file_.position();
      uint8_t record[kRecordHeaderSize];
      encode_pcap_record_header(record, packet.ts_sec, packet.ts_usec,
                                uint32_t(packet.data.size()), packet.orig_len);
      if (Status s = file_.append(Slice(record, sizeof record)); !s) return s;
      if (Status s = file_.append(packet.data); !s) return s;
      note_record(key, keyed, position);
    }
    return {};
  }

  uint64_t records() const { return records_; }

  // Starts loading the map slots add_packet will look at.
  void prefetch(const KeyedPacket& keyed) const {
    for (const HashedKey& key : keyed.keys) ids_.prefetch(key);
  }

  Status finish() {
    uint64_t data_end = file_.position();
    // Offset lists, in id order (flows_ is already in id order).
    for (FlowAccumulator& f : flows_) {
      f.entry.offset_list_pos = file_.position();
      f.entry.offset_list_len = uint32_t(f.offset_list.size());
      if (Status s = file_.append(Slice(f.offset_list)); !s) return s;
      std::string().swap(f.offset_list);
    }
    uint64_t table_start = file_.position();
    for (const FlowAccumulator& f : flows_) {
      uint8_t entry[kFlowEntrySize];
      encode_flow_entry(f.entry, entry);
      if (Status s = file_.append(Slice(entry, sizeof entry)); !s) return s;
    }
    if (Status s = file_.flush(); !s) return s;

    uint64_t index_start = file_.position();
    std::string index = encode_index(flows_);
    if (Status s = file_.append(Slice(index)); !s) return s;
    if (Status s = file_.flush(); !s) return s;

    Footer footer;
    footer.data_length = data_end - kHeaderSize;
    footer.offset_lists_offset = data_end;
    footer.offset_lists_length = table_start - data_end;
    footer.flow_table_offset = table_start;
    footer.flow_table_length = kFlowEntrySize * flows_.size();
    footer.flow_count = flows_.size();
    footer.index_offset = index_start;
    footer.index_length = index.size();
    uint8_t encoded[kFooterSize];
    encode_footer(footer, encoded);
    if (!file_.append(Slice(encoded, sizeof encoded)) || !file_.flush()) {
      return fail(ErrorKind::kRuntime, "Failed to write footer");
    }
    if (Status s = file_.close(); !s) return s;
    if (::rename(temp_path_.c_str(), options_.output_path.c_str()) != 0) {
      return fail(ErrorKind::kRuntime,
                  "Failed to rename " + temp_path_ + " -> " + options_.output_path);
    }
    return {};
  }

 private:
  void note_record(const HashedKey& key, const KeyedPacket& keyed, uint64_t position) {
    const PacketView& packet = keyed.packet;
    uint64_t ts = uint64_t(packet.ts_sec) * 1000000 + packet.ts_usec;
    bool is_new;
    uint32_t index = ids_.find_or_insert(key, uint32_t(flows_.size()), &is_new);
    if (is_new) {
      FlowAccumulator& f = flows_.emplace_back();
      f.entry.id = flows_.size();
      if (const std::optional<IpLayer>& ip = keyed.ip) {
        f.entry.proto = ip->proto;
        f.entry.src_addr = address16(ip->src_addr);
        f.entry.dst_addr = address16(ip->dst_addr);
        f.entry.src_port = ip->src_port;
        f.entry.dst_port = ip->dst_port;
      }
      f.entry.start_ts = ts;
      append_le64(&f.offset_list, position);
    } else {
      FlowAccumulator& f = flows_[index];
      append_varint(&f.offset_list, position - f.last_position);
    }
    FlowAccumulator& f = flows_[index];
    f.last_position = position;
    f.entry.packet_count += 1;
    f.entry.total_bytes += packet.orig_len;
    f.entry.end_ts = ts;
  }

  const BuildOptions& options_;
  uint64_t records_ = 0;
  ArchiveFile file_;
  std::string temp_path_;
  FlowKeyMap ids_;
  std::vector<FlowAccumulator> flows_;  // index = id - 1
};

// Creates the temporary file. A private one is made afresh for this user
// only: whatever was at its path is removed, and a link planted there in the
// meantime is neither followed nor reused.
Result<int> create_temp_file(const std::string& path, bool private_file) {
  int fd = -1;
  if (has_nul(path)) {
    // no such file can be created
  } else if (private_file) {
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) return fail(ErrorKind::kIO, "Failed to create temp archive file: " + path);
  return fd;
}

}  // namespace

Status build_archive(const BuildOptions& options) {
  Result<SplitStrategy> strategy = parse_strategy(options.strategy);
  if (!strategy) return std::unexpected(strategy.error());
  Result<std::unique_ptr<CaptureReader>> opened = open_capture(options.input_path);
  if (!opened) return std::unexpected(opened.error());
  CaptureReader& reader = **opened;
  uint32_t link_type = reader.link_type();
  PacketFilter filter(options.ip_filters, options.port_filters);

  std::string temp_path = options.output_path + ".tmp";
  Result<int> fd = create_temp_file(temp_path, options.private_temp_file);
  if (!fd) return std::unexpected(fd.error());
  Builder builder(options, *fd, temp_path);
  if (Status s = builder.write_header(link_type); !s) return s;

  RunCounters unobserved;
  RunCounters& counters = options.counters ? *options.counters : unobserved;
  KeyedStream stream(reader, filter, *strategy, counters);
  if (Status s = stream.start(); !s) return s;
  Status stored;
  {
    std::unique_ptr<KeyedPacket[]> batch(new KeyedPacket[kBatchSize]);
    while (size_t n = stream.next_batch(batch.get(), kBatchSize)) {
      for (size_t i = 0; i < n; ++i) builder.prefetch(batch[i]);
      for (size_t i = 0; i < n && stored; ++i) stored = builder.add_packet(batch[i]);
      if (!stored) break;
      RunCounters::publish(counters.records_written, builder.records());
      RunCounters::publish(counters.groups, builder.flow_count());
      RunCounters::publish(counters.output_bytes, builder.position());
    }
  }
  // The reading thread is stopped and joined before anything is decided.
  Status read = stream.finish();
  if (reader.input()->shrunk()) return std::unexpected(input_truncated());
  if (!stored) return stored;
  if (!read) return read;  // a capture cut short gives no archive
  Status finished = builder.finish();
  RunCounters::publish(counters.output_bytes, builder.position());
  return finished;
}

}  // namespace flowsieve::archive
