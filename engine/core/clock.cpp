// The system clock, or a test's.
#include "clock.h"

#include <atomic>
#include <ctime>

namespace obrix {

namespace {

// localtime_r takes the C library's time-zone lock, which every request on
// every thread would share; the local time of one second is the same
// throughout it, so each thread converts a second once.
WeekHour system_week_hour() {
  thread_local time_t converted = -1;
  thread_local WeekHour week_hour{0, 0};
  const time_t now = time(nullptr);
  if (now == converted) return week_hour;
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return {0, 0};
  converted = now;
  week_hour = {local.tm_wday, local.tm_hour};
  return week_hour;
}

std::atomic<WeekHour (*)()> g_clock{nullptr};

}  // namespace

WeekHour ob_week_hour() {
  WeekHour (*clock)() = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : system_week_hour();
}

void ob_set_clock(WeekHour (*clock)()) { g_clock.store(clock, std::memory_order_release); }

}  // namespace obrix
