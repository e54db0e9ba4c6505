// The command's progress line: what it shows in each phase of a run, and
// that it never outgrows the terminal.
#include "cli/progress.h"

#include <gtest/gtest.h>

namespace flowsieve::cli {
namespace {

TEST(ProgressLine, ShowsTheReadingAndThenTheLastPhase) {
  struct Case {
    uint64_t size;
    RunPhase phase;
    const char* expected;
  };
  const Case cases[] = {
      {4000000, RunPhase::kReading, "[############............]  50% 2.0 MB / 4.0 MB  1,234 packets  56 groups  1.0 MB/s"},
      {0, RunPhase::kReading, "2.0 MB read  1,234 packets  56 groups  1.0 MB/s"},
      {4000000, RunPhase::kNamingFiles, "naming files 7 / 56"},
      {4000000, RunPhase::kFinishingArchive, "writing the flow table and index of 56 flows"},
  };
  // The counters stand for 2,000,000 bytes read in 2.0 seconds, hence 1.0 MB/s. Against a size of
  // 4,000,000 that is 50%, or 12 of the bar's 24 cells; with a size of 0 the bar, percentage and
  // total are left out.
  for (const Case& c : cases) {
    RunCounters counters;
    RunCounters::publish(counters.input_position, 2000000);
    RunCounters::publish(counters.input_size, c.size);
    RunCounters::publish(counters.packets_read, 1234);
    RunCounters::publish(counters.groups, 56);
    RunCounters::publish(counters.files_named, 7);
    RunCounters::enter(counters.phase, c.phase);
    EXPECT_EQ(progress_text(counters, 2.0, 0), c.expected);
    // A width of 0 means no cutting, and 200 columns exceed each expected text, so both calls must
    // agree.
    EXPECT_EQ(progress_text(counters, 2.0, 200), c.expected);
  }
}

TEST(ProgressLine, FitsTheTerminalWithTheCursorAfterIt) {
  RunCounters counters;
  RunCounters::publish(counters.input_size, 4000000);
  const std::string whole = progress_text(counters, 1.0, 0);
  // One column is kept for the cursor: 10 columns show 9 characters, 1 column shows none, and the
  // whole text first fits at whole.size() + 1.
  for (size_t columns : {size_t(1), size_t(10), size_t(40), whole.size(), whole.size() + 1, size_t(200)}) {
    EXPECT_EQ(progress_text(counters, 1.0, columns), whole.substr(0, columns - 1)) << columns;
  }
}

}  // namespace
}  // namespace flowsieve::cli
