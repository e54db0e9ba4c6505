// The `flowsieve` command: split, archive, list and export captures from the
// shell, with the same core and the same messages as the Python module.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <unordered_set>

#include "archive/builder.h"
#include "archive/format.h"
#include "archive/query.h"
#include "archive/search_keys.h"
#include "cli/args.h"
#include "cli/progress.h"
#include "packet/ip_address.h"
#include "split/driver.h"
#include "util/os.h"
#include "util/output_files.h"

#ifndef FLOWSIEVE_VERSION
// Used when the build does not define the version; --version then prints this word.
#define FLOWSIEVE_VERSION "unknown"
#endif

namespace flowsieve::cli {
namespace {

// Scripts can tell a run that failed (1) from a command line that was wrong (2). A run stopped by
// a signal returns 128 plus the signal's number instead, see run_with_progress.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
const char* const kProgram = "flowsieve";

// An option-value failure (an unknown strategy, say) is a usage error.
int exit_code_for(const Error& error) { return error.kind == ErrorKind::kValue ? kExitUsage : kExitFailure; }

// Text without the " (os error N)" that the module's messages give the
// system's descriptions: the command words them as the shell's tools do.
std::string without_error_codes(std::string text) {
  // A match is erased only when digits and a closing parenthesis follow it: "No such file or
  // directory (os error 2)" loses its tail, while "(os error x)" in a file name stays as it is.
  static constexpr std::string_view kCode = " (os error ";
  for (size_t at = text.find(kCode); at != std::string::npos; at = text.find(kCode, at + 1)) {
    size_t end = at + kCode.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > at + kCode.size() && end < text.size() && text[end] == ')') text.erase(at, end + 1 - at);
  }
  return text;
}

// "flowsieve: FILE: message: cause": the file the failure is about, where
// the message does not name it, and what caused it, where the message is
// one of flowsieve's own.
int report(const Error& error) {
  std::string text = error.message;
  if (!error.cause.empty()) text += ": " + error.cause;
  // A message that already contains the subject is left alone, so that a path is not printed
  // twice.
  if (!error.subject.empty() && text.find(error.subject) == std::string::npos) {
    text = error.subject + ": " + text;
  }
  std::cerr << kProgram << ": " << without_error_codes(std::move(text)) << "\n";
  return exit_code_for(error);
}

// For mistakes on the command line: adds a pointer to the command's help, which report does not,
// and returns the usage code whatever the error's kind was.
int usage_failure(const CommandDeclaration& command, const std::string& message) {
  std::cerr << kProgram << " " << command.name << ": " << message << "\n"
            << "Try '" << kProgram << " " << command.name << " --help'.\n";
  return kExitUsage;
}

// The options that several commands share. The command declarations below copy them while the
// program's static objects are being initialised, which within one file happens in order of
// definition, so these must stay above the commands that use them.
const OptionDeclaration kStrategy{"strategy", 's', "NAME",
                           "session, flow, host, hostpair, mac, bssid or nosplit (default session)"};
const OptionDeclaration kIpFilter{"ip", 0, "ADDRESS", "keep packets from or to this address (repeatable)", true};
const OptionDeclaration kPortFilter{"port", 0, "PORT", "keep packets from or to this port (repeatable)", true};
const OptionDeclaration kQuiet{"quiet", 'q', "", "no progress bar and no account at the end"};
const OptionDeclaration kSync{"sync", 0, "",
                       "write the output to disk before it takes its final name, so that it "
                       "survives a power loss"};
const OptionDeclaration kHelp{"help", 'h', "", "show this help"};
const OptionDeclaration kInOrder{"in-order", 'a', "",
                          "read the inputs one after another, as given, instead of merging their "
                          "packets by time"};
const OptionDeclaration kTunnels{"tunnels", 0, "MODE",
                          "inner keys a tunnelled packet by the packet inside it (GRE, ERSPAN, "
                          "VXLAN, Geneve, GTP-U, IP in IP; the default), outer by the tunnel's "
                          "own header"};
const OptionDeclaration kRecursive{"recursive", 'r', "", "take the captures of directories' subdirectories too"};

// The first INPUT makes one input compulsory and INPUT... takes any more. The output is not
// declared as a positional, because it may also come through -o; inputs_and_output sorts that out
// after parsing.
const CommandDeclaration kSplit{
    "split",
    "Split captures into one file per group in OUTDIR.\n\n"
    "INPUT... -o OUTDIR, or INPUT OUTDIR for one input. Inputs are pcap or pcapng captures,\n"
    "plain or compressed (gzip, zstd, lz4, xz), directories of them, and - for standard input;\n"
    "several are read as one capture, their packets merged by time. A capture cut short in\n"
    "the middle of a record is read up to the cut, with a warning.",
    {"INPUT", "INPUT..."},
    {{"output", 'o', "OUTDIR", "the directory of the output files"},
     {"prefix", 0, "TEXT", "start the output names with TEXT (default: the first input's name)"},
     kInOrder,
     kRecursive,
     kStrategy,
     kTunnels,
     {"max-sessions", 0, "N", "most output files open at once (default 10000)"},
     {"buffer-bytes", 0, "N", "write buffer of each open file (default 10000)"},
     kIpFilter,
     kPortFilter,
     {"output-type", 't', "TYPE",
      "pcap; pcapng, which keeps each packet's interface, link type and nanoseconds; l7 for "
      "the application payload; or stream for each session's reassembled bytes, a file for "
      "each side (default pcap)"},
     kSync,
     kQuiet,
     kHelp}};

const CommandDeclaration kArchive{
    "archive",
    "Build an indexed .fsieve archive of captures.\n\n"
    "INPUT... -o OUTPUT, or INPUT OUTPUT for one input; inputs as for split. An existing\n"
    "OUTPUT that is not a flowsieve archive is never replaced without --force.",
    {"INPUT", "INPUT..."},
    {{"output", 'o', "OUTPUT", "the archive to write"},
     {"force", 'f', "", "replace OUTPUT even when it is not a flowsieve archive"},
     kInOrder,
     kRecursive,
     kStrategy, kTunnels, kIpFilter, kPortFilter, kSync, kQuiet, kHelp}};

const CommandDeclaration kFlows{
    "flows",
    "List the flows of an archive; --ip, --port and --proto narrow the list (all must match).",
    {"ARCHIVE"},
    {{"ip", 0, "ADDRESS", "flows from or to this address"},
     {"port", 0, "PORT", "flows from or to this port"},
     {"proto", 0, "NAME", "tcp, udp, icmp, icmpv6, or a protocol number"},
     {"json", 0, "", "one JSON object per line instead of a table"},
     kHelp}};

// With an optional ID... the parser cannot tell what is meant, so cmd_export decides from the IDs
// and PATH whether to write one file or a directory of them. It also enforces that -o is given,
// since the declarations have no notion of a required option.
const CommandDeclaration kExport{
    "export",
    "Export flows of an archive as pcap files.\n\n"
    "The flows named by their IDs go into one pcap file PATH (or standard output with -o -),\n"
    "merged in time order; with no IDs, or when PATH is a directory, each flow goes into\n"
    "directory PATH as flow_ID.pcap.",
    {"ARCHIVE", "ID..."},
    {{"output", 'o', "PATH", "directory, file, or - for standard output (required)"}, kSync, kHelp}};

// The order here is the order in the help. run looks names up in this list and then picks the
// function by comparing pointers, so a new command needs an entry here and a branch there.
const CommandDeclaration* const kCommands[] = {&kSplit, &kArchive, &kFlows, &kExport};

std::string top_help() {
  std::string out = std::string("usage: ") + kProgram +
                     " COMMAND [options] ...\n\nSplit packet captures into flows, fast.\n\ncommands:\n";
  for (const CommandDeclaration* c : kCommands) {
    // The first line of the summary serves as the short description; a summary without a newline
    // is taken whole, because substr accepts npos as a length.
    std::string first = c->summary.substr(0, c->summary.find('\n'));
    // Pads names to a column of ten. A name longer than ten characters would make this unsigned
    // subtraction wrap around, so widen the column before adding one.
    out += "  " + c->name + std::string(10 - c->name.size(), ' ') + first + "\n";
  }
  out += "\n" + std::string(kProgram) + " COMMAND --help shows a command's options; " + kProgram +
         " --version its version.\n";
  return out;
}

// The --ip values, each an address: a mistyped one, or a network such as
// 10.0.0.0/8, would otherwise match no packet's address and be ignored.
Result<std::vector<std::string>> addresses_of(const ParsedArgs& args) {
  for (const std::string& text : args.all("ip")) {
    if (!parse_ip_address(text)) {
      return fail(ErrorKind::kValue, "invalid value for --ip: '" + text + "' (an IPv4 or IPv6 address)");
    }
  }
  // The texts themselves are returned, not the parsed addresses: the parsing above is a check, and
  // the options of a split or a build take text.
  return args.all("ip");
}

// option is both the key of the parsed values and the name shown in the message, so it must be the
// declared long name. The limit of 65535 makes the narrowing below lossless.
Result<std::vector<uint16_t>> ports_of(const ParsedArgs& args, const std::string& option) {
  std::vector<uint16_t> ports;
  for (const std::string& text : args.all(option)) {
    Result<uint64_t> port = parse_unsigned(option, text, UINT16_MAX);
    if (!port) return std::unexpected(port.error());
    ports.push_back(uint16_t(*port));
  }
  return ports;
}

// The inputs and the output of a split or a build: INPUT... -o OUTPUT, or
// INPUT OUTPUT for one input.
Result<std::pair<std::vector<std::string>, std::string>> inputs_and_output(const ParsedArgs& args,
                                                                           const char* output) {
  // With -o, all positionals are inputs. The parser has already required at least one, so the
  // callers may read the first input without testing for an empty list.
  if (std::optional<std::string> o = args.last("output")) return std::pair(args.positionals, *o);
  // Without -o exactly two arguments are accepted. With three, a.pcap b.pcap out, the last could
  // be an input or the output, so that is refused instead of guessed.
  if (args.positionals.size() == 2) {
    return std::pair(std::vector<std::string>{args.positionals[0]}, args.positionals[1]);
  }
  return fail(ErrorKind::kValue, std::string("missing ") + output +
                                     ": give it with -o, or as the second of two arguments");
}

// The --strategy value, checked before anything is read: a name that is
// not one is a usage error that lists the names.
Result<std::optional<std::string>> strategy_of(const ParsedArgs& args) {
  std::optional<std::string> name = args.last("strategy");
  // The parsed strategy is dropped and the name passed on. No value means the option was not
  // given, and the callers then keep the default of their options structure.
  if (name && !parse_strategy(*name)) {
    return fail(ErrorKind::kValue, parse_strategy(*name).error().message + ". Valid: " + strategy_names());
  }
  return name;
}

// The --proto value of flows: a name or a protocol number.
Result<uint8_t> protocol_of(const std::string& text) {
  // Text made of digits is read as a number and anything else as a name, so 256 is reported as out
  // of range and not as an unknown protocol. Empty text goes to the name lookup, which refuses it.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    Result<uint64_t> number = parse_unsigned("proto", text, UINT8_MAX);
    if (!number) return std::unexpected(number.error());
    return uint8_t(*number);
  }
  Result<uint8_t> number = archive::parse_protocol_name(text);
  if (!number) return fail(ErrorKind::kValue, number.error().message + ", or a number from 0 to 255");
  return number;
}

