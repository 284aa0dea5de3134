// Reads arbitrary bytes as the daemon configuration file, whole: the line
// reader, the lock, the "url_" prefix and every key of the table (the
// split_config_line target takes one line to the line cutter alone).
//
// Whatever the bytes, the read ends loaded or with a refused line and leaves
// settings the daemon can use: trace bits it knows, a category server with
// both an address and a port or neither, a mode chmod takes. A read is
// repeatable (the same file read again from fresh settings gives the same),
// and settings that were read can be written back: a file of one line per key
// of the table, as the key's writer spells its value, reads back as the same
// settings, unless a line would not fit the reader's line.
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

constexpr uint32_t kKnownTraceBits =
    vetter::kTraceFatal | vetter::kTraceError | vetter::kTraceInfo | vetter::kTraceDebug |
    vetter::kTraceFunction | vetter::kTraceUrlService | vetter::kTraceCacheService;

// Reads `text` as the file from the settings the daemon starts with.
vetter::ConfigLoad read_config(std::string_view text, vetter::DaemonSettings* settings) {
  *settings = {};
  return vetter::config_load(
      input_as_file(reinterpret_cast<const uint8_t*>(text.data()), text.size()).c_str(), settings);
}

// The settings as the file an administrator would write for them: a line for
// each key whose field is not at its default.
std::string write_config(const vetter::DaemonSettings& settings) {
  std::string text;
  for (const vetter::ConfigKey& key : vetter::kConfigKeys) {
    if (const auto value = key.write(settings)) {
      text += std::string(key.name) + " " + *value + "\n";
    }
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
  // The readers say what they reject to syslog at debug level; keep a
  // fuzzing run out of the machine's log.
  setlogmask(LOG_MASK(LOG_EMERG));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vetter::ConfigLoad;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vetter::DaemonSettings first;
  const ConfigLoad result = read_config(text, &first);
  require(result == ConfigLoad::kLoaded || result == ConfigLoad::kLineRefused);
  require((first.trace_mask & ~kKnownTraceBits) == 0);
  require(first.engine_config.find('\0') == std::string::npos);
  require(first.stats_file.find('\0') == std::string::npos);
  require((first.category_server.port == 0) == first.category_server.address.empty());
  require(!first.stats_name.empty() && first.stats_name.size() <= 64);
  require(first.stats_mode <= 0777);

  vetter::DaemonSettings again;
  require(read_config(text, &again) == result && again == first);
  if (result != ConfigLoad::kLoaded) return 0;

  const std::string written = write_config(first);
  if (!lines_fit(written)) return 0;
  vetter::DaemonSettings reread;
  require(read_config(written, &reread) == ConfigLoad::kLoaded && reread == first);
  return 0;
}
