// The engine log "ob.log", and the names of the return codes.
//
// Every line is written piecewise straight into the stream and flushed, all
// under one mutex: lines from categorisations on several threads never
// interleave, open_engine_log/close_engine_log can swap the stream while others write,
// and nothing is allocated, so no writer can fail its caller. The switch is
// tested before anything else, so with the log off a writer costs one atomic
// load. The timestamp of a line is taken before the lock, per line.
#include "oblog.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "regular_file.h"
#include "thread_annotations.h"

namespace obrix {

// The switch: set by the engine configuration reader, read by every writer
// without the lock (a relaxed load: a line racing a switch may go either way).
std::atomic<int> g_engine_log_on{0};

namespace {

Mutex g_log_lock;
FILE* g_log_file GUARDED_BY(g_log_lock) = nullptr;  // null while closed

inline bool log_on() { return g_engine_log_on.load(std::memory_order_relaxed) != 0; }

// Writes one line under the lock: `write` puts the line's pieces on the
// stream, then the newline and the flush follow. Nothing if the stream is closed.
template <typename Write>
void write_line(Write&& write) EXCLUDES(g_log_lock) {
  MutexLock guard(g_log_lock);
  if (g_log_file == nullptr) return;
  write(g_log_file);
  std::fputc('\n', g_log_file);
  std::fflush(g_log_file);
}

inline void put(FILE* f, const char* text) {
  if (text != nullptr) std::fputs(text, f);
}

// The local time of now; zeroed if the clock or the conversion fails.
struct tm now_local() {
  struct tm t;
  std::memset(&t, 0, sizeof t);
  time_t now = time(nullptr);
  if (localtime_r(&now, &t) == nullptr) std::memset(&t, 0, sizeof t);
  return t;
}

constexpr char kTimestampFormat[] = "%02d/%02d/%d %02d:%02d:%02d - %s, Ln# %d, ";

// The timestamp prefix, then each given piece (missing pieces write nothing).
void timestamped_line(const char* unit, int line, std::initializer_list<const char*> pieces) {
  const struct tm t = now_local();
  write_line([&](FILE* f) {
    std::fprintf(f, kTimestampFormat, t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, t.tm_hour,
                 t.tm_min, t.tm_sec, unit != nullptr ? unit : "", line);
    for (const char* piece : pieces) put(f, piece);
  });
}

}  // namespace

void open_engine_log() {
  if (!log_on()) return;
  MutexLock guard(g_log_lock);
  if (g_log_file != nullptr) std::fclose(g_log_file);
  const int fd = ob_open_regular("ob.log", O_WRONLY | O_CREAT | O_APPEND);
  g_log_file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (fd >= 0 && g_log_file == nullptr) ::close(fd);
}

void close_engine_log() {
  MutexLock guard(g_log_lock);
  if (g_log_file != nullptr) std::fclose(g_log_file);
  g_log_file = nullptr;
}

void log_detail(const char* text) {
  if (!log_on()) return;
  write_line([&](FILE* f) { put(f, text); });
}

void log_detail_text(const char* label, const char* text) {
  if (!log_on()) return;
  write_line([&](FILE* f) {
    put(f, label);
    put(f, text);
  });
}

void log_detail_hex(const char* label, int32_t value) {
  if (!log_on()) return;
  write_line([&](FILE* f) {
    put(f, label);
    std::fprintf(f, "0x%04x", static_cast<unsigned>(value));
  });
}

void log_detail_decimal(const char* label, int32_t value) {
  if (!log_on()) return;
  write_line([&](FILE* f) {
    put(f, label);
    std::fprintf(f, "%d", static_cast<int>(value));
  });
}

void log_detail_unsigned(const char* label, uint32_t value) {
  if (!log_on()) return;
  write_line([&](FILE* f) {
    put(f, label);
    std::fprintf(f, "%lu", static_cast<unsigned long>(value));
  });
}

void log_detail_hex64(const char* label, uint32_t low, uint32_t high) {
  if (!log_on()) return;
  const unsigned long long value = (static_cast<unsigned long long>(high) << 32) | low;
  write_line([&](FILE* f) {
    put(f, label);
    std::fprintf(f, "0x%016llx", value);
  });
}

void log_detail_char(const char* label, int c) {
  if (!log_on()) return;
  write_line([&](FILE* f) {
    put(f, label);
    std::fputc(static_cast<unsigned char>(c), f);
  });
}

// The pointer's full value: "0x%04x" widened, so no bits of a 64-bit address are lost.
void log_service_detail(const OB_SERVICE* service) {
  if (!log_on()) return;
  const auto value = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(service));
  write_line([&](FILE* f) { std::fprintf(f, "  OB_SERVICE=0x%04llx", value); });
}

