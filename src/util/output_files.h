// Output files that are written under temporary names and appear under their
// final names only when the whole run succeeded.
//
// Every output of a run is
// - made afresh: whatever stands at a temporary name (left by an earlier
//   run, or planted there) is removed, never opened, truncated or followed,
//   and no open of an output can block (a FIFO, a device);
// - the run's own: a run holds a lock on its output directory (OutputDir)
//   or its output path (OutputFile) until it ends, so that a second run
//   into the same place fails at once instead of writing between its files;
// - never an input: a name that would be replaced or removed while it is
//   one of the files the run reads fails the run before anything is written;
// - moved into place all together or not at all (OutputDir::commit), and
//   on request synced first, so that a final name survives a power loss.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/os.h"
#include "util/stop.h"

namespace flowsieve {

struct OutputOptions {
  // The files the run reads, which no output may be.
  std::vector<FileId> inputs;
  // Sync each output's data before its final name is given to it, and the
  // directory after.
  bool sync = false;
};

// One output file: the final path, written as path + ".tmp" first.
class OutputFile {
 public:
  // Refuses a path that names no possible output (empty, a directory, a
  // FIFO or device) or an input, takes the lock on the path, and creates the
  // temporary file afresh, for this user only when private_file (mode 0600;
  // otherwise 0666 less the umask). Failures are IO errors with a message
  // that names the path; a failure to create the temporary file itself has
  // the message creation_failure(temp path), when that is given, and the
  // system's text as its cause (or as its message, about path, without
  // one).
  static Result<OutputFile> create(
      const std::string& path, const OutputOptions& options, bool private_file = false,
      std::function<std::string(const std::string&)> creation_failure = nullptr);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  // Closes the file if still open and releases the lock; the temporary file
  // stays.
  ~OutputFile();

  // The temporary file, open for writing; the caller writes, never closes.
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return temp_path_; }

  // Syncs the data when asked (OutputOptions::sync) and closes the file.
  // Failures carry the system's text.
  Status close();
  // After close(): moves the temporary file to the final path, replacing
  // what is there, then syncs the directory when asked. Returns 0 or the
  // errno value of the rename (a failed directory sync counts as one).
  int rename_into_place();

 private:
  OutputFile(std::string path, std::string temp_path, int fd, int lock_fd, bool sync)
      : path_(std::move(path)), temp_path_(std::move(temp_path)), fd_(fd), lock_fd_(lock_fd),
        sync_(sync) {}

  std::string path_;
  std::string temp_path_;
  int fd_;       // the temporary file, until close()
  int lock_fd_;  // holds the lock, from creation until destruction
  bool sync_;
};

// A directory that receives a run's files.
class OutputDir {
 public:
  // Creates path with every missing parent, opens it and takes its lock.
  // Failures are IO errors: the system's text, about path, when the
  // directory cannot be made or opened, "Another run is writing to {path}" when another run
  // holds it.
  static Result<std::unique_ptr<OutputDir>> open(const std::string& path, OutputOptions options);

  OutputDir(const OutputDir&) = delete;
  OutputDir& operator=(const OutputDir&) = delete;
  ~OutputDir();

  const std::string& path() const { return path_; }
  // path/name, for messages.
  std::string path_of(std::string_view name) const;

  // Fails (IO error) when an entry whose name starts with one of prefixes
  // is one of the run's inputs: those are the names a run may replace.
  Status refuse_inputs_among(const std::vector<std::string>& prefixes) const;

  // Tells a file from another that later took its name: its inode number
  // and, where the file system keeps it, its birth time (an inode number is
  // given again as soon as its file is removed).
  struct FileStamp {
    uint64_t inode = 0;
    uint64_t born = 0;  // nanoseconds since 1970; 0 where unknown
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  struct NewFile {
    int fd = -1;  // open for writing, or -errno
    FileStamp stamp;
    bool final_free = false;  // the final name was free when it was made
  };
  // A new, empty file at name: what stood there is removed first (a
  // directory fails with EISDIR). The final name the file will take, when
  // given, is looked up too: a name found free needs no check before the
  // commit, and the kernel keeps the answer for the rename. Safe to call
  // from any thread.
  NewFile create(const char* name, const char* final_name = nullptr) const;
  // Opens the file at name, created by create() with stamp, for appending.
  // Returns the descriptor, or -errno: -ESTALE when another file took its
  // place. Never follows a link or blocks.
  int reopen(const char* name, const FileStamp& stamp) const;
  // Removes name, ignoring failures.
  void remove(const char* name) const;

  // One file of a commit: its temporary and final names, whether create()
  // found the final name free, and whether it is dropped (removed) rather
  // than moved.
  struct Move {
    const char* temp;
    const char* final_name;
    bool final_free = false;
    bool drop = false;
  };
  // Gives every file of moves(0..count) its final name, or none of them.
  // First, before anything is moved, each final name not known to be free
  // must be a regular file (or a link), and no input. Files already at final
  // names are exchanged for the new ones, and removed only once every move
  // has succeeded; a move that fails (a temporary file gone, something put
  // at a final name since) undoes those before it. The names of moves(i)
  // need to stay valid only until the next call. Failures are runtime
  // errors. A stop that should_stop asks for while files are moved undoes
  // the moves made and fails with stopped(); moved, when given, counts the
  // files that have their final names.
  Status commit(size_t count, const std::function<Move(size_t)>& moves,
                const StopCheck& should_stop = {}, std::atomic<uint64_t>* moved = nullptr);

  // Only for tests: commit as on a file system without atomic exchange.
  void disable_exchange_for_testing() { exchange_supported_ = false; }

 private:
  OutputDir(std::string path, int fd, FileId id, OutputOptions options)
      : path_(std::move(path)), fd_(fd), id_(id), options_(std::move(options)) {}

  enum class Done : uint8_t { kNothing, kMoved, kExchanged, kMovedAside };
  // Whether a file holds the final name; fails for what no move may replace.
  Result<bool> check_final(const char* final_name) const;
  Status move_one(const Move& m, bool occupied, Done* done);
  void undo(const Move& m, Done done);
  static std::string aside_name(const char* final_name);
  bool is_input(const struct stat& st) const;

  std::string path_;
  int fd_;
  FileId id_;  // the directory's
  OutputOptions options_;
  bool exchange_supported_ = true;
  bool flags_supported_ = true;  // renameat2's flags (not on every file system)
};

// Refuses an output path that names no possible output file, or an input:
// empty, ending in '/', a directory, a FIFO or device, or (through links) one
// of inputs. IO errors whose message names the path.
Status check_output_path(const std::string& path, const std::vector<FileId>& inputs);

}  // namespace flowsieve
