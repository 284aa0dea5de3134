// The local week day and hour that the hours tables are read at.
//
// One function, replaceable in unit tests so that a verdict can be checked at
// a chosen hour of the week; production reads the clock with localtime_r,
// which shares no buffer with other threads, once per second and thread.
#pragma once

namespace obrix {

struct WeekHour {
  int week_day;  // 0 Sunday .. 6 Saturday
  int hour;      // 0 .. 23
};

WeekHour ob_week_hour();
// Installs a clock (null: back to the system's). Not while the engine is busy.
void ob_set_clock(WeekHour (*clock)());

}  // namespace obrix
