// The trace log. All state lives here, guarded by g_trace_lock, but for the
// clock of the line prefix: the main thread sets it after every read and
// wake-up, so it is an atomic, and the lock is taken then only when the day
// has changed (a new day's file).
//
// Lines that cannot be written (the file system is full, say) are dropped:
// the trace must never hold up an answer, and the stream forgets what it
// failed to write, so nothing piles up. The administrator hears of it on
// standard error (which a proxy keeps in its own log), once when lines start
// being lost, and again only after a write to the file has succeeded.
#include "trace.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "locks.h"
#include "paths.h"
#include "regular_file.h"

using namespace obrix;

namespace vetter {

Mutex g_trace_lock;

// Written at start-up.
std::atomic<uint32_t> g_trace_mask{kTraceAll};

namespace {

// Set when a message stays in the stream's buffer, so that a flush with
// nothing to write takes no lock.
std::atomic<bool> g_trace_buffered{false};

FILE* g_trace_stream GUARDED_BY(g_trace_lock) = nullptr;
char g_trace_buffer[8192];  // the stream's buffer; used only through g_trace_stream
std::string g_trace_path GUARDED_BY(g_trace_lock);     // the file g_trace_stream writes
bool g_trace_losing GUARDED_BY(g_trace_lock) = false;  // lines lost since the last good write
char g_timestr[32] GUARDED_BY(g_trace_lock) = "";
// The local time of day of the last trace_set_time, in milliseconds; -1
// before the first.
std::atomic<int32_t> g_time_of_day_ms{-1};
// The day (year * 1000 + day of the year) the trace's file was chosen for;
// -1 before the first. Written under g_trace_lock; read without it to tell
// whether the day has changed.
std::atomic<int32_t> g_trace_day{-1};

int32_t day_of(const struct tm& t) { return t.tm_year * 1000 + t.tm_yday; }

void close_stream() REQUIRES(g_trace_lock) {
  if (g_trace_stream != nullptr) fclose(g_trace_stream);
  g_trace_stream = nullptr;
}

// What to say on standard error about lost lines; said once the trace lock
// is released, so that a slow reader of it holds up no other thread.
class Complaint {
 public:
  void set(const char* what, const std::string& path, int error,
           const char* outcome = "its lines are dropped until it can be written again") {
    const int n = snprintf(text_, sizeof text_, "vetterd: %s %s (%s): %s\n", what, path.c_str(),
                           ob_open_error(error), outcome);
    size_ = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof text_ - 1);
  }
  ~Complaint() {
    if (size_ > 0) (void)!write(2, text_, size_);
  }

 private:
  char text_[512];
  size_t size_ = 0;
};

// The day's file belongs to whoever owns the folder: a daemon run by hand as
// root would otherwise leave a file that the proxy's helpers, running as the
// folder's owner, cannot open for the rest of the day (they would say so on
// standard error, and trace nothing). Only root can give a file away.
void hand_to_folder_owner(int fd, const std::string& folder, Complaint* complaint)
    REQUIRES(g_trace_lock) {
  if (geteuid() != 0) return;
  struct stat dir, file;
  if (stat(folder.c_str(), &dir) != 0 || fstat(fd, &file) != 0) return;
  if (file.st_uid == dir.st_uid && file.st_gid == dir.st_gid) return;
  if (fchown(fd, dir.st_uid, dir.st_gid) != 0) {
    complaint->set("cannot hand to the log folder's owner the trace log", g_trace_path, errno,
                   "the proxy's helpers may be unable to write it today");
  }
}

// Opened without waiting, and only a regular file: the main thread opens it
// at a change of day, and whatever stands at its path may not stop answering.
void open_stream(int wday, bool afresh, Complaint* complaint) REQUIRES(g_trace_lock) {
  char name[64];
  snprintf(name, sizeof name, "/url%d.log", wday);
  const std::string folder = fixed_path(kTraceDir);
  g_trace_path = folder + name;
  const int fd =
      ob_open_regular(g_trace_path.c_str(), O_WRONLY | O_CREAT | (afresh ? O_TRUNC : O_APPEND));
  if (fd >= 0) hand_to_folder_owner(fd, folder, complaint);
  g_trace_stream = fd >= 0 ? fdopen(fd, afresh ? "w" : "a") : nullptr;
  if (g_trace_stream != nullptr) {
    setvbuf(g_trace_stream, g_trace_buffer, _IOFBF, sizeof g_trace_buffer);
  } else {
    const int error = errno;
    if (fd >= 0) close(fd);
    complaint->set("cannot open the trace log", g_trace_path, error);
  }
}

// After a write to the stream: notes lost lines, complaining at the first
// since the file last took a write (`wrote`: bytes were flushed, so a clean
// stream shows that they reached the file).
void note_errors(bool wrote, Complaint* complaint) REQUIRES(g_trace_lock) {
  if (ferror(g_trace_stream) != 0) {
    const int error = errno != 0 ? errno : EIO;
    clearerr(g_trace_stream);
    if (!g_trace_losing) complaint->set("cannot write the trace log", g_trace_path, error);
    g_trace_losing = true;
  } else if (wrote) {
    g_trace_losing = false;
  }
}

// Writes out what waits in the stream's buffer.
void flush_stream(Complaint* complaint) REQUIRES(g_trace_lock) {
  const bool held = __fpending(g_trace_stream) > 0;
  fflush(g_trace_stream);
  note_errors(held, complaint);
}

// Ends a message or dump: flushed at once when `mask` says so, else left in
// the buffer until it fills or someone flushes.
void end_message(uint32_t mask, Complaint* complaint) REQUIRES(g_trace_lock) {
  if (mask & kTraceFlushBits) {
    flush_stream(complaint);
  } else {
    g_trace_buffered.store(true, std::memory_order_relaxed);
    note_errors(false, complaint);
  }
}

void update_locked(const struct tm* t, Complaint* complaint) REQUIRES(g_trace_lock) {
  struct tm now_tm;
  // Without a time the file is opened anew for today, and appended to.
  const bool reopen = t == nullptr;
  if (reopen) {
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &now_tm) == nullptr) return;
    t = &now_tm;
  }
  const int32_t chosen = g_trace_day.load(std::memory_order_relaxed);
  if (!reopen && chosen == day_of(*t)) return;
  close_stream();
  // A new day: this weekday's file is a week old, start it afresh.
  open_stream(t->tm_wday, !reopen && chosen >= 0, complaint);
  g_trace_day.store(day_of(*t), std::memory_order_relaxed);
}