// Whether --tunnels asks for the outer header.
Result<bool> outer_tunnels_of(const ParsedArgs& args) {
  std::optional<std::string> mode = args.last("tunnels");
  if (!mode || *mode == "inner") return false;
  if (*mode == "outer") return true;
  return fail(ErrorKind::kValue, "Unknown tunnels mode: " + *mode + ". Valid: inner, outer");
}

// Without --in-order the packets of several inputs are merged by time, so the order of paths
// matters for the result mainly when that flag is set.
CaptureInputs capture_inputs(const ParsedArgs& args, std::vector<std::string> paths) {
  return {std::move(paths), args.has("in-order"), args.has("recursive")};
}

// SIGINT and SIGTERM stop a split or a build the way a failure does; the
// core asks stop_signalled() now and then.
volatile sig_atomic_t g_stop_signal = 0;

// Storing to a volatile sig_atomic_t is among the few things a signal handler may do. Printing and
// cleaning up are left to the normal code path once the core has noticed the flag.
void on_stop_signal(int signal_number) { g_stop_signal = signal_number; }

bool stop_signalled() { return g_stop_signal != 0; }

void catch_stop_signals() {
  // Zeroed, so SA_RESTART is not set: a system call that is blocked when the signal arrives fails
  // with EINTR instead of resuming, and the run gets a chance to notice the request.
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Runs a split or a build with a progress line and the account at the end.
// left_behind: what a stopped run leaves, and where.
int run_with_progress(bool quiet, const std::string& left_behind,
                      const std::function<Status(RunCounters*, std::vector<CutInput>*)>& operation) {
  // Owned here and lent to the operation by pointer. Both are declared before the progress line,
  // so they are destroyed after it.
  RunCounters counters;
  std::vector<CutInput> cut;
  auto start = std::chrono::steady_clock::now();
  // Installed before the operation begins, so that an early Ctrl-C also takes the orderly path.
  // The handlers stay in place afterwards.
  catch_stop_signals();
  // Progress is shown only on a terminal, which keeps it out of logs and pipes; --quiet turns it
  // off there too.
  ProgressLine progress(counters, !quiet && ::isatty(STDERR_FILENO));
  Status done = operation(&counters, &cut);
  // Stopped before the messages below, whatever the outcome, so that they do not mix with the
  // progress line.
  progress.stop();
  if (!done && done.error().kind == ErrorKind::kStopped) {
    // Copied once, so that the name printed and the exit code agree even if a second signal
    // arrives in between.
    int signal_number = g_stop_signal;
    std::cerr << kProgram << ": stopped by " << (signal_number == SIGINT ? "SIGINT" : "SIGTERM") << "; "
              << left_behind << "\n";
    // The shell's convention for a process ended by a signal: 130 for SIGINT (2), 143 for SIGTERM
    // (15).
    return 128 + signal_number;
  }
  if (!done) return report(done.error());
  // As tcpdump and tshark do: every packet before the cut, and a warning.
  for (const CutInput& c : cut) {
    // Printed even with --quiet, which silences the progress and the account but not warnings. The
    // exit code stays 0, as the run itself succeeded.
    std::cerr << kProgram << ": warning: " << c.name << ": cut short in the middle of a record at byte "
              << c.offset << "; its packets before that were read\n";
  }
  if (!quiet) {
    // The steady clock does not jump when the system time is set, so the duration cannot come out
    // negative.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cerr << kProgram << ": " << account_line(counters, seconds) << "\n";
  }
  return 0;
}

// Turns the parsed words into SplitOptions and runs the split. All option values are checked
// first, so a mistake on the command line ends the command before the split starts.
int cmd_split(const ParsedArgs& args) {
  auto io = inputs_and_output(args, "OUTDIR");
  if (!io) return usage_failure(kSplit, io.error().message);
  SplitOptions o;
  o.behaviour = Behaviour::kFull;
  // The first input is given on its own as well as in the full list set two lines below; the two
  // must come from the same parsed result.
  o.input_path = io->first[0];
  o.output_dir = io->second;
  o.inputs = capture_inputs(args, io->first);
  o.file_prefix = args.last("prefix");
  Result<std::optional<std::string>> strategy = strategy_of(args);
  if (!strategy) return usage_failure(kSplit, strategy.error().message);
  // The outer layer is the check's result, the inner one whether --strategy was given at all; when
  // it was not, the default stays.
  if (*strategy) o.strategy = **strategy;
  Result<bool> outer_tunnels = outer_tunnels_of(args);
  if (!outer_tunnels) return usage_failure(kSplit, outer_tunnels.error().message);
  o.outer_tunnels = *outer_tunnels;
  if (auto v = args.last("output-type")) o.output_type = *v;
  if (auto v = args.last("max-sessions")) {
    // Bounded to 32 bits so that the conversion below cannot cut the number: 4294967296 is refused
    // instead of becoming 0.
    Result<uint64_t> n = parse_unsigned("max-sessions", *v, UINT32_MAX);
    if (!n) return usage_failure(kSplit, n.error().message);
    o.max_sessions = uint32_t(*n);
  }
  if (auto v = args.last("buffer-bytes")) {
    Result<uint64_t> n = parse_unsigned("buffer-bytes", *v, UINT64_MAX);
    if (!n) return usage_failure(kSplit, n.error().message);
    o.buffer_bytes = *n;
  }
  Result<std::vector<std::string>> ips = addresses_of(args);
  if (!ips) return usage_failure(kSplit, ips.error().message);
  o.ip_filters = *ips;
  Result<std::vector<uint16_t>> ports = ports_of(args, "port");
  if (!ports) return usage_failure(kSplit, ports.error().message);
  o.port_filters = *ports;
  o.sync = args.has("sync");
  // Lets the split poll for SIGINT and SIGTERM; without it the handlers would swallow both signals
  // and the run could not be interrupted.
  o.should_stop = stop_signalled;
  std::string left_behind = "the files of the run stay in " + o.output_dir + " under temporary names (.NAME.tmp)";
  // The counters and the list of cut inputs live in run_with_progress, so their addresses can be
  // filled in only here, when it calls back. o is captured by reference and outlives the call.
  return run_with_progress(args.has("quiet"), left_behind, [&](RunCounters* counters, std::vector<CutInput>* cut) {
    o.counters = counters;
    o.cut_inputs = cut;
    return split_capture(o);
  });
}

// An existing output file is replaced only when it is an archive already:
// `flowsieve archive a.pcap b.pcap` must not destroy b.pcap.
Status refuse_to_replace(const std::string& path) {
  struct stat st;
  // Nothing is refused when the path cannot be examined, as when it does not exist yet, or when it
  // is not a regular file. stat follows symbolic links, so a link to a capture counts as the
  // capture.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  char magic[sizeof archive::kHeaderMagic] = {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The file must begin with the whole header magic. One that cannot be opened, or is shorter than
  // the magic, an empty file included, does not count as an archive and is refused.
  bool is_archive = fd >= 0 && ::read(fd, magic, sizeof magic) == ssize_t(sizeof magic) &&
                    std::memcmp(magic, archive::kHeaderMagic, sizeof magic) == 0;
  if (fd >= 0) ::close(fd);
  if (is_archive) return {};
  // Being a kValue error, this ends with the usage exit code through report.
  return fail(ErrorKind::kValue, path + " exists and is not a flowsieve archive: not replacing it "
                                 "(--force replaces it)");
}

int cmd_archive(const ParsedArgs& args) {
  auto io = inputs_and_output(args, "OUTPUT");
  if (!io) return usage_failure(kArchive, io.error().message);
  archive::BuildOptions o;
  o.behaviour = Behaviour::kFull;
  // Set up as in cmd_split: the first input alone, then the full list, with values that were not
  // given left at their defaults.
  o.input_path = io->first[0];
  o.output_path = io->second;
  o.inputs = capture_inputs(args, io->first);
  Result<std::optional<std::string>> strategy = strategy_of(args);
  if (!strategy) return usage_failure(kArchive, strategy.error().message);
  if (*strategy) o.strategy = **strategy;
  Result<bool> outer_tunnels = outer_tunnels_of(args);
  if (!outer_tunnels) return usage_failure(kArchive, outer_tunnels.error().message);
  o.outer_tunnels = *outer_tunnels;
  Result<std::vector<std::string>> ips = addresses_of(args);
  if (!ips) return usage_failure(kArchive, ips.error().message);
  o.ip_filters = *ips;
  Result<std::vector<uint16_t>> ports = ports_of(args, "port");
  if (!ports) return usage_failure(kArchive, ports.error().message);
  o.port_filters = *ports;
  o.sync = args.has("sync");
  o.should_stop = stop_signalled;
  // Comes after the option checks and before the build, so a refusal costs no time reading
  // captures.
  if (!args.has("force")) {
    if (Status s = refuse_to_replace(o.output_path); !s) return report(s.error());
  }
  std::string left_behind = "no archive was written; its temporary file " + o.output_path + ".tmp stays";
  // As for a split, the counters and cut inputs belong to run_with_progress and are attached once
  // it calls back.
  return run_with_progress(args.has("quiet"), left_behind, [&](RunCounters* counters, std::vector<CutInput>* cut) {
    o.counters = counters;
    o.cut_inputs = cut;
    return archive::build_archive(o);
  });
}

Result<std::shared_ptr<const archive::ArchiveReader>> open_archive(const std::string& path) {
  Result<std::shared_ptr<const archive::ArchiveReader>> reader = archive::ArchiveReader::open(path);
  // Makes the failure an IO error about this path whatever its kind was, so report names the
  // archive and returns 1, not the usage code.
  if (!reader) return fail_as(ErrorKind::kIO, about(path, reader.error()));
  return reader;
}

// "2004-05-13T10:17:07.311224Z".
std::string utc_time(uint64_t micros) {
  // Splits microseconds into whole seconds and a rest: 1084443427311224 gives 1084443427, which is
  // 2004-05-13T10:17:07, and 311224.
  time_t seconds = time_t(micros / 1000000);
  struct tm tm;
  gmtime_r(&seconds, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Appended where strftime stopped. The zero padding matters: a rest of 5 must read .000005, not
  // .5.
  std::snprintf(buf + n, sizeof buf - n, ".%06uZ", unsigned(micros % 1000000));
  return buf;
}

std::string duration_text(const archive::FlowEntry& e) {
  // Both ends become doubles before the subtraction, so an end earlier than the start gives a
  // negative duration. Whole microseconds are exact in a double up to 2^53, which as a time since
  // 1970 is beyond the year 2200.
  double seconds = (double(e.end_ts) - double(e.start_ts)) / 1e6;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", seconds);
  return buf;
}

// A stored address in its usual text form, or nothing for a flow without IP.
std::optional<std::string> address_of(const archive::Address16& a) {
  if (a == archive::Address16{}) return std::nullopt;
  return ip_text(IpAddress::from_mapped16(a.data()));
}

std::string endpoint(const archive::Address16& a, uint16_t port) {
  std::optional<std::string> text = address_of(a);
  if (!text) return "-";
  bool v6 = text->find(':') != std::string::npos;
  return (v6 ? "[" + *text + "]" : *text) + ":" + std::to_string(port);
}

// An absent address becomes the bare word null, not a quoted string, so a reader of the JSON can
// tell the two apart.
std::string json_string(const std::optional<std::string>& s) {
  return s ? "\"" + *s + "\"" : "null";  // address texts need no escaping
}

Error stdout_failure(int err) { return about("standard output", os_error(ErrorKind::kRuntime, err).error()); }

// Standard output written with write_all, so that a failed write (a full
// disk, say) keeps its error for the message.
class StdoutWriter {
 public:
  // A failed write is not reported here; it is remembered, and the caller learns of it from its
  // last flush. That call is required in any case, since nothing else writes out a buffer that is
  // not yet full.
  void add(const std::string& text) {
    buffer_ += text;
    if (buffer_.size() >= kFlushAt) flush();
  }
  // Writes what is buffered; returns 0 or the errno value of the first failure.
  int flush() {
    // After a first failure nothing more is written, so the output does not continue after a gap
    // and the first errno value is kept.
    if (!error_ && !buffer_.empty()) error_ = write_all(STDOUT_FILENO, Slice(buffer_));
    // Cleared even after a failure, so that the rest of a long listing does not pile up in memory.
    buffer_.clear();
    return error_;
  }

 private:
  static constexpr size_t kFlushAt = 64 * 1024;
  std::string buffer_;
  int error_ = 0;
};

// Numbers, durations included, are written bare and texts quoted. The quoted parts are fixed
// protocol names, times and addresses, none of which contains a character that JSON would need
// escaped.
void print_json(const archive::FlowEntry& e, StdoutWriter& out) {
  out.add("{\"id\":" + std::to_string(e.id) + ",\"proto\":" + std::to_string(unsigned(e.proto)) +
          ",\"proto_name\":\"" + archive::protocol_name(e.proto) +
          "\",\"src_addr\":" + json_string(address_of(e.src_addr)) +
          ",\"src_port\":" + std::to_string(e.src_port) +
          ",\"dst_addr\":" + json_string(address_of(e.dst_addr)) +
          ",\"dst_port\":" + std::to_string(e.dst_port) +
          ",\"packets\":" + std::to_string(e.packet_count) +
          ",\"bytes\":" + std::to_string(e.total_bytes) + ",\"start\":\"" + utc_time(e.start_ts) +
          "\",\"end\":\"" + utc_time(e.end_ts) + "\",\"duration\":" + duration_text(e) + "}\n");
}

// Ties together the rows, the header, the alignment flags and the widths of the table; a new
// column has to be added to all of them.
constexpr size_t kColumns = 8;
using Row = std::array<std::string, kColumns>;
using FlowVisitor = std::function<void(const archive::FlowEntry&)>;
// Calls its visitor with each flow to be listed, in order.
using FlowWalk = std::function<void(const FlowVisitor&)>;

// The order of the cells must match the header and the alignment flags in print_table. It is
// called twice for a listed flow, once to measure and once to print, and must give the same text
// both times.
Row table_row(const archive::FlowEntry& e) {
  return {std::to_string(e.id), archive::protocol_name(e.proto), endpoint(e.src_addr, e.src_port),
          endpoint(e.dst_addr, e.dst_port), with_commas(e.packet_count), with_commas(e.total_bytes),
          utc_time(e.start_ts), duration_text(e)};
}

// Prints the flows as an aligned table, a row at a time: a first walk over
// them finds the widths, so that no row is kept.
void print_table(const FlowWalk& for_each_flow, StdoutWriter& out) {
  const Row header = {"ID", "PROTO", "SOURCE", "DESTINATION", "PACKETS", "BYTES", "START (UTC)", "DURATION"};
  // Numbers are aligned to the right so that their digits line up, and texts to the left.
  constexpr bool kRight[kColumns] = {true, false, false, false, true, true, false, true};
  std::array<size_t, kColumns> width{};
  auto widen = [&](const Row& row) {
    for (size_t i = 0; i < kColumns; ++i) width[i] = std::max(width[i], row[i].size());
  };
  // The header counts too: a column of short values is still as wide as its title.
  widen(header);
  for_each_flow([&](const archive::FlowEntry& e) { widen(table_row(e)); });
  auto print = [&](const Row& row) {
    std::string line;
    for (size_t i = 0; i < kColumns; ++i) {
      // Cannot wrap below zero, because the first walk measured this same row. That holds as long
      // as both walks visit the same flows.
      std::string pad(width[i] - row[i].size(), ' ');
      // A left-aligned last column would get no padding, so that lines do not end in blanks.
      line += kRight[i] ? pad + row[i] : row[i] + (i + 1 < kColumns ? pad : "");
      if (i + 1 < kColumns) line += "  ";
    }
    out.add(line + "\n");
  };
  print(header);
  for_each_flow([&](const archive::FlowEntry& e) { print(table_row(e)); });
}

int cmd_flows(const ParsedArgs& args) {
  // The search keys are checked before the archive is opened: a mistake on
  // the command line is reported as such whatever the archive.
  std::optional<archive::Address16> address;
  std::optional<uint16_t> port;
  std::optional<uint8_t> protocol;
  if (auto ip = args.last("ip")) {
    // Gives the key in the 16-byte form that the archive stores, so an IPv4 text is looked up by
    // its mapped address.
    Result<archive::Address16> key = archive::parse_search_address(*ip);
    if (!key) return report(key.error());
    address = *key;
  }
  if (auto text = args.last("port")) {
    Result<uint64_t> p = parse_unsigned("port", *text, UINT16_MAX);
    if (!p) return usage_failure(kFlows, p.error().message);
    port = uint16_t(*p);
  }
  if (auto proto = args.last("proto")) {
    Result<uint8_t> number = protocol_of(*proto);
    if (!number) return usage_failure(kFlows, number.error().message);
    protocol = *number;
  }

  auto reader = open_archive(args.positionals[0]);
  if (!reader) return report(reader.error());
  // The shared pointer in reader keeps the archive open until the function returns, and with it
  // this reference, the flow table and the pointers the searches find.
  const archive::ArchiveReader& r = **reader;
  const std::vector<archive::FlowEntry>& table = r.flows();
  // Each search narrows the flows listed, a bit per flow; the list keeps
  // the flow table's order.
  std::vector<bool> listed;
  // Takes the result of one search. The first becomes the list and later ones are intersected with
  // it: if the address matches flows 0 and 2 and the port flows 2 and 3, flow 2 is left.
  auto narrow = [&](const std::vector<const archive::FlowEntry*>& found) {
    std::vector<bool> hit(table.size());
    // The distance from the start of the table is the flow's index, which requires that the
    // searches return pointers into this very table and not to copies. A flow found twice just
    // sets its bit again.
    for (const archive::FlowEntry* e : found) hit[size_t(e - table.data())] = true;
    if (listed.empty()) {
      listed = std::move(hit);
    } else {
      for (size_t i = 0; i < table.size(); ++i) listed[i] = listed[i] && hit[i];
    }
  };
  if (address) narrow(archive::find_by_address(r, *address));
  if (port) narrow(archive::find_by_port(r, *port));
  if (protocol) narrow(archive::find_by_protocol(r, *protocol));
  // Without any search listed stays empty and must not be indexed, so this case is kept apart from
  // a search that found nothing, whose bits exist but are all false.
  const bool all = !address && !port && !protocol;
  // Handed over as a function because print_table needs to go through the flows twice, while the
  // JSON output needs one pass.
  FlowWalk for_each_flow = [&](const FlowVisitor& visit) {
    for (size_t i = 0; i < table.size(); ++i) {
      if (all || listed[i]) visit(table[i]);
    }
  };
  StdoutWriter out;
  if (args.has("json")) {
    for_each_flow([&](const archive::FlowEntry& e) { print_json(e, out); });
  } else {
    print_table(for_each_flow, out);
  }
  // Writes the remainder and brings up any earlier failure as well, so a full disk ends in an
  // error message and exit code 1.
  int err = out.flush();
  return err ? report(stdout_failure(err)) : 0;
}

// Writes one flow's pcap file at path, through its temporary file.
Status export_to_file(const std::string& path, const std::string& pcap, const OutputOptions& options) {
  // The bytes go to a temporary file that takes the final name as the last step, so a failure
  // while writing does not leave half a capture at path.
  Result<OutputFile> out = OutputFile::create(path, options);
  if (!out) return std::unexpected(out.error());
  if (int err = write_all(out->fd(), Slice(pcap))) return os_error(ErrorKind::kRuntime, err);
  // Closed before the rename, because closing can still report a failed write, and the file must
  // not take its final name then.
  if (Status s = out->close(); !s) return s;
  if (int err = out->rename_into_place()) return os_error(ErrorKind::kRuntime, err);
  return {};
}

// Writes each flow as flow_ID.pcap into the directory at path: every one of
// them, or after a failure none. A flow whose id came before is skipped.
Status export_to_directory(const std::string& path, const archive::ArchiveReader& r,
                           const std::vector<const archive::FlowEntry*>& flows, OutputOptions options) {
  Result<std::unique_ptr<OutputDir>> opened = OutputDir::open(path, std::move(options));
  if (!opened) return std::unexpected(opened.error());
  OutputDir& dir = **opened;
  // Covers both kinds of names made below, flow_ID.pcap and .flow_ID.pcap.tmp, and runs before any
  // file is created.
  if (Status s = dir.refuse_inputs_among({"flow_", ".flow_"}); !s) return s;
  std::string final_name, temp_name;
  // Fills the two shared strings in place. The pointers taken from them are good until the next
  // call, so they have to be used before another flow is named.
  auto name = [&](const archive::FlowEntry& e) {
    final_name = "flow_" + std::to_string(e.id) + ".pcap";
    temp_name = "." + final_name + ".tmp";
  };
  // Runs in parallel with finals_free: entry i of both describes the same flow, and commit asks
  // for them by that index.
  std::vector<const archive::FlowEntry*> written;
  std::vector<bool> finals_free;
  std::unordered_set<uint64_t> ids;
  // One budget for the whole export, so what is counted against it adds up over the flows instead
  // of starting afresh for each file.
  archive::ExportBudget budget(r);
  for (const archive::FlowEntry* e : flows) {
    if (!ids.insert(e->id).second) continue;
    Result<std::string> pcap = archive::flow_pcap(r, *e, &budget);
    if (!pcap) return std::unexpected(pcap.error());
    name(*e);
    OutputDir::NewFile file = dir.create(temp_name.c_str(), final_name.c_str());
    // On failure fd holds the negated errno value, so the sign is turned back for the message.
    if (file.fd < 0) return os_error(ErrorKind::kRuntime, -file.fd);
    int err = write_all(file.fd, Slice(*pcap));
    // Closed even when the write failed, so the descriptor does not leak; the write's error is the
    // one reported, being the earlier of the two.
    int close_err = close_fd(file.fd);
    if (err || close_err) return os_error(ErrorKind::kRuntime, err ? err : close_err);
    written.push_back(e);
    finals_free.push_back(file.final_free);
  }
  // Reached only once all files are written and closed. Until then they have temporary names, so a
  // failure on the last flow leaves none of the earlier ones under its final name.
  return dir.commit(written.size(), [&](size_t i) {
    name(*written[i]);
    // Points into the shared strings, which live outside this function and therefore survive its
    // return, until the next index is asked for.
    return OutputDir::Move{temp_name.c_str(), final_name.c_str(), finals_free[i], false};
  });
}

// Follows symbolic links, and is false for a path that does not exist. An export of named flows to
// a new path therefore makes a file, unless the path ends in a slash.
bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int cmd_export(const ParsedArgs& args) {
  std::optional<std::string> output = args.last("output");
  if (!output) return usage_failure(kExport, "missing -o PATH");
  // The IDs are checked before the archive is opened, as usage errors.
  std::vector<uint64_t> ids;
  // Starts at 1, because the first positional is the archive.
  for (size_t i = 1; i < args.positionals.size(); ++i) {
    Result<uint64_t> id = parse_unsigned("ID", args.positionals[i], UINT64_MAX);
    // The message is replaced, since the one from parse_unsigned would speak of an option --ID
    // that does not exist.
    if (!id) return usage_failure(kExport, "invalid flow id '" + args.positionals[i] + "'");
    ids.push_back(*id);
  }
  if (*output == "-" && ids.empty()) {
    return usage_failure(kExport, "standard output takes the flows named by their IDs; name at least one");
  }
  auto reader = open_archive(args.positionals[0]);
  if (!reader) return report(reader.error());
  const archive::ArchiveReader& r = **reader;

  std::vector<const archive::FlowEntry*> chosen;
  // All IDs are looked up before any output is made, so one unknown ID fails the command without
  // leaving files behind.
  for (uint64_t id : ids) {
    const archive::FlowEntry* e = r.find_id(id);
    if (!e) return report(Error{ErrorKind::kValue, "No flow with id " + std::to_string(id)});
    chosen.push_back(e);
  }
  // Must be noted before the list is filled with all flows below; afterwards the two cases look
  // the same.
  bool named = !chosen.empty();
  if (!named) {
    for (const archive::FlowEntry& e : r.flows()) chosen.push_back(&e);
  }

  // Flows named by their IDs go into one file, merged in time order, unless
  // PATH is a directory; all flows go into a directory.
  bool one_file = *output == "-" || (named && !is_directory(*output) && !output->ends_with("/"));
  OutputOptions output_options;
  // Identifies the archive being read as an input, so that the export does not replace it.
  output_options.inputs.push_back(r.file_id());
  output_options.sync = args.has("sync");
  Status exported;
  if (one_file) {
    std::vector<const archive::FlowEntry*> unique;
    std::unordered_set<uint64_t> seen;
    for (const archive::FlowEntry* e : chosen) {
      // An ID given twice is exported once, at its first place: 3 5 3 becomes 3 5.
      // export_to_directory does this for itself, so only this branch needs it.
      if (seen.insert(e->id).second) unique.push_back(e);
    }
    archive::ExportBudget budget(r);
    // The whole capture is built in memory first, so a failure here leaves no partial output, not
    // even on standard output.
    Result<std::string> pcap = archive::flows_pcap(r, unique, &budget);
    if (!pcap) return report(pcap.error());
    if (*output == "-") {
      int err = write_all(STDOUT_FILENO, Slice(*pcap));
      return err ? report(stdout_failure(err)) : 0;
    }
    exported = export_to_file(*output, *pcap, output_options);
  } else {
    // The options are moved because this is their last use; the other branch merely lends them.
    exported = export_to_directory(*output, r, chosen, std::move(output_options));
  }
  return exported ? 0 : report(about(*output, exported.error()));
}

// Settles the words that stand in place of a command first, then finds the command, parses its
// words and hands over. The return value is the exit code of the process.
int run(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) {
    // A bare call counts as a usage mistake, so the help goes to standard error; when asked for it
    // goes to standard output, where it can be piped.
    std::cerr << top_help();
    return kExitUsage;
  }
  const std::string& first = words[0];
  if (first == "--help" || first == "-h" || first == "help") {
    // help COMMAND: that command's help.
    for (const CommandDeclaration* c : kCommands) {
      // Needs exactly one word after help. An unknown name, or more than one word, falls through
      // to the error below.
      if (first == "help" && words.size() == 2 && c->name == words[1]) {
        std::cout << help_text(kProgram, *c);
        return 0;
      }
    }
    if (first == "help" && words.size() > 1) {
      std::cerr << kProgram << ": unknown command '" << words[1] << "'\n\n" << top_help();
      return kExitUsage;
    }
    std::cout << top_help();
    return 0;
  }
  if (first == "--version" || first == "-V") {
    std::cout << kProgram << " " << FLOWSIEVE_VERSION << "\n";
    return 0;
  }
  const CommandDeclaration* command = nullptr;
  for (const CommandDeclaration* c : kCommands) {
    if (c->name == first) command = c;
  }
  if (!command) {
    std::cerr << kProgram << ": unknown command '" << first << "'\n\n" << top_help();
    return kExitUsage;
  }
  std::vector<std::string> rest(words.begin() + 1, words.end());
  // The result is not examined yet, because a request for help must still be answered when the
  // parse failed.
  Result<ParsedArgs> args = parse_args(*command, rest);
  // --help (or -h) wins over everything else on the line, mistakes included.
  auto asks_for_help = [](const std::string& word) { return word == "--help" || word == "-h"; };
  // Two tests are needed: the parsed form finds -h inside a bundle such as -qh, and the scan of
  // the raw words finds it when another word is wrong. The scan looks at words alone, so -h given
  // as the value of an option also shows the help.
  if ((args && args->has("help")) || std::any_of(rest.begin(), rest.end(), asks_for_help)) {
    std::cout << help_text(kProgram, *command);
    return 0;
  }
  if (!args) return usage_failure(*command, args.error().message);
  // Comparing addresses works because command came from kCommands, which points at these same
  // objects. Whatever is not matched here is taken to be export.
  if (command == &kSplit) return cmd_split(*args);
  if (command == &kArchive) return cmd_archive(*args);
  if (command == &kFlows) return cmd_flows(*args);
  return cmd_export(*args);
}

}  // namespace
}  // namespace flowsieve::cli

int main(int argc, char** argv) {
  // A file-size limit then fails the write that passes it ("File too large"),
  // reported as any other failure, instead of killing the process.
  signal(SIGXFSZ, SIG_IGN);
  // The functions below return their failures as values; this catches exceptions of the standard
  // library, such as running out of memory, so that they end in a message and not in an abort.
  try {
    return flowsieve::cli::run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << "flowsieve: Out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << "flowsieve: " << e.what() << "\n";
  }
  // The same code as kExitFailure, which is local to the namespace above. It is reached only after
  // an exception.
  return 1;
}
