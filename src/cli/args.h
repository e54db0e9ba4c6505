// A small declarative command-line parser: positional arguments, long and
// short options with values, repeatable options, "--" and "-" handled the
// usual way.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace flowsieve::cli {

struct OptionDeclaration {
  std::string name;     // long name without dashes, e.g. "strategy"
  char short_name = 0;  // e.g. 'o', or 0
  std::string value;    // the value's name in the help ("NAME"); empty for a flag
  std::string help;
  bool repeatable = false;
};

struct CommandDeclaration {
  std::string name;  // "split", ...
  std::string summary;
  std::vector<std::string> positionals;  // names; a trailing "NAME..." takes any number
  std::vector<OptionDeclaration> options;
};

struct ParsedArgs {
  std::vector<std::string> positionals;
  std::map<std::string, std::vector<std::string>> values;  // flags hold one empty value

  bool has(const std::string& name) const { return values.count(name) > 0; }
  // The last value given for an option, if any.
  std::optional<std::string> last(const std::string& name) const;
  const std::vector<std::string>& all(const std::string& name) const;
};

// Parses args (the words after the command name). Failures are usage errors
// (kValue) whose message says what is wrong.
Result<ParsedArgs> parse_args(const CommandDeclaration& command, const std::vector<std::string>& args);

// The help text of a command, ending with a newline.
std::string help_text(const std::string& program, const CommandDeclaration& command);

// Strict unsigned decimal numbers for option values.
Result<uint64_t> parse_unsigned(const std::string& option, const std::string& text, uint64_t max);

}  // namespace flowsieve::cli
