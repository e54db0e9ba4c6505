/*
 * Parses a command's words against its declaration and writes the help from that same declaration,
 * so the two agree on what exists. parse_args walks the words once, left to right, sorting them
 * into positionals and option values keyed by long name, and then checks the number of
 * positionals. Values stay text here; parse_unsigned turns them into numbers for callers that want
 * them. Mistakes are returned as kValue errors, and printing is left to the caller.
 */
#include "cli/args.h"

#include <algorithm>

namespace flowsieve::cli {
namespace {

std::unexpected<Error> usage_error(std::string message) {
  return fail(ErrorKind::kValue, std::move(message));
}

const OptionDeclaration* find_long(const CommandDeclaration& command, const std::string& name) {
  for (const OptionDeclaration& o : command.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

const OptionDeclaration* find_short(const CommandDeclaration& command, char c) {
  for (const OptionDeclaration& o : command.options) {
    if (o.short_name == c) return &o;
  }
  return nullptr;
}

bool is_variadic(const std::string& positional) { return positional.ends_with("..."); }

}  // namespace

std::optional<std::string> ParsedArgs::last(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

const std::vector<std::string>& ParsedArgs::all(const std::string& name) const {
  // The returned reference needs something that outlives the call when the option was not given,
  // hence one shared empty list.
  static const std::vector<std::string> kNone;
  auto it = values.find(name);
  return it == values.end() ? kNone : it->second;
}

Result<ParsedArgs> parse_args(const CommandDeclaration& command, const std::vector<std::string>& args) {
  ParsedArgs parsed;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone - is an ordinary argument, and after -- even a word such as -x lands here.
    if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
      parsed.positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    const OptionDeclaration* option;
    std::optional<std::string> inline_value;
    if (arg.starts_with("--")) {
      std::string name = arg.substr(2);
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
      option = find_long(command, name);
      if (!option) return usage_error("unknown option --" + name);
    } else {
      // Short flags bundle (-qa); the first option that takes a value takes
      // the rest of the word, or the next word (-qs flow, -sflow).
      size_t at = 1;
      for (;;) {
        option = find_short(command, arg[at]);
        if (!option) return usage_error(std::string("unknown option -") + arg[at]);
        // Stops at an option that takes a value, or at the last letter. In -qs flow, q is recorded
        // as a flag and s ends the word, so the value is the next word; in -sflow the loop stops
        // at s and flow becomes the inline value.
        if (!option->value.empty() || at + 1 == arg.size()) break;
        parsed.values[option->name].assign(1, "");
        ++at;
      }
      if (at + 1 < arg.size()) inline_value = arg.substr(at + 1);
    }
    std::vector<std::string>& values = parsed.values[option->name];
    if (option->value.empty()) {
      // Reached by the long form, such as --quiet=yes: a bundle that ends in a flag has no letters
      // left to become an inline value.
      if (inline_value) return usage_error("option --" + option->name + " takes no value");
      values.assign(1, "");
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) return usage_error("option --" + option->name + " needs a value");
      // The next word is taken whatever it looks like, which lets -o - pass a dash as the value.
      inline_value = args[++i];
    }
    // A second value of an option that takes one would silently replace the
    // first.
    if (!option->repeatable && !values.empty()) {
      return usage_error("option --" + option->name + " is given more than once");
    }
    values.push_back(*inline_value);
  }

  size_t fixed = command.positionals.size();
  // A trailing NAME... may match nothing, so it is left out of the required number: INPUT,
  // INPUT... needs one word and takes more.
  bool variadic = fixed > 0 && is_variadic(command.positionals.back());
  if (variadic) --fixed;
  if (parsed.positionals.size() < fixed) {
    return usage_error("missing " + command.positionals[parsed.positionals.size()]);
  }
  if (!variadic && parsed.positionals.size() > fixed) {
    return usage_error("unexpected argument '" + parsed.positionals[fixed] + "'");
  }
  return parsed;
}

std::string help_text(const std::string& program, const CommandDeclaration& command) {
  std::string out = "usage: " + program + " " + command.name;
  if (!command.options.empty()) out += " [options]";
  for (const std::string& p : command.positionals) out += " " + (is_variadic(p) ? "[" + p + "]" : p);
  out += "\n\n" + command.summary + "\n";
  if (command.options.empty()) return out;
  out += "\noptions:\n";
  std::vector<std::string> left;
  size_t width = 0;
  for (const OptionDeclaration& o : command.options) {
    // Four spaces stand in for "-x, " so that the long names line up.
    std::string l = o.short_name ? std::string("-") + o.short_name + ", " : "    ";
    l += "--" + o.name + (o.value.empty() ? "" : " " + o.value);
    width = std::max(width, l.size());
    left.push_back(l);
  }
  for (size_t i = 0; i < command.options.size(); ++i) {
    out += "  " + left[i] + std::string(width - left[i].size() + 2, ' ') + command.options[i].help + "\n";
  }
  return out;
}

Result<uint64_t> parse_unsigned(const std::string& option, const std::string& text, uint64_t max) {
  uint64_t value = 0;
  // UINT64_MAX has 20 digits; longer text is refused even when the extra digits are leading zeros.
  bool ok = !text.empty() && text.size() <= 20;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    uint64_t digit = uint64_t(c - '0');
    // Tests whether value * 10 + digit fits before computing it. At 1844674407370955161 a 5 still
    // passes and gives UINT64_MAX; for a 6 the bound falls to 1844674407370955160 and the text is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) {
      ok = false;
      break;
    }
    value = value * 10 + digit;
  }
  if (!ok || value > max) {
    return usage_error("invalid value for --" + option + ": '" + text + "' (a whole number from 0 to " +
                       std::to_string(max) + ")");
  }
  return value;
}

}  // namespace flowsieve::cli
