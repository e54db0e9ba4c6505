#include "parser/merged_reader.h"

#include "util/os.h"

#include <dirent.h>
#include <sys/stat.h>

#include <errno.h>

#include <algorithm>
#include <cassert>

namespace flowsieve {

MergedReader::MergedReader(std::vector<Input> inputs, Order order)
    : inputs_(std::move(inputs)),
      slots_(inputs_.size()),
      order_(order),
      kept_(inputs_.size()),
      end_number_(inputs_.size()) {
  assert(!inputs_.empty() && inputs_[0].opened);
  link_type_ = inputs_[0].opened->link_type();
  first_input_ = inputs_[0].opened->input();
  if (inputs_.size() == 1) whole_input_ = inputs_[0].opened->whole_input();
  for (Input& in : inputs_) {
    if (in.opened_first) in.first_time = time_of(*in.opened_first);
  }
  for (const Input& in : inputs_) {
    records_in_output_form_ = records_in_output_form_ && in.records_in_output_form;
    bytes_stay_ = bytes_stay_ && in.whole;
    size_ = in.size == InputBuffer::kUnknownSize || size_ == InputBuffer::kUnknownSize
                ? InputBuffer::kUnknownSize
                : size_ + in.size;
  }
  // Inputs without packets are never opened again.
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (inputs_[i].first_time) {
      waiting_.push_back(i);
    } else {
      slots_[i].done = true;
    }
  }
  std::stable_sort(waiting_.begin(), waiting_.end(), [this](size_t a, size_t b) {
    return key(*inputs_[a].first_time, a) < key(*inputs_[b].first_time, b);
  });
}

MergedReader::~MergedReader() = default;

Error MergedReader::named(size_t i, Error error) const {
  error.message = inputs_[i].name + ": " + error.message;
  return error;
}

Result<bool> MergedReader::activate(size_t i) {
  Input& in = inputs_[i];
  Slot& slot = slots_[i];
  const bool was_open = in.opened != nullptr;
  std::unique_ptr<CaptureReader> reader;
  if (!was_open) {
    Result<std::unique_ptr<CaptureReader>> opened = in.open();
    if (!opened) return std::unexpected(named(i, std::move(opened.error())));
    reader = std::move(*opened);
  }
  {
    // stop_reading() may look at the readers from another thread.
    std::lock_guard lock(kept_mutex_);
    slot.reader = was_open ? std::move(in.opened) : std::move(reader);
  }
  if (read_ahead_ && !in.reading_ahead) slot.reader->start_read_ahead();
  if (in.whole) slot.bytes = slot.reader->whole_input();
  open_next();
  if (!was_open) {
    Result<bool> got = read_next(i);
    if (got && *got) push(i);
    return got;
  }
  // Its first packet was read when it was opened.
  if (!in.opened_first) {
    slot.done = true;
    slot.final_position = slot.reader->position();
    return false;
  }
  slot.next = *in.opened_first;
  in.opened_first.reset();
  push(i);
  return true;
}

void MergedReader::open_next() {
  if (waiting_.empty() || !read_ahead_) return;
  Input& in = inputs_[waiting_.front()];
  if (in.opened) return;
  Result<std::unique_ptr<CaptureReader>> opened = in.open();
  if (!opened) return;
  PacketView first;
  Result<bool> got = (*opened)->next_packet(&first);
  if (!got || !*got) return;
  (*opened)->start_read_ahead();
  in.reading_ahead = true;
  in.opened_first = first;
  // stop_reading() may look at the opened readers from another thread.
  std::lock_guard lock(kept_mutex_);
  in.opened = std::move(*opened);
}

Result<bool> MergedReader::read_next(size_t i) {
  Slot& slot = slots_[i];
  Result<bool> got = slot.reader->next_packet(&slot.next);
  if (!got) return std::unexpected(named(i, std::move(got.error())));
  if (!*got) {
    slot.done = true;
    slot.final_position = slot.reader->position();
    if (inputs_.size() > 1 && !slot.bytes.empty()) {
      ended_now_.push_back({i, given_out_});
      // Read to its end, a mapped input needs its descriptor no more: pieces
      // finish faster than the consumer passes them, and a directory may
      // hold more of them than there may be open files.
      slot.reader->input()->close_descriptor();
    }
  }
  return *got;
}

