// The one line reader for the text files of the engine and the daemon, and
// the one way the engine opens them.
//
// Reads the next line of at most N - 1 characters into a fixed buffer; a
// longer line is read as several. Readers differ in two rules, which they
// state as LineRules: what is left of the line end, and whether a line that
// fills the buffer exactly takes its line end with it (so that the line end
// is not read as an extra empty line) or leaves it to be read as one, as a
// plain fgets loop does -- a reader that counts or numbers lines keeps the
// count it always had.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>

#include "regular_file.h"

namespace obrix {

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens a text file for reading (a regular file only: see regular_file.h);
// empty, with errno set, for a null path or when it cannot be opened.
inline UniqueFile ob_open_text(const char* path) {
  const int fd = ob_open_regular(path, O_RDONLY);
  if (fd < 0) return UniqueFile();
  std::FILE* file = ::fdopen(fd, "r");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return UniqueFile(file);
}

struct LineRules {
  enum class End {
    kStrip,   // the line feed is taken off
    kBreaks,  // every carriage return and line feed at the end is taken off
    kKeep,    // the line end stays, as fgets leaves it
  };
  End end = End::kStrip;
  // A line of exactly N - 1 characters takes its line end with it.
  bool whole_when_full = true;
};

// The rules of a plain fgets loop: the line end kept, a full buffer's line
// end read as a line of its own.
inline constexpr LineRules kFgetsLines{LineRules::End::kKeep, false};

template <size_t N>
bool ob_read_line(std::FILE* file, char (&line)[N], LineRules rules = {}) {
  if (std::fgets(line, N, file) == nullptr) return false;
  size_t length = std::strlen(line);
  const bool ended = length > 0 && line[length - 1] == '\n';
  if (!ended && length == N - 1 && rules.whole_when_full) {
    const int next = std::getc(file);
    if (next != '\n' && next != EOF) std::ungetc(next, file);
  }
  if (rules.end == LineRules::End::kStrip) {
    if (ended) line[length - 1] = '\0';
  } else if (rules.end == LineRules::End::kBreaks) {
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    line[length] = '\0';
  }
  return true;
}

}  // namespace obrix
