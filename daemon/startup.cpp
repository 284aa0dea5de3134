// Start-up and shutdown of the daemon.
//
// The trace and system log lines keep the names these functions once had
// ("fileout_pid", "url_freadcategory", "ur_finish"): log readers match them.
#include "startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "glue.h"
#include "linereader.h"
#include "paths.h"
#include "regular_file.h"
#include "text.h"
#include "trace.h"

using namespace obrix;

namespace vetter {

uint32_t g_state_bits = 0;

namespace {

// Words of these files are split at spaces, tabs and line feeds only.
constexpr std::string_view kWordBlanks = " \t\n";

// The first two words of `line` (empty when missing).
struct Words {
  std::string_view first;
  std::string_view second;
};
Words first_two_words(std::string_view line) {
  Words w;
  w.first = next_word(line, kWordBlanks);
  w.second = next_word(line, kWordBlanks);
  return w;
}

// Whether the host product switched URL filtering on: a line whose first word
// is exactly "url_obrixstate" and whose second is "on" in any case. Null
// when the file is there but cannot be read: filtering must then not be
// taken as off.
std::optional<bool> host_filtering_on() {
  std::string path = fixed_path(kHostConfig);
  UniqueFile f = ob_open_text(path.c_str());
  if (!f) {
    if (errno == ENOENT) return false;
    trace(kTraceError, "(vetterd) %s: %s\n", path.c_str(), ob_open_error(errno));
    return std::nullopt;
  }
  bool on = false;
  char line[512];
  while (!on && ob_read_line(f.get(), line, kFgetsLines)) {
    if (line[0] == '#') continue;
    const Words w = first_two_words(line);
    on = w.first == "url_obrixstate" && equals_nocase(w.second, "on");
  }
  return on;
}

}  // namespace

bool read_state_bits(uint32_t* bits) {
  const std::optional<bool> on = host_filtering_on();
  if (!on) return false;
  if (*on) *bits |= kStateFiltering;
  struct stat st;
  if (stat(fixed_path(kInstallProperties).c_str(), &st) == 0) *bits |= kStateInstallProperties;
  return true;
}

bool fixed_engine_config_opens() {
  const std::string path = fixed_path(kEngineConfigFixed);
  if (ob_open_text(path.c_str())) return true;
  trace(kTraceError, "(vetterd)url_freadcategory fopen err: %s: %s\n", path.c_str(),
        ob_open_error(errno));
  return false;
}

bool write_pid_file() {
  char pid[32];
  snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  std::string path = fixed_path(kPidFile);
  const int fd = ob_open_regular(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    trace(kTraceError, "(vetterd) fileout_pid:fopen pid file %s: %s\n", path.c_str(),
          ob_open_error(errno));
    return false;
  }
  const size_t size = strlen(pid);
  if (write(fd, pid, size) != static_cast<ssize_t>(size)) {
    trace(kTraceError, "(vetterd) fileout_pid:fputs pid file %m");
    close(fd);
    return false;
  }
  if (close(fd) != 0) {
    trace(kTraceError, "(vetterd) fileout_pid:fclose pid file %m");
    return false;
  }
  return true;
}

bool start_daemon(const char* config_path, std::unique_ptr<Engine>* engine) {
  trace_set_time();
  trace_open(kTraceAll);

  switch (config_load(config_path, &g_settings)) {
    case ConfigLoad::kLoaded:
      break;
    case ConfigLoad::kMissing:  // start-up goes on with the defaults
      trace(kTraceDebug, "configuration file open err\n");
      break;
    case ConfigLoad::kLockFailed:
      trace(kTraceDebug, "configuration file lock err\n");
      return false;
    case ConfigLoad::kNotReadable:  // traced where it was found
      return false;
    case ConfigLoad::kNoStream:
      trace(kTraceDebug, "configuration file fdopen err\n");
      return false;
    case ConfigLoad::kLineRefused:
      trace(kTraceDebug, "configuration file invalid parameter\n");
      return false;
  }

  if (!read_state_bits(&g_state_bits)) return false;

  if (g_state_bits & kStateFiltering) {
    if (g_settings.engine_config.empty()) return false;
    *engine = obrix_load(g_settings.engine_config.c_str(), false);
    if (*engine == nullptr || (*engine)->service == nullptr) return false;
    if (!fixed_engine_config_opens()) return false;
  }

  trace_close();
  trace_open(g_settings.trace_mask);
  trace(kTraceInfo, "vetterd: start (pid=%d) get_sinfo bset=%x\n", static_cast<int>(getpid()),
        g_state_bits);
  (void)write_pid_file();
  return true;
}

void finish_daemon(int status) {
  trace(kTraceDebug, "vetterd: shutting down...\n");
  syslog(LOG_ERR, "ur_finish()");
  trace_flush();
  trace_close();
  // Workers, and a reload, may still be running: leave without running
  // static destructors under their feet. Everything that must reach a file has.
  std::_Exit(status & 0xff);
}

}  // namespace vetter
