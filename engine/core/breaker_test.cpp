// The breaker's states walked through with a hand-set clock.
#include "breaker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace obrix {

namespace {

using Entry = Breaker::Entry;
using std::chrono::milliseconds;
constexpr milliseconds kDown{10000};
const Breaker::Clock::time_point t0{std::chrono::hours(1)};

TEST(Breaker, LetsInAtMostItsNumberAtOnceAndTheNextAfterOneLeaves) {
  Breaker breaker(3);
  std::vector<Entry> in;
  for (int i = 0; i < 3; ++i) in.push_back(breaker.enter(t0));
  for (Entry e : in) EXPECT_EQ(e, Entry::kAsking);
  EXPECT_EQ(breaker.enter(t0), Entry::kRefused);
  EXPECT_EQ(breaker.enter(t0), Entry::kRefused) << "a refusal must not take a place";
  breaker.leave(in[0], false, t0, kDown);
  EXPECT_EQ(breaker.enter(t0), Entry::kAsking);
}

TEST(Breaker, ATimeOutRefusesAllUntilTheWhileEndsThenOneProbeDecides) {
  const struct {
    const char* name;
    bool probe_times_out;
    Entry after_probe;  // a question asked at once after the probe left
  } cases[] = {
      {"the probe is answered: up again", false, Entry::kAsking},
      {"the probe times out: down again", true, Entry::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Breaker breaker(4);
    const Entry first = breaker.enter(t0);
    const Entry second = breaker.enter(t0);
    breaker.leave(first, true, t0, kDown);
    EXPECT_EQ(breaker.enter(t0), Entry::kRefused);
    EXPECT_EQ(breaker.enter(t0 + kDown - milliseconds(1)), Entry::kRefused);
    // One let in before the time-out and answered after it: still down.
    breaker.leave(second, false, t0 + milliseconds(5), kDown);
    EXPECT_EQ(breaker.enter(t0 + milliseconds(6)), Entry::kRefused);

    const auto later = t0 + kDown;
    const Entry probe = breaker.enter(later);
    EXPECT_EQ(probe, Entry::kProbing);
    EXPECT_EQ(breaker.enter(later), Entry::kRefused) << "one probe at a time";
    breaker.leave(probe, c.probe_times_out, later, kDown);
    const Entry next = breaker.enter(later);
    EXPECT_EQ(next, c.after_probe);
    if (next != Entry::kRefused) breaker.leave(next, false, later, kDown);
    // Down again lasts a whole while from the probe's time-out.
    if (c.probe_times_out) {
      EXPECT_EQ(breaker.enter(later + kDown), Entry::kProbing);
    }
  }
}

TEST(Breaker, ResetIsUpWithNoneCounted) {
  Breaker breaker(1);
  breaker.leave(breaker.enter(t0), true, t0, kDown);
  (void)breaker.enter(t0 + kDown);  // a probe that is never handed back
  breaker.reset();
  EXPECT_EQ(breaker.enter(t0), Entry::kAsking);
}

}  // namespace

}  // namespace obrix
