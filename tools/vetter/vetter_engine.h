// What the commands that ask the engine about URLs share: an owner for the
// service, and reading the URLs of an --input file.
#pragma once

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "obrix.h"
#include "vetter_commands.h"

namespace vetter {

struct ServiceDeleter {
  void operator()(OB_SERVICE* s) const { OB_FreeService(s); }
};

// Appends the URLs of `path` ("-": standard input), one a line; blank lines
// and lines starting with "#" are skipped. False when the file cannot be read.
inline bool read_urls(const std::string& path, std::vector<std::string>* urls) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path);
    if (!file) return false;
    in = &file;
  }
  for (std::string line; std::getline(*in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') urls->push_back(std::move(line));
  }
  return true;
}

// An argument that is not an option of the command: "--" makes every later
// argument a URL, another "-..." is an unknown option, anything else a URL.
// Advances *i past what it took; the exit status on a bad argument.
inline std::optional<int> take_url_argument(const Command& self, CommandArgs args, size_t* i,
                                            std::vector<std::string>* urls) {
  std::string_view a = args[*i];
  if (a == "--") {
    for (++*i; *i < args.size(); ++*i) urls->emplace_back(args[*i]);
  } else if (a.starts_with("-") && a.size() > 1) {
    complain(self, "unknown option %s", args[*i]);
    return kExitUsage;
  } else {
    urls->emplace_back(a);
  }
  return std::nullopt;
}

// The URLs of the command line followed by those of --input (if given); the
// exit status when there are none or the input cannot be read.
inline std::optional<int> gather_urls(const Command& self, const std::string& input,
                                      std::vector<std::string>* urls) {
  if (urls->empty() && input.empty()) {
    complain(self, "no URL given");
    return kExitUsage;
  }
  if (!input.empty() && !read_urls(input, urls)) {
    complain(self, "cannot read %s: %s", input.c_str(), std::strerror(errno));
    return kExitFailed;
  }
  return std::nullopt;
}

}  // namespace vetter
