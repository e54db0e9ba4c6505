#include "util/output_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "util/os.h"

namespace flowsieve {
namespace {

// Attempts at a name that something else keeps taking between our removal
// and our creation.
constexpr int kCreateAttempts = 3;

std::unexpected<Error> io_failure(std::string message) {
  return fail(ErrorKind::kIO, std::move(message));
}

// The stamp of name in dir (or of dir itself with an empty name and
// AT_EMPTY_PATH), and whether it is a regular file; false when it cannot be
// read.
bool read_stamp(int dir, const char* name, int flags, OutputDir::FileStamp* stamp, bool* regular) {
  struct statx sx;
  if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) {
    return false;
  }
  stamp->inode = sx.stx_ino;
  stamp->born = sx.stx_mask & STATX_BTIME
                    ? uint64_t(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec
                    : 0;
  *regular = S_ISREG(sx.stx_mode);
  return true;
}

bool is_one_of(const struct stat& st, const std::vector<FileId>& ids) {
  return std::find(ids.begin(), ids.end(), file_id(st)) != ids.end();
}

// Takes the lock of a run on fd without waiting. Returns false only when
// another holds it: where the file system cannot lock, runs go unguarded
// rather than not at all.
bool take_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int sync_directory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  close_fd(fd);
  return err;
}

// What check_output_path() says of an existing entry st at path.
Status check_entry(const std::string& path, const struct stat& st, const std::vector<FileId>& inputs) {
  if (S_ISDIR(st.st_mode)) return io_failure("Output path is a directory: " + path);
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return io_failure("Output path is not a regular file: " + path);
  }
  if (is_one_of(st, inputs)) return io_failure("Output path is the input file: " + path);
  return {};
}

// The message of a run refused because another holds its output.
std::string output_in_use_message(const std::string& path) {
  return "Another run is writing to " + path;
}

}  // namespace

Status check_output_path(const std::string& path, const std::vector<FileId>& inputs) {
  if (path.empty()) return io_failure("Output path is empty");
  if (path.back() == '/') return io_failure("Output path is a directory: " + path);
  if (has_nul(path)) return {};  // refused where the file would be created
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};  // nothing there, or creating will say why
  if (Status s = check_entry(path, st, inputs); !s) return s;
  // A link is replaced, never written through; but what it leads to tells
  // what the user meant.
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0) return check_entry(path, st, inputs);
  return {};
}

// ---------------------------------------------------------------- OutputFile

Result<OutputFile> OutputFile::create(const std::string& path, const OutputOptions& options,
                                      bool private_file,
                                      std::function<std::string(const std::string&)> creation_failure) {
  if (Status s = check_output_path(path, options.inputs); !s) return std::unexpected(s.error());
  std::string temp = path + ".tmp";
  auto cannot_create = [&](int err) {
    if (!creation_failure) return std::unexpected(about(path, io_failure(os_error_text(err)).error()));
    return fail(ErrorKind::kIO, creation_failure(temp), os_error_text(err));
  };
  if (has_nul(temp)) return cannot_create(EINVAL);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // What stands at the temporary name goes first. A file is another run's
    // while that run holds its lock; otherwise it was left by a run that
    // failed.
    struct stat st;
    if (::lstat(temp.c_str(), &st) == 0) {
      if (is_one_of(st, options.inputs)) return io_failure("Output path is the input file: " + temp);
      int old = S_ISREG(st.st_mode)
                    ? ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                    : -1;
      if (old >= 0 && !take_lock(old)) {
        close_fd(old);
        return io_failure(output_in_use_message(path));
      }
      int removed = ::unlink(temp.c_str()) == 0 || errno == ENOENT ? 0 : errno;
      if (old >= 0) close_fd(old);
      if (removed) return cannot_create(removed);
    }
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    private_file ? 0600 : 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // taken again since: look anew
      return cannot_create(errno);
    }
    // The lock is taken on the file once it exists, so another run may find
    // it unlocked for an instant, take it for a leftover and remove it; then
    // the name no longer leads here, and this run gives way.
    struct stat made, named;
    bool ours = take_lock(fd) && ::fstat(fd, &made) == 0 && ::lstat(temp.c_str(), &named) == 0 &&
                file_id(made) == file_id(named);
    if (!ours) {
      close_fd(fd);
      return io_failure(output_in_use_message(path));
    }
    // The lock lives on in a second descriptor after the file is closed.
    int lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock_fd < 0) {
      int err = errno;
      close_fd(fd);
      ::unlink(temp.c_str());
      return cannot_create(err);
    }
    return OutputFile(path, std::move(temp), fd, lock_fd, options.sync);
  }
  return io_failure(output_in_use_message(path));
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      sync_(other.sync_) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close_fd(fd_);
  if (lock_fd_ >= 0) close_fd(lock_fd_);
}

