// Reading the daemon configuration file through its table of keys.
//
// Each kind of value has one reader and one writer; a row ties a key to a
// kind and to the field of DaemonSettings it sets. The refusal messages are
// those administrators have seen in their logs since the keys were added,
// each kept as it was.
#include "config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iterator>

#include "linereader.h"
#include "regular_file.h"
#include "text.h"
#include "trace.h"

using namespace obrix;

namespace vetter {

DaemonSettings g_settings;

namespace {

// Only keys beginning with this (in any case) are the daemon's.
constexpr std::string_view kKeyPrefix = "url_";

using Values = std::span<char* const>;

// printf's "%.*s" length of a key name.
int length_of(std::string_view name) { return static_cast<int>(name.size()); }

// "on" or "off", in any case.
struct Switch {
  static bool read(std::string_view, Values values, bool* field) {
    if (values.size() != 1) {
      syslog(LOG_DEBUG, "config: obrix stat: bad parameter number");
      return false;
    }
    if (equals_nocase(values[0], "on")) {
      *field = true;
    } else if (equals_nocase(values[0], "off")) {
      *field = false;
    } else {
      syslog(LOG_DEBUG, "config: obrix stat: bad parameter");
      return false;
    }
    return true;
  }
  static std::string write(bool on) { return on ? "on" : "off"; }
};

// One value taken as written, even empty; a later line replaces it.
struct Text {
  static bool read(std::string_view, Values values, std::string* field) {
    if (values.size() != 1) {
      syslog(LOG_DEBUG, "config: obrix: bad parameter number");
      return false;
    }
    *field = values[0];
    return true;
  }
  static std::string write(const std::string& text) { return config_quoted(text); }
};

// One path that is not empty.
struct Path {
  static bool read(std::string_view name, Values values, std::string* field) {
    if (values.size() != 1 || values[0][0] == '\0') {
      trace(kTraceError, "config: %.*s: expected one PATH\n", length_of(name), name.data());
      return false;
    }
    *field = values[0];
    return true;
  }
  static std::string write(const std::string& path) { return config_quoted(path); }
};

// Up to seven trace class names, in any case; each adds its bit, so that
// several lines add up, and the names before a bad one stay set.
struct TraceMask {
  struct Name {
    std::string_view name;
    uint32_t bit;
  };
  static constexpr Name kNames[] = {
      {"FATAL", kTraceFatal},          {"ERROR", kTraceError},       {"INFO", kTraceInfo},
      {"DEBUG", kTraceDebug},          {"FUNCTION", kTraceFunction}, {"URLSV", kTraceUrlService},
      {"CACHESV", kTraceCacheService},
  };

  static bool read(std::string_view name, Values values, uint32_t* field) {
    if (values.size() > std::size(kNames)) {
      trace(kTraceDebug, "%.*s pn", length_of(name), name.data());
      return false;
    }
    for (const char* value : values) {
      const auto found = std::find_if(std::begin(kNames), std::end(kNames), [value](const Name& n) {
        return equals_nocase(value, n.name);
      });
      if (found == std::end(kNames)) {
        trace(kTraceDebug, "%.*s bad param: %s\n", length_of(name), name.data(), value);
        return false;
      }
      *field |= found->bit;
    }
    return true;
  }
  static std::string write(uint32_t mask) {
    std::string text;
    for (const Name& n : kNames) {
      if ((mask & n.bit) == 0) continue;
      if (!text.empty()) text += ' ';
      text += n.name;
    }
    return text;
  }
};

// "ADDRESS:PORT": a dotted IPv4 address (inet_pton's strict form: four
// decimal parts) and a port from 1 to 65535 in decimal.
struct AddressPort {
  static bool read(std::string_view name, Values values, CategoryServerSetting* field) {
    if (values.size() != 1) {
      trace(kTraceError, "config: %.*s: expected one ADDRESS:PORT\n", length_of(name), name.data());
      return false;
    }
    const std::string_view value = values[0];
    const size_t colon = value.rfind(':');
    const std::string address(value.substr(0, colon == std::string_view::npos ? 0 : colon));
    in_addr parsed;
    unsigned port = 0;
    bool ok = colon != std::string_view::npos && inet_pton(AF_INET, address.c_str(), &parsed) == 1;
    if (ok) {
      const std::string_view digits = value.substr(colon + 1);
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      ok = error == std::errc() && end == digits.data() + digits.size() && port >= 1 &&
           port <= 65535;
    }
    if (!ok) {
      trace(kTraceError, "config: %.*s: expected ADDRESS:PORT (a dotted IPv4 address), not %s\n",
            length_of(name), name.data(), values[0]);
      return false;
    }
    field->address = address;
    field->port = static_cast<uint16_t>(port);
    return true;
  }
  static std::string write(const CategoryServerSetting& server) {
    return server.address + ":" + std::to_string(server.port);
  }
};

// A name for a label: short and printable, no quote or backslash, so that
// it is written into the label as it was given.
struct Label {
  static bool read(std::string_view name, Values values, std::string* field) {
    const std::string_view label = values.size() == 1 ? values[0] : "";
    const bool ok =
        !label.empty() && label.size() <= 64 && std::all_of(label.begin(), label.end(), [](char c) {
          return c > ' ' && c < 0x7f && c != '"' && c != '\\';
        });
    if (!ok) {
      trace(kTraceError,
            "config: %.*s: expected one NAME of up to 64 printable "
            "characters, no blank, quote or backslash\n",
            length_of(name), name.data());
      return false;
    }
    *field = label;
    return true;
  }
  static std::string write(const std::string& label) { return label; }
};

// An octal file mode of at most 0777, as chmod takes it.
struct OctalMode {
  static bool read(std::string_view name, Values values, unsigned* field) {
    const std::string_view text = values.size() == 1 ? values[0] : "";
    unsigned mode = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mode, 8);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || mode > 0777) {
      trace(kTraceError, "config: %.*s: expected an octal MODE such as 0644\n", length_of(name),
            name.data());
      return false;
    }
    *field = mode;
    return true;
  }
  static std::string write(unsigned mode) {
    char text[8];
    snprintf(text, sizeof text, "0%o", mode);
    return text;
  }
};

