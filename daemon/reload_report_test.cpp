// A failed reload's line on standard error: once per cause a minute, however
// often reloads fail meanwhile, and a new cause is said at once.
#include "reload_report.h"

#include <gtest/gtest.h>

namespace vetter {
namespace {

TEST(OncePerCause, EachCauseOnceAMinute) {
  using std::chrono::seconds;
  const OncePerCause::Clock::time_point t0{};
  const struct {
    int at;  // seconds after the first
    const char* cause;
    bool said;
  } steps[] = {
      {0, "list damaged", true},   {1, "list damaged", false},  {1, "user file missing", true},
      {59, "list damaged", false}, {60, "list damaged", true},  {61, "user file missing", true},
      {61, "list damaged", false}, {200, "list damaged", true},
  };
  OncePerCause said(seconds(60));
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.at) + " s: " + s.cause);
    EXPECT_EQ(said.allow(s.cause, t0 + seconds(s.at)), s.said);
  }
}

}  // namespace
}  // namespace vetter
