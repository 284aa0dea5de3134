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
using ob_source_location = std::source_location;
#else
struct ob_source_location {
  static constexpr ob_source_location current(unsigned line = __builtin_LINE()) noexcept {
    ob_source_location where;
    where.line_ = line;
    return where;
  }
  constexpr unsigned line() const noexcept { return line_; }
  unsigned line_ = 0;
};
#endif

// Non-zero: the log is on. Process-wide.
extern std::atomic<int> globalLogFlag;

// Opens "ob.log" in the working directory for appending (only while the flag is on).
void OBOpenLog();
void OBCloseLog();

// Detail lines; a missing label or text writes nothing for it.
void OBILog(const char* text);
void OBILogStr(const char* label, const char* text);
void OBILogInt(const char* label, int32_t value);                    // "0x%04x"
void OBILogDecimal(const char* label, int32_t value);                // "%d"
void OBILogLong(const char* label, uint32_t value);                  // "%lu"
void OBILogULONG64(const char* label, uint32_t low, uint32_t high);  // "0x%016llx"
void OBILogChar(const char* label, int c);
void OBILogService(const OB_SERVICE* service);
void OBILogTypes(OB_TYPES* types);
void OBILogListDate(time_t date);

// Lines with a timestamp prefix naming the source unit and line.
void OBELog(const char* unit, const char* name,
            ob_source_location where = ob_source_location::current());
void OBELogStr(const char* unit, const char* label, const char* text,
               ob_source_location where = ob_source_location::current());

// "mm/dd/yyyy hh:mm:ss - unit, Ln# line, "
std::string OBITimestamp(const char* unit, int line);

// Logs "<name> returned:<code name>" for `unit` and hands the code back, so an
// entry point can end with `return ob_returned(kUnit, "OB_X", rc);`.
OB_RC ob_returned(const char* unit, const char* name, OB_RC rc,
                  ob_source_location where = ob_source_location::current());

}  // namespace obrix