// A row for a key whose value is of `Kind` and sets the field `Field`.
template <typename Kind, auto Field>
constexpr ConfigKey key(std::string_view name, std::string_view help) {
  return {
      name,
      [](std::string_view n, Values values, DaemonSettings* s) {
        return Kind::read(n, values, &(s->*Field));
      },
      [](const DaemonSettings& s) -> std::optional<std::string> {
        if (s.*Field == DaemonSettings{}.*Field) return std::nullopt;
        return Kind::write(s.*Field);
      },
      help,
  };
}

using S = DaemonSettings;
constexpr ConfigKey kKeys[] = {
    key<Switch, &S::engine_on>("url_obrixstate", "on|off: whether the engine is started"),
    key<Text, &S::engine_config>("url_obrixconfig", "PATH of the engine configuration file"),
    key<TraceMask, &S::trace_mask>(
        "url_trace_mask",
        "what the trace log records: FATAL ERROR INFO DEBUG FUNCTION URLSV CACHESV"),
    key<AddressPort, &S::category_server>(
        "url_category_server", "ADDRESS:PORT of the category server, a dotted IPv4 address"),
    key<Path, &S::stats_file>("url_stats_file",
                              "PATH of the statistics file; %p in it is the daemon's pid"),
    key<Label, &S::stats_name>("url_stats_name", "NAME for the statistics' daemon label"),
    key<OctalMode, &S::stats_mode>("url_stats_mode", "octal MODE of the statistics file"),
};

// Waits out another holder of the lock for up to 30 seconds, then reads
// without it rather than never starting. Returns false on a real lock error.
bool lock_config(int fd) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    sleep(1);
  }
  return true;
}

// One line of the daemon's: false when its key's reader refuses it. Keys the
// daemon does not know are passed over (once ur_config).
bool take_line(const char* key, Values values, DaemonSettings* settings) {
  trace(kTraceDebug, "config: %s %d\n", key, static_cast<int>(values.size()));
  const ConfigKey* row = find_config_key(key);
  return row == nullptr || row->read(row->name, values, settings);
}

}  // namespace

const std::span<const ConfigKey> kConfigKeys = kKeys;

const ConfigKey* find_config_key(std::string_view name) {
  for (const ConfigKey& row : kKeys) {
    if (equals_nocase(name, row.name)) return &row;
  }
  return nullptr;
}

ConfigLoad config_load(const char* path, DaemonSettings* settings) {
  int fd = ob_open_regular(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return ConfigLoad::kMissing;
    // Something is there, but it cannot be read as a configuration: starting
    // without it would drop every setting it was meant to make.
    trace(kTraceError, "configuration file %s: %s\n", path, ob_open_error(errno));
    return ConfigLoad::kNotReadable;
  }
  if (!lock_config(fd)) {
    close(fd);
    return ConfigLoad::kLockFailed;
  }
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    flock(fd, LOCK_UN);
    close(fd);
    return ConfigLoad::kNoStream;
  }
  ConfigLoad result = ConfigLoad::kLoaded;
  char line[kConfigLineSize];
  char* key = nullptr;
  char* values[kMaxConfigValues + 1];
  // Each line keeps its line end, and a line longer than the buffer is read
  // in pieces, each a line of its own.
  while (result == ConfigLoad::kLoaded && ob_read_line(f, line, kFgetsLines)) {
    const int count = split_config_line(line, &key, values);
    if (count < 0 || strncasecmp(key, kKeyPrefix.data(), kKeyPrefix.size()) != 0) continue;
    if (!take_line(key, Values(values, static_cast<size_t>(count)), settings)) {
      result = ConfigLoad::kLineRefused;
    }
  }
  flock(fd, LOCK_UN);
  fclose(f);
  return result;
}

}  // namespace vetter
