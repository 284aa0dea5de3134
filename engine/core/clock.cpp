// The system clock, or a test's.
#include "clock.h"

#include <atomic>
#include <ctime>

namespace {

ObWeekHour system_week_hour() {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return {0, 0};
  return {local.tm_wday, local.tm_hour};
}

std::atomic<ObWeekHour (*)()> g_clock{nullptr};

}  // namespace

ObWeekHour ob_week_hour() {
  ObWeekHour (*clock)() = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : system_week_hour();
}

void ob_set_clock(ObWeekHour (*clock)()) { g_clock.store(clock, std::memory_order_release); }
