/*
 * Turns the counters of a running operation into text for people: a status line redrawn in place
 * on standard error, and a closing account. Redraws run on the worker's thread, where the counters
 * are read afresh, formatted to the terminal's width and written over the previous line. The
 * formatting functions only build strings, while the progress object owns the worker and the start
 * time. Stopping ends the redraws before the line is erased, so nothing is drawn after that.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace flowsieve::cli {
namespace {

// Serves both as the worker's period and as the age below which redraw() draws nothing.
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
constexpr int kBarWidth = 24;

// Units step by 1000, not 1024: 1,500,000 is divided twice and gives "1.5 MB". Plain bytes get no
// decimal, and from TB on the number just grows, since the unit index must stay within the table.
std::string human_bytes(double bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1000 && unit < 4) {
    bytes /= 1000;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return buf;
}

// A write may take only part of the text, so the loop continues from what was taken. On an error
// the rest is dropped: a lost status line must not hold up or fail the run.
void write_stderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// The width of the terminal on standard error, asked at every redraw
// since it changes when the window does; 0 when unknown.
size_t terminal_columns() {
  struct winsize size = {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

std::string with_commas(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: for 1234567, before index 1
    // (six left) and index 4 (three left). The test of i keeps one from leading "123456".
    if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string account_line(const RunCounters& c, double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, "%.3f s", seconds);
  uint64_t inputs = RunCounters::read(c.inputs);
  uint64_t not_decoded = RunCounters::read(c.packets_not_decoded);
  // Like the gap and cut-short clauses below, this stays empty at a zero count, so an uneventful
  // run gets a short account.
  std::string undecoded =
      not_decoded == 0 ? ""
                       : " (" + with_commas(not_decoded) + " not decoded: link type " +
                             std::to_string(RunCounters::read(c.undecoded_link_type)) +
                             (RunCounters::read(c.several_undecoded_link_types) ? " and others" : "") +
                             ", which flowsieve does not read)";
  uint64_t gap_count = RunCounters::read(c.stream_gaps);
  std::string gaps = gap_count == 0 ? ""
                                    : ", " + with_commas(gap_count) + (gap_count == 1 ? " gap" : " gaps") +
                                          " in the streams (" +
                                          with_commas(RunCounters::read(c.stream_gap_bytes)) + " bytes never seen)";
  uint64_t cut = RunCounters::read(c.inputs_cut_short);
  std::string cut_short = cut == 0 ? "" : ", " + with_commas(cut) + (cut == 1 ? " input" : " inputs") + " cut short";
  // Stream output writes no records: its files hold the sessions' bytes.
  uint64_t sessions = RunCounters::read(c.stream_sessions);
  uint64_t groups = RunCounters::read(c.groups);
  std::string written =
      sessions == 0 ? with_commas(RunCounters::read(c.records_written)) + " records written, " +
                          with_commas(groups) + " groups, "
                    : with_commas(sessions) + (sessions == 1 ? " session, " : " sessions, ") +
                          with_commas(groups) + (groups == 1 ? " stream file, " : " stream files, ");
  return with_commas(RunCounters::read(c.packets_read)) + " packets read from " + with_commas(inputs) +
         (inputs == 1 ? " input" : " inputs") + undecoded + cut_short + ", " +
         with_commas(RunCounters::read(c.packets_accepted)) + " accepted, " + written +
         with_commas(RunCounters::read(c.output_bytes)) + " bytes out" + gaps + ", " + time;
}

// The counters are held by reference and must outlive this object. When inactive, the worker is
// never started, and stop() then writes nothing.
ProgressLine::ProgressLine(const RunCounters& counters, bool active)
    : counters_(counters), start_(std::chrono::steady_clock::now()) {
  if (active) worker_.start([this] { redraw(); }, kRedrawInterval);
}

ProgressLine::~ProgressLine() { stop(); }

// The check makes a repeated call harmless, such as the destructor's after an explicit stop.
void ProgressLine::stop() {
  if (!worker_.running()) return;
  worker_.stop();
  write_stderr("\r\033[K");
}

void ProgressLine::redraw() {
  auto elapsed = std::chrono::steady_clock::now() - start_;
  if (elapsed < kRedrawInterval) return;  // the call at the start
  // Erasing to the end of the line after the text removes what a longer previous line left behind.
  write_stderr("\r" + progress_text(counters_, std::chrono::duration<double>(elapsed).count(),
                                    terminal_columns()) +
               "\033[K");
}

std::string progress_text(const RunCounters& counters, double seconds, size_t columns) {
  uint64_t position = RunCounters::read(counters.input_position);
  // The size is known for a capture read from a file as it lies, not for a
  // stream or a decompressed file.
  uint64_t size = RunCounters::read(counters.input_size);
  uint64_t groups = RunCounters::read(counters.groups);
  std::string line;
  switch (RunPhase(RunCounters::read(counters.phase))) {
    case RunPhase::kNamingFiles:
      line = "naming files " + with_commas(RunCounters::read(counters.files_named)) + " / " +
             with_commas(groups);
      break;
    case RunPhase::kFinishingArchive:
      line = "writing the flow table and index of " + with_commas(groups) + " flows";
      break;
    case RunPhase::kReading:
      if (size > 0) {
        // Capped at 1 because a larger fraction would make the count of dots below negative, and
        // huge once converted to size_t. Halfway, the bar has 12 of its 24 places filled and shows
        // 50%.
        double fraction = std::min(1.0, double(position) / double(size));
        int filled = int(fraction * kBarWidth);
        char pct[16];
        std::snprintf(pct, sizeof pct, "%3d%% ", int(fraction * 100));
        line = "[" + std::string(size_t(filled), '#') + std::string(size_t(kBarWidth - filled), '.') +
               "] " + pct + human_bytes(double(position)) + " / " + human_bytes(double(size));
      } else {
        line = human_bytes(double(position)) + " read";
      }
      line += "  " + with_commas(RunCounters::read(counters.packets_read)) + " packets  " +
              with_commas(groups) + (RunCounters::read(counters.stream_sessions) ? " stream files" : " groups");
      // The average rate since the start, not the current one; at zero seconds it is left out to
      // avoid dividing by zero.
      if (seconds > 0) line += "  " + human_bytes(double(position) / seconds) + "/s";
      break;
  }
  // A line longer than the terminal would wrap, and each redraw would then
  // leave a line behind.
  if (columns > 0 && line.size() >= columns) line.resize(columns - 1);
  return line;
}

}  // namespace flowsieve::cli
