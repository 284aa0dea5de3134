// Reading the daemon configuration file and handling its "url_" keys.
#include "config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "linereader.h"
#include "regular_file.h"
#include "trace.h"

using namespace obrix;

namespace vetter {

int g_obrixstat = 0;
std::string g_obrixconfig;
uint32_t g_url_trace_mask = 0;
CategoryServerSetting g_category_server;
std::string g_stats_file;
std::string g_stats_name = "vetterd";
unsigned g_stats_mode = 0644;

namespace {

using Handler = int (*)(const char* key, int count, char** values);

// Which component handles which key prefix; an empty prefix ends the table.
struct ConfigComponent {
  char prefix[16];
  Handler handler;
};
constexpr ConfigComponent config_comp[] = {
    {"url_", ur_config},
    {"", nullptr},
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

struct TraceMaskName {
  const char* name;
  uint32_t bit;
};
constexpr TraceMaskName kMaskNames[] = {
    {"FATAL", TR_FATAL},       {"ERROR", TR_ERROR}, {"INFO", TR_INFO},       {"DEBUG", TR_DEBUG},
    {"FUNCTION", TR_FUNCTION}, {"URLSV", TR_URLSV}, {"CACHESV", TR_CACHESV},
};

int set_trace_mask(int count, char** values) {
  if (count > 7) {
    trace(TR_DEBUG, "url_trace_mask pn");
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const TraceMaskName* found = nullptr;
    for (const auto& m : kMaskNames) {
      if (strcasecmp(values[i], m.name) == 0) found = &m;
    }
    if (found == nullptr) {
      trace(TR_DEBUG, "url_trace_mask bad param: %s\n", values[i]);
      return -1;
    }
    g_url_trace_mask |= found->bit;
  }
  return 0;
}

// "ADDRESS:PORT": a dotted IPv4 address (inet_pton's strict form: four
// decimal parts) and a port from 1 to 65535 in decimal.
int set_category_server(int count, char** values) {
  if (count != 1) {
    trace(TR_ERROR, "config: url_category_server: expected one ADDRESS:PORT\n");
    return -1;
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
    ok = error == std::errc() && end == digits.data() + digits.size() && port >= 1 && port <= 65535;
  }
  if (!ok) {
    trace(TR_ERROR,
          "config: url_category_server: expected ADDRESS:PORT (a dotted IPv4 address), not %s\n",
          values[0]);
    return -1;
  }
  g_category_server.address = address;
  g_category_server.port = static_cast<uint16_t>(port);
  return 0;
}

// One path; "%p" in it is the daemon's pid, replaced when the file is first written.
int set_stats_file(int count, char** values) {
  if (count != 1 || values[0][0] == '\0') {
    trace(TR_ERROR, "config: url_stats_file: expected one PATH\n");
    return -1;
  }
  g_stats_file = values[0];
  return 0;
}

// A name for the daemon label: short and printable, no quote or backslash,
// so that it is written as it was given.
int set_stats_name(int count, char** values) {
  const std::string_view name = count == 1 ? values[0] : "";
  const bool ok = !name.empty() && name.size() <= 64 &&
                  std::all_of(name.begin(), name.end(),
                              [](char c) { return c > ' ' && c < 0x7f && c != '"' && c != '\\'; });
  if (!ok) {
    trace(TR_ERROR,
          "config: url_stats_name: expected one NAME of up to 64 printable "
          "characters, no blank, quote or backslash\n");
    return -1;
  }
  g_stats_name = name;
  return 0;
}

// An octal mode of at most 0777, as chmod takes it.
int set_stats_mode(int count, char** values) {
  const std::string_view text = count == 1 ? values[0] : "";
  unsigned mode = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mode, 8);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || mode > 0777) {
    trace(TR_ERROR, "config: url_stats_mode: expected an octal MODE such as 0644\n");
    return -1;
  }
  g_stats_mode = mode;
  return 0;
}

}  // namespace

int config_load(const char* path) {
  int fd = ob_open_regular(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    // Something is there, but it cannot be read as a configuration: starting
    // without it would drop every setting it was meant to make.
    trace(TR_ERROR, "configuration file %s: %s\n", path, ob_open_error(errno));
    return -5;
  }
  if (!lock_config(fd)) {
    close(fd);
    return -2;
  }
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    flock(fd, LOCK_UN);
    close(fd);
    return -3;
  }
  int result = 0;
  char line[kConfigLineSize];
  char* key = nullptr;
  char* values[kMaxConfigValues + 1];
  // Each line keeps its line end, and a line longer than the buffer is read
  // in pieces, each a line of its own.
  while (result == 0 && ob_read_line(f, line, kFgetsLines)) {
    int count = split_config_line(line, &key, values);
    if (count < 0) continue;
    for (const ConfigComponent* c = config_comp; c->prefix[0] != '\0'; ++c) {
      if (strncasecmp(key, c->prefix, strlen(c->prefix)) != 0) continue;
      if (c->handler(key, count, values) < 0) result = -4;
      break;
    }
  }
  flock(fd, LOCK_UN);
  fclose(f);
  return result;
}

int ur_config(const char* key, int count, char** values) {
  trace(TR_DEBUG, "config: %s %d\n", key, count);
  if (strcasecmp(key, "url_obrixstate") == 0) {
    if (count != 1) {
      syslog(LOG_DEBUG, "config: obrix stat: bad parameter number");
      return -1;
    }
    if (strcasecmp(values[0], "on") == 0) {
      g_obrixstat = 1;
    } else if (strcasecmp(values[0], "off") == 0) {
      g_obrixstat = 0;
    } else {
      syslog(LOG_DEBUG, "config: obrix stat: bad parameter");
      return -1;
    }
  } else if (strcasecmp(key, "url_obrixconfig") == 0) {
    if (count != 1) {
      syslog(LOG_DEBUG, "config: obrix: bad parameter number");
      return -1;
    }
    g_obrixconfig = values[0];
  } else if (strcasecmp(key, "url_trace_mask") == 0) {
    return set_trace_mask(count, values);
  } else if (strcasecmp(key, "url_category_server") == 0) {
    return set_category_server(count, values);
  } else if (strcasecmp(key, "url_stats_file") == 0) {
    return set_stats_file(count, values);
  } else if (strcasecmp(key, "url_stats_name") == 0) {
    return set_stats_name(count, values);
  } else if (strcasecmp(key, "url_stats_mode") == 0) {
    return set_stats_mode(count, values);
  }
  return 0;
}

}  // namespace vetter
