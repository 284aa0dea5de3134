// Reads arbitrary bytes as the daemon configuration file, whole: the line
// reader, the lock, the dispatch by key prefix and the "url_" handlers (the
// split_config_line target takes one line to the line cutter alone).
//
// Whatever the bytes, the read ends in 0 or -4 and leaves settings the daemon
// can use: the state 0 or 1, trace bits it knows. A read is repeatable (the
// same file read again from fresh settings gives the same), and settings that
// were read can be written back: a file of one quoted line per setting reads
// back as the same settings, unless a line would not fit the reader's line.
#include <syslog.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "config.h"
#include "input_file.h"
#include "trace.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

struct Settings {
  int state;
  std::string engine_config;
  uint32_t trace_mask;
  bool operator==(const Settings&) const = default;
};

constexpr uint32_t kKnownTraceBits = vetter::TR_FATAL | vetter::TR_ERROR | vetter::TR_INFO |
                                     vetter::TR_DEBUG | vetter::TR_FUNCTION | vetter::TR_URLSV |
                                     vetter::TR_CACHESV;
constexpr std::string_view kTraceNames[] = {"FATAL",    "ERROR", "INFO",   "DEBUG",
                                            "FUNCTION", "URLSV", "CACHESV"};

// Reads `text` as the file from the settings the daemon starts with.
int read_config(std::string_view text, Settings* settings) {
  vetter::g_obrixstat = 0;
  vetter::g_obrixconfig.clear();
  vetter::g_url_trace_mask = 0;
  const int result = vetter::config_load(
      input_as_file(reinterpret_cast<const uint8_t*>(text.data()), text.size()).c_str());
  *settings = {vetter::g_obrixstat, vetter::g_obrixconfig, vetter::g_url_trace_mask};
  return result;
}

// The settings as the file an administrator would write for them. A quote,
// a backslash and a line end are escaped, so that the value reads back as it
// is: a line end can only end a value read, as the backslash before it says.
std::string write_config(const Settings& s) {
  std::string text = std::string("url_obrixstate ") + (s.state == 1 ? "on" : "off") + "\n";
  if (!s.engine_config.empty()) {
    std::string line = "url_obrixconfig \"";
    for (char c : s.engine_config) {
      if (c == '"' || c == '\\' || c == '\r' || c == '\n') line += '\\';
      line += c;
    }
    line += "\"\n";
    text += line;
  }
  if (s.trace_mask != 0) {
    text += "url_trace_mask";
    for (size_t i = 0; i < std::size(kTraceNames); ++i) {
      if ((s.trace_mask & (1u << i)) != 0) text += " " + std::string(kTraceNames[i]);
    }
    text += "\n";
  }
  return text;
}

// Whether every line of `text` reaches the reader whole: fgets hands over at
// most kConfigLineSize - 1 bytes at a time.
bool lines_fit(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const size_t length = (end == std::string_view::npos ? text.size() : end + 1) - start;
    if (length > vetter::kConfigLineSize - 1) return false;
    start += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The handlers say what they reject to syslog at debug level; keep a
  // fuzzing run out of the machine's log.
  setlogmask(LOG_MASK(LOG_EMERG));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Settings first;
  const int result = read_config(text, &first);
  require(result == 0 || result == -4);
  require(first.state == 0 || first.state == 1);
  require((first.trace_mask & ~kKnownTraceBits) == 0);
  require(first.engine_config.find('\0') == std::string::npos);

  Settings again;
  require(read_config(text, &again) == result && again == first);
  if (result != 0) return 0;

  const std::string written = write_config(first);
  if (!lines_fit(written)) return 0;
  Settings reread;
  require(read_config(written, &reread) == 0 && reread == first);
  return 0;
}
