// The daemon's trace log: one file per weekday under /var/log/vetterd.
//
// Messages are filtered by a mask of classes and prefixed with the time of the
// main loop's last wake-up, to the millisecond. Formatting the time once per
// wake-up instead of once per message keeps tracing cheap on the request path.
// Errors and record dumps are flushed at once; the rest waits in an
// 8192-byte buffer until it fills or someone flushes.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace vetter {

// Message classes; a message is written when its mask shares a bit with the current one.
inline constexpr uint32_t TR_FATAL = 1;
inline constexpr uint32_t TR_ERROR = 2;
inline constexpr uint32_t TR_INFO = 4;
inline constexpr uint32_t TR_DEBUG = 8;
inline constexpr uint32_t TR_FUNCTION = 16;
inline constexpr uint32_t TR_URLSV = 32;
inline constexpr uint32_t TR_CACHESV = 64;
inline constexpr uint32_t TR_ALL = 0xffffffffu;
// Messages sharing a bit with these reach the file at once.
inline constexpr uint32_t TR_FLUSH_BITS = TR_FATAL | TR_ERROR | TR_URLSV | TR_CACHESV;

// The current mask; read without a lock on every message.
extern std::atomic<uint32_t> g_trace_mask;

// Whether a message of `mask` would be written: callers that must work to
// make a message's arguments ask first.
inline bool trace_on(uint32_t mask) {
  return (mask & g_trace_mask.load(std::memory_order_relaxed)) != 0;
}

// Opens today's file for appending and makes `mask` the current mask. Returns 0.
int trace_open(uint32_t mask);
// Refreshes the time prefix and switches files at a change of day. Keeps errno.
void trace_set_time();
// Switches files for local time `t` (nullptr: now, reopening today's file for
// appending). A new day empties that day's file.
void trace_update(const struct tm* t);
void trace(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A title (optional) and a hex dump of `length` bytes, 16 a line.
void trace_dump(uint32_t mask, const void* data, int length, const char* title, ...)
    __attribute__((format(printf, 4, 5)));
// Writes out what waits in the buffer; costs one test when nothing does.
void trace_flush();
void trace_close();

// The current time prefix ("" until first set); for tests.
const char* trace_time_prefix();

}  // namespace vetter