// "hh:mm:ss.mmm: " of the last trace_set_time, or "" before it.
void format_time(char (&out)[32]) {
  const int32_t ms = g_time_of_day_ms.load(std::memory_order_relaxed);
  if (ms < 0) {
    out[0] = '\0';
    return;
  }
  snprintf(out, sizeof out, "%02d:%02d:%02d.%03d: ", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
           ms % 1000);
}

void write_prefix() REQUIRES(g_trace_lock) {
  format_time(g_timestr);
  if (g_timestr[0] != '\0') fputs(g_timestr, g_trace_stream);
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
  fwrite(line, 1, static_cast<size_t>(p), g_trace_stream);
}

}  // namespace

int trace_open(uint32_t mask) {
  Complaint complaint;  // made before the lock, so said after its release
  MutexLock lock(g_trace_lock);
  update_locked(nullptr, &complaint);
  g_trace_mask.store(mask, std::memory_order_relaxed);
  return 0;
}

void trace_update(const struct tm* t) {
  Complaint complaint;  // made before the lock, so said after its release
  MutexLock lock(g_trace_lock);
  update_locked(t, &complaint);
}

void trace_set_time() {
  const int saved = errno;
  struct timeval tv;
  struct tm local;
  if (gettimeofday(&tv, nullptr) == 0 && localtime_r(&tv.tv_sec, &local) != nullptr) {
    g_time_of_day_ms.store(((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 +
                               static_cast<int32_t>(tv.tv_usec / 1000),
                           std::memory_order_relaxed);
    if (day_of(local) != g_trace_day.load(std::memory_order_relaxed)) {
      Complaint complaint;  // made before the lock, so said after its release
      MutexLock lock(g_trace_lock);
      update_locked(&local, &complaint);
    }
  }
  errno = saved;
}

void trace(uint32_t mask, const char* format, ...) {
  if (!trace_on(mask)) return;
  Complaint complaint;  // made before the lock, so said after its release
  MutexLock lock(g_trace_lock);
  if (g_trace_stream == nullptr) return;
  write_prefix();
  va_list ap;
  va_start(ap, format);
  vfprintf(g_trace_stream, format, ap);
  va_end(ap);
  end_message(mask, &complaint);
}

void trace_dump(uint32_t mask, const void* data, int length, const char* title, ...) {
  if (!trace_on(mask)) return;
  Complaint complaint;  // made before the lock, so said after its release
  MutexLock lock(g_trace_lock);
  if (g_trace_stream == nullptr) return;
  write_prefix();
  if (title != nullptr) {
    va_list ap;
    va_start(ap, title);
    vfprintf(g_trace_stream, title, ap);
    va_end(ap);
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (int off = 0; off < length; off += 16) {
    dump_line(bytes + off, length - off < 16 ? length - off : 16, off);
  }
  end_message(mask, &complaint);
}

// Takes the lock although only the stream's own would be needed for the write
// itself: the main thread may close the stream at a change of day, and a
// flush racing with that close would touch a freed stream.
void trace_flush() {
  if (!g_trace_buffered.load(std::memory_order_relaxed)) return;
  Complaint complaint;  // made before the lock, so said after its release
  MutexLock lock(g_trace_lock);
  g_trace_buffered.store(false, std::memory_order_relaxed);
  if (g_trace_stream != nullptr) flush_stream(&complaint);
}

void trace_close() {
  MutexLock lock(g_trace_lock);
  close_stream();
}

const char* trace_time_prefix() {
  MutexLock lock(g_trace_lock);
  format_time(g_timestr);
  return g_timestr;
}

}  // namespace vetter
