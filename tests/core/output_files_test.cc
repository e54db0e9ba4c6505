#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "test_util.h"
#include "util/os.h"
#include "util/output_files.h"

namespace flowsieve {
namespace {

using namespace flowsieve::testing;

std::map<std::string, Bytes> contents(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const std::string& name : list_dir(dir)) files[name] = read_file(dir + "/" + name);
  return files;
}

// Makes a file immutable (or not): no rename may then replace it. Only some
// file systems can, and only for root.
bool set_immutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// A run's files in an output directory: "<name>" is written as ".<name>.tmp"
// and committed to "<name>".
struct RunFiles {
  std::unique_ptr<OutputDir> dir;
  std::vector<std::string> names;
  std::vector<bool> finals_free;
  std::vector<bool> drops;
  std::string temp, final_name;

  static RunFiles in(const std::string& path) {
    RunFiles run;
    Result<std::unique_ptr<OutputDir>> opened = OutputDir::open(path, {});
    EXPECT_TRUE(opened);
    run.dir = std::move(*opened);
    return run;
  }
  // With look_up, the final name is looked up as the file is made (as a
  // split does); without, commit() checks it.
  void add(const std::string& name, const Bytes& bytes, bool drop = false, bool look_up = false) {
    OutputDir::NewFile file = dir->create(("." + name + ".tmp").c_str(), look_up ? name.c_str() : nullptr);
    ASSERT_GE(file.fd, 0) << name;
    ASSERT_EQ(write_all(file.fd, slice(bytes)), 0);
    ASSERT_EQ(close_fd(file.fd), 0);
    names.push_back(name);
    finals_free.push_back(file.final_free);
    drops.push_back(drop);
  }
  Status commit(const StopCheck& should_stop = {}, std::atomic<uint64_t>* moved = nullptr) {
    auto moves = [this](size_t i) {
      temp = "." + names[i] + ".tmp";
      final_name = names[i];
      return OutputDir::Move{temp.c_str(), final_name.c_str(), finals_free[i], drops[i]};
    };
    return dir->commit(names.size(), moves, should_stop, moved);
  }
};

class Commit : public ::testing::TestWithParam<bool> {
 protected:
  // With the file system's atomic exchange, or as without one.
  RunFiles run_in(const std::string& path) {
    RunFiles run = RunFiles::in(path);
    if (!GetParam()) run.dir->disable_exchange_for_testing();
    return run;
  }
};

TEST_P(Commit, GivesEveryFileItsFinalNameAndOnlyThenRemovesTheOldOnes) {
  TempDir dir;
  write_file(dir / "b", "old b");
  write_file(dir / "unrelated", "stays");
  write_file(dir / "target", "someone else's");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "c").c_str()), 0);
  RunFiles run = run_in(dir.path());
  run.add("a", "new a");
  run.add("b", "new b");
  run.add("c", "new c");  // the link is replaced, never written through
  run.add("empty", "", /*drop=*/true);
  ASSERT_TRUE(run.commit());
  EXPECT_EQ(contents(dir.path()), (std::map<std::string, Bytes>{{"a", "new a"},
                                                                 {"b", "new b"},
                                                                 {"c", "new c"},
                                                                 {"target", "someone else's"},
                                                                 {"unrelated", "stays"}}));
}