Status OutputFile::close() {
  int err = sync_ && ::fsync(fd_) != 0 ? errno : 0;
  int close_err = close_fd(fd_);
  fd_ = -1;
  if (err || close_err) return os_error(ErrorKind::kRuntime, err ? err : close_err);
  return {};
}

int OutputFile::rename_into_place() {
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) return errno;
  return sync_ ? sync_directory(parent_of(path_)) : 0;
}

// ---------------------------------------------------------------- OutputDir

Result<std::unique_ptr<OutputDir>> OutputDir::open(const std::string& path, OutputOptions options) {
  auto os_failure = [&](int err) { return std::unexpected(about(path, os_error(ErrorKind::kIO, err).error())); };
  if (int err = make_directories(path)) return os_failure(err);
  std::expected<OpenFile, int> dir = open_with_status(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return os_failure(dir.error());
  const int fd = dir->fd;
  const struct stat& st = dir->st;
  if (!take_lock(fd)) {
    close_fd(fd);
    return io_failure(output_in_use_message(path));
  }
  return std::unique_ptr<OutputDir>(new OutputDir(path, fd, file_id(st), std::move(options)));
}

OutputDir::~OutputDir() { close_fd(fd_); }

std::string OutputDir::path_of(std::string_view name) const {
  std::string out = path_;
  if (out.empty() || out.back() != '/') out += '/';
  return out.append(name);
}

bool OutputDir::is_input(const struct stat& st) const { return is_one_of(st, options_.inputs); }

Status OutputDir::refuse_inputs_among(const std::vector<std::string>& prefixes) const {
  // Only a file on this directory's device can have a name in it; the
  // inode numbers of the entries come with them, so nothing else is asked.
  bool any = std::any_of(options_.inputs.begin(), options_.inputs.end(),
                         [&](const FileId& id) { return id.device == id_.device; });
  if (!any) return {};
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0) close_fd(fd);
    return {};  // as good as unreadable: creating the files will tell
  }
  ::rewinddir(dir);
  Status found;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    bool candidate = std::any_of(options_.inputs.begin(), options_.inputs.end(),
                                 [&](const FileId& id) { return id.inode == uint64_t(e->d_ino); }) &&
                     std::any_of(prefixes.begin(), prefixes.end(),
                                 [&](const std::string& p) { return name.starts_with(p); });
    struct stat st;
    if (candidate && ::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && is_input(st)) {
      found = io_failure("Output path is the input file: " + path_of(name));
      break;
    }
  }
  ::closedir(dir);
  return found;
}

OutputDir::NewFile OutputDir::create(const char* name, const char* final_name) const {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    int fd = ::openat(fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      NewFile made{fd, {}};
      bool regular;
      if (!read_stamp(fd, "", AT_EMPTY_PATH, &made.stamp, &regular)) {
        int err = errno;
        close_fd(fd);
        return {-err, {}};
      }
      struct stat st;
      made.final_free = final_name && ::fstatat(fd_, final_name, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                        errno == ENOENT;
      return made;
    }
    if (errno != EEXIST) return {-errno, {}};
    // Something stands there (usually nothing does): it goes, and the name
    // is tried again.
    if (::unlinkat(fd_, name, 0) != 0 && errno != ENOENT) return {-errno, {}};
  }
  return {-EEXIST, {}};
}

