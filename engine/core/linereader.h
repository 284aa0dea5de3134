// The engine's one line reader for its text files, and the one way it opens them.
//
// Reads the next line of at most N - 1 characters into a fixed buffer,
// without its line end; a longer line is read as several. A line that fills
// the buffer exactly is still one line: its line end is consumed with it, so
// it is not read as an extra empty line.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>

struct ObFileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using ObFile = std::unique_ptr<std::FILE, ObFileCloser>;

// Opens a text file for reading, not inherited by programs the process starts;
// empty for a null path or when the file cannot be opened.
inline ObFile ob_open_text(const char* path) {
  return ObFile(path != nullptr ? std::fopen(path, "re") : nullptr);
}

template <size_t N>
bool ob_read_line(std::FILE* file, char (&line)[N]) {
  if (std::fgets(line, N, file) == nullptr) return false;
  const size_t length = std::strlen(line);
  if (length > 0 && line[length - 1] == '\n') {
    line[length - 1] = '\0';
  } else if (length == N - 1) {
    const int next = std::getc(file);
    if (next != '\n' && next != EOF) std::ungetc(next, file);
  }
  return true;
}