// A move that fails part-way (a final name that cannot be replaced) undoes
// the moves before it: every old file is back under its name, every new one
// under its temporary name.
TEST_P(Commit, AMoveThatFailsUndoesTheOnesBefore) {
  TempDir dir;
  for (const char* name : {"a", "b", "c", "d"}) write_file(dir / name, std::string("old ") + name);
  if (!set_immutable(dir / "c", true)) GTEST_SKIP() << "files cannot be made immutable here";
  RunFiles run = run_in(dir.path());
  for (const char* name : {"a", "b", "c", "d", "e"}) run.add(name, std::string("new ") + name);
  Status s = run.commit();
  set_immutable(dir / "c", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Operation not permitted (os error 1)");
  EXPECT_EQ(contents(dir.path()), (std::map<std::string, Bytes>{{"a", "old a"},
                                                                 {"b", "old b"},
                                                                 {"c", "old c"},
                                                                 {"d", "old d"},
                                                                 {".a.tmp", "new a"},
                                                                 {".b.tmp", "new b"},
                                                                 {".c.tmp", "new c"},
                                                                 {".d.tmp", "new d"},
                                                                 {".e.tmp", "new e"}}));
}

// A stop asked for while files are moved undoes the moves made, as a
// failure does. The check takes longer than the interval between checks,
// so that it is asked before every move.
TEST_P(Commit, AStopPartWayUndoesTheMovesMade) {
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) write_file(dir / name, std::string("old ") + name);
  RunFiles run = run_in(dir.path());
  for (const char* name : {"a", "b", "c", "d"}) run.add(name, std::string("new ") + name);
  int asked = 0;
  auto stop_at_third = [&] {
    std::this_thread::sleep_for(kStopCheckInterval + std::chrono::milliseconds(10));
    return ++asked == 3;
  };
  std::atomic<uint64_t> moved{0};
  Status s = run.commit(stop_at_third, &moved);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::kStopped);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(moved.load(), 2u);
  EXPECT_EQ(contents(dir.path()), (std::map<std::string, Bytes>{{"a", "old a"},
                                                                 {"b", "old b"},
                                                                 {"c", "old c"},
                                                                 {".a.tmp", "new a"},
                                                                 {".b.tmp", "new b"},
                                                                 {".c.tmp", "new c"},
                                                                 {".d.tmp", "new d"}}));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutExchange, Commit, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Exchange" : "MoveAside"; });

// What the check before the first move refuses; nothing is moved then.
// What a commit refuses, found before anything moves or, for a final name
// found free as its file was made, when the move meets it: either way
// nothing has moved when it fails.
TEST(CommitCheck, FailsWithNothingMoved) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> spoil;  // after the files are written
    std::string message;                        // after the directory's path and '/'
  };
  const std::vector<Case> cases = {
      {"temporary file removed", [](const TempDir& d) { ::unlink((d / ".b.tmp").c_str()); },
       "Temporary file is gone or was replaced: {}/.b.tmp"},
      {"directory at a final name", [](const TempDir& d) { make_directories(d / "b/x"); },
       "Output path is a directory: {}/b"},
      {"FIFO at a final name", [](const TempDir& d) { ::mkfifo((d / "b").c_str(), 0600); },
       "Output path is not a regular file: {}/b"},
  };
  for (bool look_up : {false, true}) {
    for (const Case& c : cases) {
      TempDir dir;
      RunFiles run = RunFiles::in(dir.path());
      run.add("a", "new a", /*drop=*/false, look_up);
      run.add("b", "new b", /*drop=*/false, look_up);
      c.spoil(dir);
      std::set<std::string> before = list_dir(dir.path());
      Status s = run.commit();
      ASSERT_FALSE(s) << c.name << look_up;
      std::string expected = c.message;
      expected.replace(expected.find("{}"), 2, dir.path());
      EXPECT_EQ(s.error().message, expected) << c.name << look_up;
      EXPECT_EQ(s.error().kind, ErrorKind::kRuntime) << c.name << look_up;
      EXPECT_EQ(list_dir(dir.path()), before) << c.name << look_up;
    }
  }
}

TEST(OutputDir, OneRunAtATimeAndNeverOverAnInput) {
  TempDir dir;
  Result<std::unique_ptr<OutputDir>> first = OutputDir::open(dir / "out", {});
  ASSERT_TRUE(first);
  Result<std::unique_ptr<OutputDir>> second = OutputDir::open(dir / "out", {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::kIO);
  EXPECT_EQ(second.error().message, "Another run is writing to " + dir / "out");
  first->reset();
  EXPECT_TRUE(OutputDir::open(dir / "out", {}));  // free again

  // A hard link of the input under a name the run may replace is refused;
  // under any other name it is left alone.
  write_file(dir / "in.pcap", "capture");
  struct stat st;
  ASSERT_EQ(::stat((dir / "in.pcap").c_str(), &st), 0);
  ASSERT_EQ(::link((dir / "in.pcap").c_str(), (dir / "out/notes").c_str()), 0);
  OutputOptions options;
  options.inputs.push_back(file_id(st));
  Result<std::unique_ptr<OutputDir>> out = OutputDir::open(dir / "out", options);
  ASSERT_TRUE(out);
  EXPECT_TRUE((*out)->refuse_inputs_among({"in_", ".in_"}));
  ASSERT_EQ(::link((dir / "in.pcap").c_str(), (dir / "out/.in_6_x.pcap.tmp").c_str()), 0);
  Status s = (*out)->refuse_inputs_among({"in_", ".in_"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Output path is the input file: " + dir / "out/.in_6_x.pcap.tmp");
}

TEST(OutputDir, AFileReopenedMustBeTheOneCreated) {
  TempDir dir;
  Result<std::unique_ptr<OutputDir>> out = OutputDir::open(dir.path(), {});
  ASSERT_TRUE(out);
  OutputDir::NewFile file = (*out)->create(".x.tmp");
  ASSERT_GE(file.fd, 0);
  close_fd(file.fd);
  int fd = (*out)->reopen(".x.tmp", file.stamp);
  ASSERT_GE(fd, 0);
  close_fd(fd);
  write_file(dir / "victim", "precious");
  ::unlink((dir / ".x.tmp").c_str());
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / ".x.tmp").c_str()), 0);
  EXPECT_EQ((*out)->reopen(".x.tmp", file.stamp), -ELOOP);
  ::unlink((dir / ".x.tmp").c_str());
  ASSERT_EQ(::mkfifo((dir / ".x.tmp").c_str(), 0600), 0);
  EXPECT_LT((*out)->reopen(".x.tmp", file.stamp), 0);  // at once, without a reader
  write_file(dir / "other", "");
  ::rename((dir / "other").c_str(), (dir / ".x.tmp").c_str());
  EXPECT_EQ((*out)->reopen(".x.tmp", file.stamp), -ESTALE);
  EXPECT_EQ(read_file(dir / "victim"), "precious");
}