void MergedReader::push(size_t i) {
  heap_.push_back(key(time_of(slots_[i].next), i));
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

void MergedReader::note_kept() {
  if (!last_kept_) return;
  last_kept_ = false;
  Slot& slot = slots_[*last_];
  *kept_mark_of(*slot.reader) = true;
  if (inputs_.size() == 1) return;
  if (!slot.bytes.empty()) {
    if (std::exchange(slot.marked, true)) return;
  }
  kept_now_.push_back({*last_, {slot.next.data.data(), given_out_ - 1}});
}

void MergedReader::give_out(size_t i, PacketView* packet) {
  *packet = slots_[i].next;
  last_ = i;
  ++given_out_;
  // keep_last_packet() marks last_kept_; the input's own mark is set once
  // this reader hears of it, before that input reads on.
  last_kept_ = false;
  kept_mark_ = &last_kept_;
}

Result<bool> MergedReader::next_packet(PacketView* packet) {
  if (last_) {
    note_kept();
    size_t i = *std::exchange(last_, std::nullopt);
    Result<bool> got = read_next(i);
    if (!got) return std::unexpected(got.error());
    if (*got) {
      // An input whose next packet comes before every other's, open or to
      // come, is read on without the heap: always so for rotated files and
      // for the inputs in the order given.
      const Key next = key(time_of(slots_[i].next), i);
      if ((heap_.empty() || next < heap_.front()) && (waiting_.empty() || next < waiting_key())) {
        give_out(i, packet);
        return true;
      }
      push(i);
    }
  }
  // Inputs whose first packet comes before the next one of those open join.
  while (!waiting_.empty()) {
    size_t i = waiting_.front();
    if (!heap_.empty() && heap_.front() < waiting_key()) break;
    waiting_.pop_front();
    if (Result<bool> got = activate(i); !got) return std::unexpected(got.error());
  }
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
  size_t i = input_of(heap_.back());
  heap_.pop_back();
  give_out(i, packet);
  return true;
}

uint64_t MergedReader::position() const {
  uint64_t position = 0;
  for (const Slot& slot : slots_) {
    position += slot.done ? slot.final_position : slot.reader ? slot.reader->position() : 0;
  }
  return position;
}

const std::shared_ptr<const InputBuffer>& MergedReader::input() const { return first_input_; }

void MergedReader::start_read_ahead() {
  read_ahead_ = true;
  for (Slot& slot : slots_) {
    if (slot.reader) slot.reader->start_read_ahead();
  }
  // The first input is open already; it reads ahead once activated, on the
  // reading thread.
}

void MergedReader::note_read() {
  note_kept();
  for (Slot& slot : slots_) {
    if (slot.reader && !slot.done) slot.reader->note_read();
    slot.marked = false;
  }
  if (kept_now_.empty() && ended_now_.empty()) return;
  std::lock_guard lock(kept_mutex_);
  for (const auto& [input, kept] : kept_now_) kept_[input].push_back(kept);
  kept_now_.clear();
  for (const auto& [input, end] : ended_now_) end_number_[input] = end;
  ended_now_.clear();
}

void MergedReader::consumed_before(const uint8_t* p) {
  if (inputs_.size() == 1) {
    // The consumer has packets, so the one input is activated.
    slots_[0].reader->consumed_before(p);
    return;
  }
  std::lock_guard lock(kept_mutex_);
  // Every packet given out before p's is done with, of whichever input:
  // before the number of p's entry, or for p in a whole input, of the last
  // entry at or before it (in an input, numbers grow with the bytes).
  std::optional<uint64_t> number;
  for (size_t i = 0; i < kept_.size() && p && !number; ++i) {
    const std::deque<Kept>& kept = kept_[i];
    if (kept.empty()) continue;
    const Slice bytes = slots_[i].bytes;
    if (bytes.empty()) {
      auto at = std::find_if(kept.begin(), kept.end(), [p](const Kept& k) { return k.data == p; });
      if (at != kept.end()) number = at->number;
    } else if (p >= bytes.data() && p < bytes.data() + bytes.size()) {
      auto after = std::upper_bound(kept.begin(), kept.end(), p,
                                    [](const uint8_t* q, const Kept& k) { return q < k.data; });
      if (after != kept.begin()) number = std::prev(after)->number;
    }
  }
  if (p && !number) return;  // not handed over yet: nothing to go by
  for (size_t i = 0; i < kept_.size(); ++i) {
    std::deque<Kept>& kept = kept_[i];
    // A whole input that ended, all of whose packets are done with: its
    // pages can all go, and its pager's thread with them.
    if (end_number_[i] && (!number || *number >= *end_number_[i])) {
      end_number_[i].reset();
      kept.clear();
      slots_[i].reader->consumed_before(nullptr);
      continue;
    }
    // An input with entries has its slot's reader and bytes set (before
    // its packets were handed over); others may be being opened now.
    if (kept.empty()) continue;
    size_t done = 0;
    if (!slots_[i].bytes.empty()) {
      // A whole input's packets before an entry numbered at most `number`
      // are all done with; the last such entry stays as where they end.
      while (done + 1 < kept.size() && (!number || kept[done + 1].number <= *number)) ++done;
      if (!number) done = kept.size();
    } else {
      while (done < kept.size() && (!number || kept[done].number < *number)) ++done;
    }
    if (done == 0) continue;
    const uint8_t* before = done < kept.size() ? kept[done].data : nullptr;
    kept.erase(kept.begin(), kept.begin() + long(done));
    // The slots' readers are only ever set, before their packets are handed
    // over, so one with kept packets is there to tell.
    slots_[i].reader->consumed_before(before);
  }
}

void MergedReader::stop_reading() {
  // Inputs opened later are opened by the reading thread, which the caller
  // is about to stop; those open now may be waiting for their bytes.
  std::lock_guard lock(kept_mutex_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].reader) slots_[i].reader->stop_reading();
    if (inputs_[i].opened) inputs_[i].opened->stop_reading();
  }
}

