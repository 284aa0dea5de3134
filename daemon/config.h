// The daemon configuration file: "url_" lines read once at start-up.
//
// The file may hold lines for other components of the host product, so only
// keys beginning with "url_" are handled and all others are left alone; a
// "url_" key the daemon does not know is passed over too. It is read under an
// exclusive advisory lock so that a tool rewriting it is not read half-way.
//
// Every key is one row of kConfigKeys: its name, how its value is read, the
// field of DaemonSettings it sets, and a line of help. The reader, the tests
// and the fuzzer walk that table, and a test holds README.md, vetterd(8) and
// examples/vetterd.conf to listing exactly its keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config_line.h"

namespace vetter {

// The category server the engine asks (url_category_server): a dotted IPv4
// address, never a name, so that naming it looks nothing up; port 0 when
// none is named.
struct CategoryServerSetting {
  std::string address;
  uint16_t port = 0;
  bool operator==(const CategoryServerSetting&) const = default;
};

// What the daemon configuration sets; the defaults are those of a file that
// says nothing.
struct DaemonSettings {
  bool engine_on = false;     // url_obrixstate (once g_obrixstat)
  std::string engine_config;  // url_obrixconfig; empty when unset (once g_obrixconfig)
  uint32_t trace_mask = 0;    // url_trace_mask: the mask after start-up (once g_url_trace_mask)
  CategoryServerSetting category_server;  // url_category_server
  std::string stats_file;                 // url_stats_file, "%p" unreplaced; empty when unset
  std::string stats_name = "vetterd";     // url_stats_name: the series' daemon label
  unsigned stats_mode = 0644;             // url_stats_mode
  bool operator==(const DaemonSettings&) const = default;
};

// The daemon's settings: written by start-up on the main thread, read only
// once start-up is over (workers and the reload thread read them freely).
extern DaemonSettings g_settings;

// One key of the daemon configuration.
struct ConfigKey {
  std::string_view name;  // matched without regard to case
  // Sets the key's field of `settings` from the line's values; false when
  // the line is refused (the reason traced or logged).
  bool (*read)(std::string_view name, std::span<char* const> values, DaemonSettings* settings);
  // The key's value in `settings` as a line of the file would spell it (the
  // values after the key), or nothing when the field holds its default.
  std::optional<std::string> (*write)(const DaemonSettings& settings);
  std::string_view help;
};

extern const std::span<const ConfigKey> kConfigKeys;

// The row of `name` (any case), or null.
const ConfigKey* find_config_key(std::string_view name);

// How reading the file ended.
enum class ConfigLoad {
  kLoaded,       // read whole
  kMissing,      // there is no such file (once -1)
  kLockFailed,   // its lock could not be taken (once -2)
  kNoStream,     // it could not be read as a stream (once -3)
  kLineRefused,  // a "url_" line was refused; the lines after it were not read (once -4)
  kNotReadable,  // it is there but cannot be opened or is not a regular file; traced (once -5)
};

// Reads the file at `path` into `settings`, line by line, on top of what they
// hold; lines before a refused one have been taken.
[[nodiscard]] ConfigLoad config_load(const char* path, DaemonSettings* settings);

}  // namespace vetter