TEST(OutputFile, RefusesPathsThatCanHoldNoOutput) {
  TempDir dir;
  write_file(dir / "in.pcap", "capture");
  make_directories(dir / "adir");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  ::symlink((dir / "adir").c_str(), (dir / "link-to-dir").c_str());
  ::symlink((dir / "in.pcap").c_str(), (dir / "link-to-input").c_str());
  ::link((dir / "in.pcap").c_str(), (dir / "hard-link").c_str());
  ::link((dir / "in.pcap").c_str(), (dir / "x.tmp").c_str());
  struct stat st;
  ASSERT_EQ(::stat((dir / "in.pcap").c_str(), &st), 0);
  OutputOptions options;
  options.inputs.push_back(file_id(st));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Output path is empty"},
      {dir / "adir/", "Output path is a directory: " + dir / "adir/"},
      {dir / "adir", "Output path is a directory: " + dir / "adir"},
      {dir / "link-to-dir", "Output path is a directory: " + dir / "link-to-dir"},
      {dir / "fifo", "Output path is not a regular file: " + dir / "fifo"},
      {dir / "in.pcap", "Output path is the input file: " + dir / "in.pcap"},
      {dir / "link-to-input", "Output path is the input file: " + dir / "link-to-input"},
      {dir / "hard-link", "Output path is the input file: " + dir / "hard-link"},
      {dir / "x", "Output path is the input file: " + dir / "x.tmp"},
  };
  std::set<std::string> before = list_dir(dir.path());
  for (const auto& [path, message] : cases) {
    Result<OutputFile> out = OutputFile::create(path, options);
    ASSERT_FALSE(out) << path;
    EXPECT_EQ(out.error().kind, ErrorKind::kIO) << path;
    EXPECT_EQ(out.error().message, message) << path;
  }
  EXPECT_EQ(list_dir(dir.path()), before);
  EXPECT_EQ(read_file(dir / "in.pcap"), "capture");
}

TEST(OutputFile, MadeAfreshLockedAndMovedIntoPlace) {
  TempDir dir;
  write_file(dir / "victim", "precious");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "out.tmp").c_str()), 0);
  write_file(dir / "out", "old");
  Result<OutputFile> out = OutputFile::create(dir / "out", {});
  ASSERT_TRUE(out);
  // Another run into the same path gives way, and leaves this one's file.
  Result<OutputFile> second = OutputFile::create(dir / "out", {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Another run is writing to " + dir / "out");
  ASSERT_EQ(write_all(out->fd(), slice("new")), 0);
  ASSERT_TRUE(out->close());
  ASSERT_EQ(out->rename_into_place(), 0);
  EXPECT_EQ(contents(dir.path()), (std::map<std::string, Bytes>{{"out", "new"}, {"victim", "precious"}}));

  // A leftover of a run that failed is no one's: it goes.
  write_file(dir / "out.tmp", "left over");
  Result<OutputFile> again = OutputFile::create(dir / "out", {}, /*private_file=*/true);
  ASSERT_TRUE(again);
  struct stat st;
  ASSERT_EQ(::fstat(again->fd(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace flowsieve
