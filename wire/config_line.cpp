// The daemon configuration file's line syntax (see config_line.h).
#include "config_line.h"

#include <cctype>

#include "text.h"

using namespace obrix;

namespace vetter {
namespace {

// A configuration line separates its words with blanks and tabs only.
constexpr std::string_view kLineBlanks = " \t";
bool is_blank(char c) { return ::is_blank(c, kLineBlanks); }
bool is_line_end(char c) { return c == '\r' || c == '\n' || c == '\0'; }

}  // namespace

void config_dequote(char* value) {
  if (value[0] != '"') return;
  char* out = value;
  for (const char* in = value + 1; *in != '\0' && *in != '"'; ++in) {
    if (*in == '\\') {
      ++in;
      if (*in == '\0') break;
    }
    *out++ = *in;
  }
  *out = '\0';
}

std::string config_quoted(std::string_view value) {
  std::string text = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') text += '\\';
    text += c;
  }
  return text + "\"";
}

int split_config_line(char* line, char** key, char** values) {
  if (!isalpha(static_cast<unsigned char>(line[0]))) return -1;
  char* p = line;
  while (*p != '\0' && !is_blank(*p)) ++p;
  if (*p == '\0') return -2;  // the key alone: a line end does not end a key
  *p++ = '\0';
  *key = line;
  while (is_blank(*p)) ++p;
  if (*p == '\0') return -2;

  int count = 0;
  auto store = [&](char* value) {
    if (count == kMaxConfigValues) return false;
    config_dequote(value);
    values[count++] = value;
    values[count] = nullptr;
    return true;
  };
  values[0] = nullptr;
  bool quoting = false;
  char* start = p;
  for (;;) {
    char c = *p;
    if (c == '\\') {
      if (p[1] == '\0') break;  // a backslash at the very end ends the last value
      p += 2;
    } else if (c == '"') {
      quoting = !quoting;
      ++p;
    } else if (is_blank(c) && !quoting) {
      *p++ = '\0';
      if (!store(start)) return -3;
      while (is_blank(*p)) ++p;
      if (is_line_end(*p)) return count;
      start = p;
    } else if (is_line_end(c)) {
      *p = '\0';
      break;
    } else {
      ++p;
    }
  }
  if (!store(start)) return -3;
  return count;
}

}  // namespace vetter
