// Walking a tool's command line: see option_walk.h.
#include "option_walk.h"

#include <algorithm>
#include <charconv>

namespace vetter {

namespace {

// Sorts command-line words into options and positionals, from left to right. walk_options cuts
// each option at its first '=', looks the name up among the flags and then the valued names, and
// hands it to the handler at once, so options ahead of a bad one have already been handled.
// parse_count turns text into a bounded number.
bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool walk_options(int argc, char** argv, const OptionNames& names, const OptionHandler& handle,
                  std::vector<std::string>* positional, std::string* error) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
      positional->push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    const size_t eq = arg.find('=');
    // "--a=b=c" gives the name "--a" and the value "b=c"; without '=' the whole word is the name.
    const std::string name = arg.substr(0, eq);
    if (is_one_of(name, names.flags)) {
      if (eq != std::string::npos) {
        *error = name + " takes no value";
        return false;
      }
      if (!handle(name, nullptr, error)) return false;
      continue;
    }
    if (!is_one_of(name, names.valued)) {
      *error = "unknown option " + name;
      return false;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      // Takes the next word even if it starts with '-', and the increment keeps it from being
      // walked again.
      value = argv[++i];
    } else {
      *error = name + " needs a value";
      return false;
    }
    if (!handle(name, &value, error)) return false;
  }
  return true;
}

std::optional<uint64_t> parse_count(std::string_view text, uint64_t max) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects "12x"; from_chars itself rejects "+5", " 5" and overflow.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace vetter
