// Creates new, empty files on a thread of its own. Entering a file into a
// large directory is most of what creating it costs; done ahead of time on
// another core, it overlaps the caller's writing instead of adding to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/output_files.h"
#include "util/worker.h"

namespace flowsieve {

class FileCreator {
 public:
  // Requests made and not yet taken, at most; each may hold a descriptor.
  static constexpr size_t kMaxPending = 128;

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
  // so that the rename to it needs no search of a large directory).
  // Returns false, asking nothing, when no more can wait.
  bool request(std::string_view name, std::string_view final_name);

  // Waits for the oldest request not yet taken. Returns its file, now the
  // caller's, or a negative descriptor when the caller has to create it
  // (the attempt failed, and repeating it reports why). REQUIRES: a request
  // that returned true and was not taken yet.
  OutputDir::NewFile take();

 private:
  static constexpr int kPending = -2;
  static constexpr int kFailed = -1;
  struct Slot {
    std::string name;
    std::string final_name;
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
  uint64_t taken_ = 0;    // the caller's own count
  // A caller waiting in take() for its file.
  std::mutex mutex_;
  std::condition_variable file_made_;
  bool taker_waiting_ = false;  // guarded by mutex_
  Worker worker_;
};

}  // namespace flowsieve
