// One way for the tools to walk their command lines.
//
// Options are long names only: flags ("--bench"), and options with a value
// given as "--name VALUE" or "--name=VALUE". "--" ends the options; "-" and
// words not starting with "-" are positional. Parsed by hand rather than with
// getopt_long so that there is no global state, no abbreviated names that a
// later option could make ambiguous, and every error says exactly what was
// wrong.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vetter {

struct OptionNames {
  std::initializer_list<std::string_view> flags;   // take no value; "-h" may be one
  std::initializer_list<std::string_view> valued;  // take one value
};

// Called once per option in command-line order; `value` is null for a flag.
// Returns false with `error` set to stop the walk.
using OptionHandler =
    std::function<bool(std::string_view name, const std::string* value, std::string* error)>;

// Walks argv[1..argc-1]. False with `error` set on an unknown option, a flag
// given a value, a missing value, or when `handle` refuses an option.
bool walk_options(int argc, char** argv, const OptionNames& names, const OptionHandler& handle,
                  std::vector<std::string>* positional, std::string* error);

// A whole number from 1 to `max`, all of `text`: an option's count or bound.
std::optional<uint64_t> parse_count(std::string_view text, uint64_t max);

}  // namespace vetter