std::vector<FileId> MergedReader::input_files() const {
  std::vector<FileId> files;
  for (const Input& in : inputs_) {
    if (in.file_id) files.push_back(*in.file_id);
  }
  return files;
}

bool MergedReader::input_shrunk() const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [](const Slot& slot) { return slot.reader && slot.reader->input_shrunk(); });
}

Slice MergedReader::whole_input() const { return whole_input_; }

namespace {

struct Found {
  std::string path;
  size_t directory;  // which directory argument it was found in; npos for none
};

// The regular files of dir (and of its subdirectories when recursive), in
// the order of their names.
Status list_directory(const std::string& dir, bool recursive, size_t index, std::vector<Found>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(ErrorKind::kIO, dir + ": " + os_error_text(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir.ends_with('/') ? dir + name : dir + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;  // gone meanwhile, or a dangling link
    if (S_ISDIR(st.st_mode)) {
      if (recursive) {
        if (Status s = list_directory(path, recursive, index, out); !s) return s;
      }
    } else if (S_ISREG(st.st_mode)) {
      out->push_back({path, index});
    }
  }
  return {};
}

std::string input_name(const std::string& path) { return path == "-" ? "standard input" : path; }

std::unexpected<Error> named_failure(const std::string& path, Error error) {
  error.message = input_name(path) + ": " + error.message;
  return std::unexpected(std::move(error));
}

}  // namespace

std::vector<CutInput> MergedReader::cut_inputs() const {
  std::vector<CutInput> cut;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].reader) continue;
    for (CutInput c : slots_[i].reader->cut_inputs()) cut.push_back({inputs_[i].name, c.offset});
  }
  return cut;
}

