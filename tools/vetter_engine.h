// What the commands that ask the engine about URLs share: an owner for the
// service, and reading the URLs of an --input file.
#pragma once

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "obrix.h"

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

}  // namespace vetter
