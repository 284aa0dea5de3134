// The report of each load.
#include "reload_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "glue.h"
#include "regular_file.h"
#include "stats.h"
#include "trace.h"

using namespace obrix;

namespace vetter {

bool OncePerCause::allow(const std::string& cause, Clock::time_point now) {
  std::erase_if(said_, [&](const auto& s) { return now - s.second >= interval_; });
  return said_.emplace(cause, now).second;
}

namespace {

OncePerCause g_said_on_stderr{std::chrono::minutes(1)};  // main thread only

// "2024-05-01 03:00:00 UTC", or "undated".
std::string date_text(uint32_t date) {
  if (date == 0) return "undated";
  const time_t t = date;
  struct tm utc;
  char text[32];
  if (gmtime_r(&t, &utc) == nullptr || strftime(text, sizeof text, "%F %T UTC", &utc) == 0) {
    return std::to_string(date);
  }
  return text;
}

// Which file failed and why: the reason it cannot be opened, or else that
// the engine would not take what it holds, with the engine's own status text.
std::string failure_of(const Engine& engine) {
  char file[1024] = "";
  if (engine.service != nullptr) (void)OB_FailedFile(engine.service, file, sizeof file);
  if (file[0] == '\0') return engine.status;
  std::string reason = "its contents are refused";
  const int fd = ob_open_regular(file, O_RDONLY);
  if (fd < 0) {
    reason = ob_open_error(errno);
  } else {
    close(fd);
  }
  return std::string(file) + ": " + reason + " (" + engine.status + ")";
}

}  // namespace

void report_load(const Engine* engine, bool reload) {
  const bool ok = engine == nullptr || (engine->service != nullptr && !engine->failed);
  if (reload) (ok ? g_stats.reloads_succeeded : g_stats.reloads_failed).add();
  g_stats.last_reload_successful.set(ok ? 1 : 0);
  if (ok) g_stats.last_reload_success_seconds.set(static_cast<uint64_t>(time(nullptr)));
  // A failed engine answers every request config-error: it serves no list.
  const bool serving = ok && engine != nullptr;
  g_stats.list_entries.set(serving ? engine->list_entries : 0);
  g_stats.list_serial.set(serving ? engine->list_serial : 0);
  g_stats.list_date.set(serving ? engine->list_date : 0);

  const char* what = reload ? "reload" : "start-up load";
  if (engine == nullptr) {
    trace(kTraceInfo, "(vetterd) %s: the engine is switched off\n", what);
    trace_flush();
    return;
  }
  if (ok) {
    trace(kTraceInfo,
          "(vetterd) %s: control list of %" PRIu32 " entries, serial %" PRIu32
          ", dated %s; loaded in %" PRId64 " ms\n",
          what, engine->list_entries, engine->list_serial, date_text(engine->list_date).c_str(),
          engine->load_ms);
    trace_flush();  // seen now, not when a request next flushes the trace
    return;
  }
  const std::string failure = failure_of(*engine);
  trace(kTraceError,
        "(vetterd) %s failed after %" PRId64
        " ms: %s; every request is answered config-error until a reload succeeds\n",
        what, engine->load_ms, failure.c_str());
  if (!g_said_on_stderr.allow(failure, OncePerCause::Clock::now())) return;
  char text[2048];
  const int n = snprintf(text, sizeof text,
                         "vetterd: %s failed: %s; every request is answered config-error until a "
                         "reload succeeds\n",
                         what, failure.c_str());
  if (n <= 0) return;
  size_t size = static_cast<size_t>(n);
  if (size >= sizeof text) {  // cut short, and still one line
    size = sizeof text - 1;
    text[size - 1] = '\n';
  }
  (void)!write(2, text, size);
}

}  // namespace vetter