Result<std::unique_ptr<CaptureReader>> open_inputs(const CaptureInputs& inputs, Behaviour behaviour) {
  std::vector<Found> found;
  bool standard_input = false;
  for (size_t i = 0; i < inputs.paths.size(); ++i) {
    const std::string& path = inputs.paths[i];
    struct stat st;
    if (path == "-") {
      if (standard_input) return fail(ErrorKind::kValue, "Standard input (\"-\") can be read only once");
      standard_input = true;
    } else if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      size_t before = found.size();
      if (Status s = list_directory(path, inputs.recursive, i, &found); !s) return std::unexpected(s.error());
      if (found.size() == before) return fail(ErrorKind::kIO, path + ": no capture files in this directory");
      continue;
    }
    found.push_back({path, std::string::npos});
  }
  if (found.empty()) return fail(ErrorKind::kValue, "No input given");

  // Each input is opened and its first packet read, then closed again, unless
  // it cannot be opened twice.
  std::vector<MergedReader::Input> opened;
  std::vector<size_t> directory_of;
  for (const Found& f : found) {
    Result<std::unique_ptr<CaptureReader>> reader = open_capture(f.path, behaviour);
    if (!reader) {
      // A directory's files that are no captures are not among its captures.
      bool not_a_capture = reader.error().message == unsupported_format().message;
      if (f.directory != std::string::npos && not_a_capture) continue;
      return named_failure(f.path, std::move(reader.error()));
    }
    MergedReader::Input in;
    in.name = input_name(f.path);
    PacketView first;
    Result<bool> got = (*reader)->next_packet(&first);
    if (!got) return named_failure(f.path, std::move(got.error()));
    std::vector<FileId> files = (*reader)->input_files();
    if (!files.empty()) in.file_id = files[0];
    in.size = (*reader)->input_size();
    in.whole = (*reader)->bytes_stay();
    in.records_in_output_form = (*reader)->records_in_output_form();
    in.first_time = *got ? std::optional(uint64_t(first.ts_sec) * 1000000 + first.ts_usec) : std::nullopt;
    uint32_t link_type = (*reader)->link_type();
    in.open = [path = f.path, behaviour] { return open_capture(path, behaviour); };
    struct stat st;
    bool reopenable = f.path != "-" && ::stat(f.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!reopenable) {
      in.opened = std::move(*reader);
      if (*got) in.opened_first = first;
    }
    in.link_type = link_type;
    opened.push_back(std::move(in));
    directory_of.push_back(f.directory);
  }
  if (opened.empty()) return fail(ErrorKind::kIO, inputs.paths[0] + ": no capture files in this directory");

  // A directory's files go by their first packets' timestamps, not by name
  // (tcpdump -C names them x, x1, x10, x2); files without packets last.
  std::vector<size_t> order(opened.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (directory_of[a] != directory_of[b] || directory_of[a] == std::string::npos) return false;
    const std::optional<uint64_t>& ta = opened[a].first_time;
    const std::optional<uint64_t>& tb = opened[b].first_time;
    return ta && (!tb || *ta < *tb);
  });
  std::vector<MergedReader::Input> ordered;
  for (size_t i : order) ordered.push_back(std::move(opened[i]));

  const MergedReader::Input& first = ordered[0];
  for (const MergedReader::Input& in : ordered) {
    if (in.link_type != first.link_type) {
      return fail(ErrorKind::kRuntime, in.name + ": link type " + std::to_string(in.link_type) +
                                         " differs from the run's, " + std::to_string(first.link_type) +
                                         " (that of " + first.name + ")");
    }
  }
  if (!ordered[0].opened) {
    Result<std::unique_ptr<CaptureReader>> reader = ordered[0].open();
    if (!reader) return named_failure(ordered[0].name, std::move(reader.error()));
    PacketView p;
    Result<bool> got = (*reader)->next_packet(&p);
    if (!got) return named_failure(ordered[0].name, std::move(got.error()));
    ordered[0].opened = std::move(*reader);
    if (*got) ordered[0].opened_first = p;
  }
  MergedReader::Order order_kind = inputs.in_given_order ? MergedReader::Order::kAsGiven
                                                         : MergedReader::Order::kByTime;
  return std::unique_ptr<CaptureReader>(new MergedReader(std::move(ordered), order_kind));
}

Result<std::unique_ptr<CaptureReader>> open_run_inputs(const std::string& input_path,
                                                       const CaptureInputs& inputs, Behaviour behaviour) {
  if (behaviour == Behaviour::kModule) return open_capture(input_path, behaviour);
  if (!inputs.paths.empty()) return open_inputs(inputs, behaviour);
  CaptureInputs one = inputs;
  one.paths = {input_path};
  return open_inputs(one, behaviour);
}

}  // namespace flowsieve