void log_types_detail(OB_TYPES* types) {
  if (!log_on()) return;
  const auto bits = static_cast<unsigned long long>(OB_TypeToBit(types));
  write_line([&](FILE* f) { std::fprintf(f, "  OB_TYPES bits=0x%llx", bits); });
}

void log_list_date(time_t date) {
  if (!log_on()) return;
  char text[64];
  if (ctime_r(&date, text) == nullptr) {
    text[0] = '\0';  // a date beyond what ctime can show: the label alone
  } else {
    text[std::strcspn(text, "\n")] = '\0';
  }
  write_line([&](FILE* f) {
    std::fputs("  List Date=", f);
    std::fputs(text, f);
  });
}

void log_unit_line(const char* unit, const char* name, SourceLocation where) {
  if (!log_on()) return;
  timestamped_line(unit, static_cast<int>(where.line()), {name});
}

void log_unit_text(const char* unit, const char* label, const char* text, SourceLocation where) {
  if (!log_on()) return;
  timestamped_line(unit, static_cast<int>(where.line()), {label, text});
}

std::string log_line_prefix(const char* unit, int line) {
  const struct tm t = now_local();
  if (unit == nullptr) unit = "";
  const int size = std::snprintf(nullptr, 0, kTimestampFormat, t.tm_mon + 1, t.tm_mday,
                                 t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, unit, line);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(out.data(), out.size(), kTimestampFormat, t.tm_mon + 1, t.tm_mday, t.tm_year + 1900,
                t.tm_hour, t.tm_min, t.tm_sec, unit, line);
  out.resize(static_cast<size_t>(size));
  return out;
}

OB_RC ob_returned(const char* unit, const char* name, OB_RC rc, SourceLocation where) {
  if (log_on()) {
    timestamped_line(unit, static_cast<int>(where.line()), {name, " returned:", OBLogRtnCodes(rc)});
  }
  return rc;
}

}  // namespace obrix

const char* OBLogRtnCodes(OB_RC code) OB_NOEXCEPT {
  switch (code) {
    case OBERROK:
      return "OBERROK";
    case OBRESTRICT:
      return "OBRESTRICT";
    case OBEXEMPT:
      return "OBEXEMPT";
    case OBNORMAL:
      return "OBNORMAL";
    case OBDISABLE:
      return "OBDISABLE";
    case OBENABLE:
      return "OBENABLE";
    case OB_ALLOW:
      return "OB_ALLOW";
    case OB_ALLOWOFF:
      return "OB_ALLOWOFF";
    case OBDISALLOW:
      return "OBDISALLOW";
    case OBRESOLVE:
      return "OBRESOLVE";
    case OBISSET:
      return "OBISSET";
    case OBNOTSET:
      return "OBNOTSET";
    case OBFOUND:
      return "OBFOUND";
    case OBFOUNDTRUNC:
      return "OBFOUNDTRUNC";
    case OBNORESTRICT:
      return "OBNORESTRICT";
    case OBERRIO:
      return "OBERRIO";
    case OBERRTRUNC:
      return "OBERRTRUNC";
    case OBERROPEN:
      return "OBERROPEN";
    case OBERRINVHANDLE:
      return "OBERRINVHANDLE";
    case OBERRNULL:
      return "OBERRNULL";
    case OBERRINVCATEGORY:
      return "OBERRINVCATEGORY";
    case OBERRINVCNTL:
      return "OBERRINVCNTL";
    case OBERRNOSTORE:
      return "OBERRNOSTORE";
    case OBERRINVALID:
      return "OBERRINVALID";
    case OBERRINVURL:
      return "OBERRINVURL";
    case OBERRNOSITE:
      return "OBERRNOSITE";
    case OBERRDNS:
      return "OBERRDNS";
    case OBNOTFOUND:
      return "OBNOTFOUND";
    default:
      return "Unknown Error";  // among them 14 and OBERRCATSERVER (1014)
  }
}
