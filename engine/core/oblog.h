// The engine log "ob.log": entry points write their name on entry and their
// result's name on exit, with detail lines between.
//
// Off unless the engine configuration switches it on. The switch is atomic and
// every line is written and flushed under one lock, so categorisations on
// several threads and a reload that reopens the file can share it; with the
// log off a writer costs one test of the switch.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#if __has_include(<source_location>)
#include <source_location>
#endif

#include "obrix.h"

namespace obrix {

// Where a log line was written. clang before 15 cannot compile libstdc++'s
// std::source_location, so there a stand-in takes the caller's line from the
// same builtin; only line() is used.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(unsigned line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.line_ = line;
    return where;
  }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  unsigned line_ = 0;
};
#endif

// Non-zero: the log is on. Process-wide.
// (Once named globalLogFlag.)
extern std::atomic<int> g_engine_log_on;

// Opens "ob.log" in the working directory for appending (only while the flag is on).
// (Once named OBOpenLog and OBCloseLog.)
void open_engine_log();
void close_engine_log();

// Detail lines; a missing label or text writes nothing for it.
// (Once named OBILog, OBILogStr, OBILogInt, OBILogDecimal, OBILogLong,
// OBILogULONG64, OBILogChar, OBILogService, OBILogTypes, OBILogListDate.)
void log_detail(const char* text);
void log_detail_text(const char* label, const char* text);
void log_detail_hex(const char* label, int32_t value);                  // "0x%04x"
void log_detail_decimal(const char* label, int32_t value);              // "%d"
void log_detail_unsigned(const char* label, uint32_t value);            // "%lu"
void log_detail_hex64(const char* label, uint32_t low, uint32_t high);  // "0x%016llx"
void log_detail_char(const char* label, int c);
void log_service_detail(const OB_SERVICE* service);
void log_types_detail(OB_TYPES* types);
void log_list_date(time_t date);

// Lines with a timestamp prefix naming the source unit and line.
// (Once named OBELog and OBELogStr.)
void log_unit_line(const char* unit, const char* name,
                   SourceLocation where = SourceLocation::current());
void log_unit_text(const char* unit, const char* label, const char* text,
                   SourceLocation where = SourceLocation::current());

// "mm/dd/yyyy hh:mm:ss - unit, Ln# line, "
// (Once named OBITimestamp.)
std::string log_line_prefix(const char* unit, int line);

// Logs "<name> returned:<code name>" for `unit` and hands the code back, so an
// entry point can end with `return ob_returned(kUnit, "OB_X", rc);`.
OB_RC ob_returned(const char* unit, const char* name, OB_RC rc,
                  SourceLocation where = SourceLocation::current());

}  // namespace obrix
