// What a load of the engine tells the administrator: the statistics' list
// and reload gauges, one line in the trace log (INFO for a load that worked,
// ERROR for one that failed), and, for a failed one, a line on standard
// error, which a proxy keeps in its own log. A failure repeats at every
// reload while its cause stands (a damaged list waits for the next one), so
// that line is said once per cause a minute; the trace has every load.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace vetter {

struct Engine;

// Says each cause once per interval.
class OncePerCause {
 public:
  using Clock = std::chrono::steady_clock;
  explicit OncePerCause(Clock::duration interval) : interval_(interval) {}

  // Whether `cause` is to be said at `now`: it was not said within the interval.
  bool allow(const std::string& cause, Clock::time_point now);

 private:
  Clock::duration interval_;
  std::map<std::string, Clock::time_point> said_;  // causes said within the interval
};

// Main thread: `engine` was loaded at start-up (`reload` false) or by a
// reload; null when the engine is switched off.
void report_load(const Engine* engine, bool reload);

}  // namespace vetter
