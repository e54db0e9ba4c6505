// Creates new, empty files on a thread of its own. Entering a file into a
// large directory is most of what creating it costs; done ahead of time on
// another core, it overlaps the caller's writing instead of adding to it.
//
// Requests are made in order and their files made in that order; each is
// taken by its ticket, in any order. A request untaken holds its slot (and
// the file's descriptor): once kMaxPending wait, the oldest has to be taken
// before another is granted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/output_files.h"
#include "util/worker.h"

namespace flowsieve {

class FileCreator {
 public:
  // Requests made and not yet taken, at most; each may hold a descriptor.
  static constexpr size_t kMaxPending = 128;
  static constexpr uint64_t kRefused = UINT64_MAX;

  // Starts the thread; when it cannot be started, every request is refused.
  // dir must outlive the creator.
  explicit FileCreator(const OutputDir& dir);
  FileCreator(const FileCreator&) = delete;
  FileCreator& operator=(const FileCreator&) = delete;
  // Stops the thread; closes and removes the files it created that were
  // never taken.
  ~FileCreator();

  // Asks for a new, empty file at name in the directory, which is to take
  // final_name later (OutputDir::create: the final name is looked up too,
  // so that the rename to it needs no search of a large directory), on
  // behalf of owner (any number the caller likes). Returns the request's
  // ticket, or kRefused, asking nothing, when no more can wait.
  uint64_t request(std::string_view name, std::string_view final_name, uint32_t owner);

  // After a refusal with the thread running: the owner of the oldest request
  // not yet taken, which has to be taken before another is granted.
  std::optional<uint32_t> oldest_owner() const;

  // Waits for the file of a request. Returns it, now the caller's, or a
  // negative descriptor when the caller has to create it (the attempt
  // failed, and repeating it reports why). REQUIRES: a ticket that request()
  // returned and that was not taken yet.
  OutputDir::NewFile take(uint64_t ticket);

 private:
  static constexpr int kPending = -2;
  static constexpr int kFailed = -1;
  struct Slot {
    std::string name;
    std::string final_name;
    uint64_t ticket = 0;  // the caller's, like the two below
    uint32_t owner = 0;
    bool taken = true;  // free for the next request
    OutputDir::FileStamp stamp;        // and
    bool final_free = false;           // set before state
    std::atomic<int> state{kPending};  // or kFailed, or the descriptor
  };

  // The thread's work: makes the files of every request posted.
  void create_posted();

  const OutputDir& dir_;
  std::unique_ptr<Slot[]> slots_;
  // Requests made: changed by the caller only (released with the slot it
  // filled), so the caller may read it as it likes.
  std::atomic<uint64_t> posted_{0};
  uint64_t created_ = 0;  // the thread's: requests whose file it made
  // A caller waiting in take() for its file.
  std::mutex mutex_;
  std::condition_variable file_made_;
  bool taker_waiting_ = false;  // guarded by mutex_
  Worker worker_;
};

}  // namespace flowsieve
