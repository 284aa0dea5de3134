// The reload: folded requests, and a load that never ends given up while
// the daemon goes on. Time is passed in, so nothing here waits on a clock.
#include "reload.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <memory>

namespace vetter {
namespace {

using Clock = Reloader::Clock;
constexpr auto kLimit = std::chrono::seconds(100);

// A load asked for with `failed` set blocks until released (a file on a file
// system that stopped answering); each builds an engine marked
// with it.
struct Loads {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};

  Reloader::LoadFn fn() {
    return [this, released = released](bool stuck) {
      ++calls;
      if (stuck) released.wait();
      auto engine = std::make_unique<Engine>();
      engine->failed = stuck;
      return engine;
    };
  }
};

// Waits for the reloader's news as the main loop does.
bool await_ready(Waker& waker, const Reloader& reloader) {
  for (int i = 0; i < 100; ++i) {
    waker.prepare_wait();
    if (reloader.ready()) {
      waker.end_wait(false);
      return true;
    }
    pollfd p = {waker.fd(), POLLIN, 0};
    const int r = poll(&p, 1, 30000);
    waker.end_wait(r > 0);
    if (r <= 0) return reloader.ready();
  }
  return false;
}

// Both outlive a load given up, whose thread may end after the test.
Waker& test_waker() {
  static Waker waker;
  return waker;
}

TEST(Reload, ALoadPastItsLimitIsGivenUpAndTheOneAskedMeanwhileRuns) {
  static Loads loads;
  Waker& waker = test_waker();
  ASSERT_TRUE(waker.ok());
  Reloader reloader(waker, loads.fn(), kLimit);
  const Clock::time_point t0 = Clock::now();

  reloader.request(true, t0);
  // Signals during the stuck load fold into one load after it.
  for (int i = 0; i < 5; ++i) reloader.request(false, t0);
  EXPECT_EQ(reloader.check_limit(t0 + kLimit - std::chrono::seconds(1)), 1000);
  EXPECT_FALSE(reloader.ready());

  // Past the limit the stuck load is given up and the folded one starts.
  EXPECT_EQ(reloader.check_limit(t0 + kLimit), 100000);
  ASSERT_TRUE(await_ready(waker, reloader));
  std::unique_ptr<Engine> engine = reloader.take();
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(engine->failed);

  // The stuck load ending late hands nothing over.
  loads.release.set_value();
  EXPECT_FALSE(reloader.ready());
  EXPECT_EQ(reloader.check_limit(), -1);
}

TEST(Reload, AnAbandonedLoadHandsNothingOverAndTheNextRequestLoadsAnew) {
  static Loads loads;
  Waker& waker = test_waker();
  Reloader reloader(waker, loads.fn(), kLimit);
  reloader.request(true);
  reloader.request(true);  // folded, and dropped with it
  reloader.abandon();
  EXPECT_FALSE(reloader.ready());
  EXPECT_EQ(reloader.check_limit(), -1);
  loads.release.set_value();
  reloader.request(false);
  ASSERT_TRUE(await_ready(waker, reloader));
  EXPECT_NE(reloader.take(), nullptr);
  EXPECT_EQ(reloader.check_limit(), -1);
}

}  // namespace
}  // namespace vetter
