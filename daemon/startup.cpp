// Start-up and shutdown of the daemon.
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

uint32_t st_bset = 0;
url_cname* url_cname_top = nullptr;

namespace {

url_cname* url_cname_tail = nullptr;
int url_cname_count = 0;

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
  ObFile f = ob_open_text(path.c_str());
  if (!f) {
    if (errno == ENOENT) return false;
    trace(TR_ERROR, "(vetterd) %s: %s\n", path.c_str(), ob_open_error(errno));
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

int get_sinfobsetf(uint32_t* bset, uint32_t flags) {
  if ((flags & 1) == 0) return 0;
  const std::optional<bool> on = host_filtering_on();
  if (!on) return -2;
  if (*on) *bset |= BSET_URLF;
  struct stat st;
  if (stat(fixed_path(kInstallProperties).c_str(), &st) == 0) *bset |= BSET_INSTPROP;
  return *bset != 0 ? 1 : -1;
}

void categoryin(const char* name) {
  auto* node = new url_cname{nullptr, strdup(name), url_cname_count++};
  if (url_cname_tail == nullptr) {
    url_cname_top = node;
  } else {
    url_cname_tail->next = node;
  }
  url_cname_tail = node;
}

int url_freadcategory() {
  std::string path = fixed_path(kEngineConfigFixed);
  ObFile f = ob_open_text(path.c_str());
  if (!f) {
    trace(TR_ERROR, "(vetterd)url_freadcategory fopen err: %s: %s\n", path.c_str(),
          ob_open_error(errno));
    return -1;
  }
  char line[256];
  while (ob_read_line(f.get(), line, kFgetsLines)) {
    if (line[0] == '#') continue;
    const Words w = first_two_words(line);
    if (!w.second.empty() && w.first.starts_with("category")) {
      categoryin(std::string(w.second).c_str());
    }
  }
  return 0;
}

int fileout_pid() {
  char pid[32];
  snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  std::string path = fixed_path(kPidFile);
  const int fd = ob_open_regular(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    trace(TR_ERROR, "(vetterd) fileout_pid:fopen pid file %s: %s\n", path.c_str(),
          ob_open_error(errno));
    return -1;
  }
  const size_t size = strlen(pid);
  if (write(fd, pid, size) != static_cast<ssize_t>(size)) {
    trace(TR_ERROR, "(vetterd) fileout_pid:fputs pid file %m");
    close(fd);
    return -1;
  }
  if (close(fd) != 0) {
    trace(TR_ERROR, "(vetterd) fileout_pid:fclose pid file %m");
    return -1;
  }
  return 0;
}

int ur_init(const char* config_path, std::unique_ptr<Engine>* engine) {
  trace_set_time();
  trace_open(TR_ALL);

  switch (config_load(config_path)) {
    case 0:
      break;
    case -1:
      trace(TR_DEBUG, "configuration file open err\n");
      break;
    case -2:
      trace(TR_DEBUG, "configuration file lock err\n");
      return -1;
    case -5:  // traced where it was found
      return -1;
    case -3:
      trace(TR_DEBUG, "configuration file fdopen err\n");
      return -1;
    default:
      trace(TR_DEBUG, "configuration file invalid parameter\n");
      return -1;
  }

  if (get_sinfobsetf(&st_bset, 1) == -2) return -1;

  if (st_bset & BSET_URLF) {
    if (g_obrixconfig.empty()) return -1;
    *engine = obrix_load(g_obrixconfig.c_str(), false);
    if (*engine == nullptr || (*engine)->service == nullptr) return -1;
    if (url_freadcategory() == -1) return -1;
  }

  trace_close();
  trace_open(g_url_trace_mask);
  trace(TR_INFO, "vetterd: start (pid=%d) get_sinfo bset=%x\n", static_cast<int>(getpid()),
        st_bset);
  (void)fileout_pid();
  return 0;
}

void ur_finish(int status) {
  trace(TR_DEBUG, "vetterd: shutting down...\n");
  syslog(LOG_ERR, "ur_finish()");
  trace_flush();
  trace_close();
  // Workers, and a reload, may still be running: leave without running
  // static destructors under their feet. Everything that must reach a file has.
  std::_Exit(status & 0xff);
}

}  // namespace vetter
