// The trace log. All state lives here, guarded by g_trace_lock.
#include "trace.h"

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "locks.h"
#include "paths.h"

namespace vetter {

Mutex g_trace_lock;

// Written at start-up.
std::atomic<uint32_t> g_trace_mask{TR_ALL};

namespace {

// Set when a message stays in the stream's buffer, so that a flush with
// nothing to write takes no lock.
std::atomic<bool> g_trace_buffered{false};

FILE* tr_stream GUARDED_BY(g_trace_lock) = nullptr;
char trbuf[8192];  // the stream's buffer; used only through tr_stream
char g_timestr[32] GUARDED_BY(g_trace_lock) = "";
bool have_date GUARDED_BY(g_trace_lock) = false;
int remembered_year GUARDED_BY(g_trace_lock) = 0;
int remembered_yday GUARDED_BY(g_trace_lock) = 0;

void close_stream() REQUIRES(g_trace_lock) {
  if (tr_stream != nullptr) fclose(tr_stream);
  tr_stream = nullptr;
}

void open_stream(int wday, const char* mode) REQUIRES(g_trace_lock) {
  char name[64];
  snprintf(name, sizeof name, "/url%d.log", wday);
  std::string path = fixed_path(kTraceDir) + name;
  tr_stream = fopen(path.c_str(), mode);
  if (tr_stream != nullptr) setvbuf(tr_stream, trbuf, _IOFBF, sizeof trbuf);
}

void update_locked(const struct tm* t) REQUIRES(g_trace_lock) {
  struct tm now_tm;
  if (t == nullptr) {
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &now_tm) == nullptr) return;
    t = &now_tm;
    have_date = false;
  }
  if (!have_date) {
    close_stream();
    open_stream(t->tm_wday, "a");
  } else if (t->tm_year == remembered_year && t->tm_yday == remembered_yday) {
    return;
  } else {
    // A new day: this weekday's file is a week old, start it afresh.
    close_stream();
    open_stream(t->tm_wday, "w");
  }
  have_date = true;
  remembered_year = t->tm_year;
  remembered_yday = t->tm_yday;
}

void write_prefix() REQUIRES(g_trace_lock) {
  if (g_timestr[0] != '\0') fputs(g_timestr, tr_stream);
}

void dump_line(const unsigned char* run, int n, int offset) REQUIRES(g_trace_lock) {
  char line[80];
  int p = snprintf(line, sizeof line, "    %08x: ", static_cast<unsigned>(offset));
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i < n) {
      line[p++] = kHex[run[i] >> 4];
      line[p++] = kHex[run[i] & 15];
    } else {
      line[p++] = ' ';
      line[p++] = ' ';
    }
    if (i % 4 == 3) line[p++] = ' ';
  }
  line[p++] = '|';
  line[p++] = ' ';
  for (int i = 0; i < n; ++i) line[p++] = (run[i] >= 0x20 && run[i] <= 0x7e) ? run[i] : '.';
  line[p++] = '\n';
  fwrite(line, 1, static_cast<size_t>(p), tr_stream);
}

}  // namespace

int trace_open(uint32_t mask) {
  MutexLock lock(g_trace_lock);
  update_locked(nullptr);
  g_trace_mask.store(mask, std::memory_order_relaxed);
  return 0;
}

void trace_update(const struct tm* t) {
  MutexLock lock(g_trace_lock);
  update_locked(t);
}

void trace_set_time() {
  const int saved = errno;
  struct timeval tv;
  struct tm local;
  if (gettimeofday(&tv, nullptr) == 0 && localtime_r(&tv.tv_sec, &local) != nullptr) {
    MutexLock lock(g_trace_lock);
    update_locked(&local);
    snprintf(g_timestr, sizeof g_timestr, "%02d:%02d:%02d.%03d: ", local.tm_hour, local.tm_min,
             local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  }
  errno = saved;
}

void trace(uint32_t mask, const char* format, ...) {
  if (!trace_on(mask)) return;
  MutexLock lock(g_trace_lock);
  if (tr_stream == nullptr) return;
  write_prefix();
  va_list ap;
  va_start(ap, format);
  vfprintf(tr_stream, format, ap);
  va_end(ap);
  if (mask & TR_FLUSH_BITS) {
    fflush(tr_stream);
  } else {
    g_trace_buffered.store(true, std::memory_order_relaxed);
  }
}

void trace_dump(uint32_t mask, const void* data, int length, const char* title, ...) {
  if (!trace_on(mask)) return;
  MutexLock lock(g_trace_lock);
  if (tr_stream == nullptr) return;
  write_prefix();
  if (title != nullptr) {
    va_list ap;
    va_start(ap, title);
    vfprintf(tr_stream, title, ap);
    va_end(ap);
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (int off = 0; off < length; off += 16) {
    dump_line(bytes + off, length - off < 16 ? length - off : 16, off);
  }
  if (mask & TR_FLUSH_BITS) {
    fflush(tr_stream);
  } else {
    g_trace_buffered.store(true, std::memory_order_relaxed);
  }
}

// Takes the lock although only the stream's own would be needed for the write
// itself: the main thread may close the stream at a change of day, and a
// flush racing with that close would touch a freed stream.
void trace_flush() {
  if (!g_trace_buffered.load(std::memory_order_relaxed)) return;
  MutexLock lock(g_trace_lock);
  g_trace_buffered.store(false, std::memory_order_relaxed);
  if (tr_stream != nullptr) fflush(tr_stream);
}

void trace_close() {
  MutexLock lock(g_trace_lock);
  close_stream();
}

const char* trace_time_prefix() {
  MutexLock lock(g_trace_lock);
  return g_timestr;
}

}  // namespace vetter
