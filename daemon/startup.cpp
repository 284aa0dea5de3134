// Start-up and shutdown of the daemon.
#include "startup.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config.h"
#include "glue.h"
#include "linereader.h"
#include "paths.h"
#include "text.h"
#include "trace.h"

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
// is exactly "url_obrixstate" and whose second is "on" in any case.
bool host_filtering_on() {
  std::string path = fixed_path(kHostConfig);
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  bool on = false;
  char line[512];
  while (!on && ob_read_line(f, line, kFgetsLines)) {
    if (line[0] == '#') continue;
    const Words w = first_two_words(line);
    on = w.first == "url_obrixstate" && equals_nocase(w.second, "on");
  }
  fclose(f);
  return on;
}

}  // namespace

int get_sinfobsetf(uint32_t* bset, uint32_t flags) {
  if ((flags & 1) == 0) return 0;
  if (host_filtering_on()) *bset |= BSET_URLF;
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
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    trace(TR_ERROR, "(vetterd)url_freadcategory fopen err\n");
    return -1;
  }
  char line[256];
  while (ob_read_line(f, line, kFgetsLines)) {
    if (line[0] == '#') continue;
    const Words w = first_two_words(line);
    if (!w.second.empty() && w.first.starts_with("category")) {
      categoryin(std::string(w.second).c_str());
    }
  }
  fclose(f);
  return 0;
}

int fileout_pid() {
  char pid[32];
  snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  std::string path = fixed_path(kPidFile);
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) {
    trace(TR_ERROR, "(vetterd) fileout_pid:fopen pid file %m");
    return -1;
  }
  if (fputs(pid, f) < 0 || fflush(f) != 0) {
    trace(TR_ERROR, "(vetterd) fileout_pid:fputs pid file %m");
    fclose(f);
    return -1;
  }
  if (fclose(f) != 0) {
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
    case -3:
      trace(TR_DEBUG, "configuration file fdopen err\n");
      return -1;
    default:
      trace(TR_DEBUG, "configuration file invalid parameter\n");
      return -1;
  }

  (void)get_sinfobsetf(&st_bset, 1);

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
