// The daemon configuration file's line syntax: a key, then blank-separated
// values that may be quoted. vetterd reads its file with it, and vetter-squid
// reads the same file with it to find the engine configuration vetterd will
// load, so the two can never read a line differently.
#pragma once

#include <string>
#include <string_view>

namespace vetter {

inline constexpr int kMaxConfigValues = 256;
inline constexpr int kConfigLineSize = 8192;

// Cuts `line` in place into a key and up to 256 dequoted values; `values` has
// kMaxConfigValues + 1 slots and is ended by a null entry. Returns the number
// of values, or -1 (no letter first), -2 (no value), -3 (more than 256 values).
// (Once named config_analize.)
int split_config_line(char* line, char** key, char** values);

// Removes the quoting of one value in place.
void config_dequote(char* value);

// `value` in double quotes, escaped so that split_config_line gives it back
// as it is (a line end can only stand inside a value that a backslash escapes).
std::string config_quoted(std::string_view value);

}  // namespace vetter