int OutputDir::reopen(const char* name, const FileStamp& stamp) const {
  int fd = ::openat(fd_, name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  FileStamp found;
  bool regular;
  if (!read_stamp(fd, "", AT_EMPTY_PATH, &found, &regular) || !regular || found != stamp) {
    close_fd(fd);
    return -ESTALE;
  }
  return fd;
}

void OutputDir::remove(const char* name) const { ::unlinkat(fd_, name, 0); }

std::string OutputDir::aside_name(const char* final_name) {
  return std::string(".").append(final_name).append(".old");
}

Result<bool> OutputDir::check_final(const char* final_name) const {
  struct stat st;
  if (::fstatat(fd_, final_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return os_error(ErrorKind::kRuntime, errno);
  }
  if (Status s = check_entry(path_of(final_name), st, options_.inputs); !s) {
    return fail_as(ErrorKind::kRuntime, std::move(s.error()));
  }
  return true;
}

Status OutputDir::move_one(const Move& m, bool occupied, Done* done) {
  const char* from = m.temp;
  const char* to = m.final_name;
  auto move_failed = [&](int err) {
    if (err == ENOENT) {
      return fail(ErrorKind::kRuntime, "Temporary file is gone or was replaced: " + path_of(from));
    }
    return os_error(ErrorKind::kRuntime, err);
  };
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if (!occupied) {
      if (flags_supported_) {
        if (::renameat2(fd_, from, fd_, to, RENAME_NOREPLACE) == 0) {
          *done = Done::kMoved;
          return {};
        }
        if (errno == EEXIST) {
          // Something came since it was found free: it must be replaceable.
          Result<bool> held = check_final(to);
          if (!held) return std::unexpected(held.error());
          occupied = *held;
          continue;
        }
        if (errno != EINVAL) return move_failed(errno);
        flags_supported_ = false;
      }
      if (::renameat(fd_, from, fd_, to) != 0) return move_failed(errno);
      *done = Done::kMoved;
      return {};
    }
    // The old file is kept, under the temporary name, until every file of
    // the run has its final name.
    if (exchange_supported_ && flags_supported_) {
      if (::renameat2(fd_, from, fd_, to, RENAME_EXCHANGE) == 0) {
        *done = Done::kExchanged;
        return {};
      }
      if (errno == ENOENT) {  // the old file went since the check (or the new one did)
        occupied = false;
        continue;
      }
      if (errno != EINVAL) return move_failed(errno);
      exchange_supported_ = false;
    }
    // Without an exchange the old file steps aside first, for a moment
    // leaving the final name free.
    std::string aside = aside_name(to);
    if (::unlinkat(fd_, aside.c_str(), 0) != 0 && errno != ENOENT) {
      return os_error(ErrorKind::kRuntime, errno);
    }
    if (::renameat(fd_, to, fd_, aside.c_str()) != 0) {
      if (errno != ENOENT) return os_error(ErrorKind::kRuntime, errno);
      occupied = false;
      continue;
    }
    if (::renameat(fd_, from, fd_, to) != 0) {
      int err = errno;
      ::renameat(fd_, aside.c_str(), fd_, to);
      return move_failed(err);
    }
    *done = Done::kMovedAside;
    return {};
  }
  return os_error(ErrorKind::kRuntime, EEXIST);
}

// Puts back what move_one() did; best effort, as there is nothing better to
// do when it fails.
void OutputDir::undo(const Move& m, Done done) {
  switch (done) {
    case Done::kNothing:
      break;
    case Done::kMoved:
      if (flags_supported_ && ::renameat2(fd_, m.final_name, fd_, m.temp, RENAME_NOREPLACE) == 0) break;
      if (!flags_supported_ || errno == EINVAL) ::renameat(fd_, m.final_name, fd_, m.temp);
      break;
    case Done::kExchanged:
      ::renameat2(fd_, m.temp, fd_, m.final_name, RENAME_EXCHANGE);
      break;
    case Done::kMovedAside:
      ::renameat(fd_, m.final_name, fd_, m.temp);
      ::renameat(fd_, aside_name(m.final_name).c_str(), fd_, m.final_name);
      break;
  }
}

Status OutputDir::commit(size_t count, const std::function<Move(size_t)>& moves,
                         const StopCheck& should_stop, std::atomic<uint64_t>* moved) {
  std::vector<bool> occupied(count);
  for (size_t i = 0; i < count; ++i) {
    Move m = moves(i);
    if (m.drop || m.final_free) continue;
    Result<bool> checked = check_final(m.final_name);
    if (!checked) return std::unexpected(checked.error());
    occupied[i] = *checked;
  }
  // One call writes out every file of the run: a sync of each costs a
  // journal commit apiece.
  if (options_.sync && ::syncfs(fd_) != 0) return os_error(ErrorKind::kRuntime, errno);

  std::vector<Done> done(count, Done::kNothing);
  auto undo_before = [&](size_t end) {
    for (size_t j = end; j-- > 0;) undo(moves(j), done[j]);
  };
  StopPoll stop(should_stop);
  for (size_t i = 0; i < count; ++i) {
    if (stop.stop_asked()) {
      undo_before(i);
      return std::unexpected(stopped());
    }
    Move m = moves(i);
    if (m.drop) continue;
    if (Status s = move_one(m, occupied[i], &done[i]); !s) {
      undo_before(i);
      return s;
    }
    if (moved) moved->fetch_add(1, std::memory_order_relaxed);
  }
  if (options_.sync && ::fsync(fd_) != 0) {
    int err = errno;
    undo_before(count);
    return os_error(ErrorKind::kRuntime, err);
  }
  // Every file has its final name: only now do the old ones go.
  for (size_t i = 0; i < count; ++i) {
    Move m = moves(i);
    if (m.drop || done[i] == Done::kExchanged) {
      remove(m.temp);
    } else if (done[i] == Done::kMovedAside) {
      remove(aside_name(m.final_name).c_str());
    }
  }
  return {};
}

}  // namespace flowsieve
