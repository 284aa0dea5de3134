// The reload thread.
#include "reload.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "config.h"
#include "trace.h"

namespace vetter {
namespace {

// A time left, rounded up, as a wait's time-out.
int milliseconds_of(Reloader::Clock::duration left) {
  // Rounding up keeps a wait from ending just before the limit: 1.2 ms left gives 2. The upper
  // bound, a day of 86,400,000 ms, fits an int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<long long>(ms, 1, 24 * 3600 * 1000LL));
}

}  // namespace

Reloader::Reloader(Waker& waker)
    : Reloader(
          waker, [](bool failed) { return obrix_load(g_obrixconfig.c_str(), failed); },
          kReloadLimit) {}

Reloader::Reloader(Waker& waker, LoadFn load, Clock::duration limit)
    : waker_(waker), load_fn_(std::move(load)), limit_(limit) {}

void Reloader::start(bool failed, Clock::time_point now) {
  auto load = std::make_shared<Load>();
  // The thread's lambda captures the local pointer, not the member, so resetting load_ never frees
  // what the thread still writes to.
  load_ = load;
  started_ = now;
  try {
    // The thread holds its own references: a load given up still has
    // somewhere to put its engine, which then goes with the last of them.
    std::thread([load, fn = load_fn_, failed, &waker = waker_] {
      load->engine = fn(failed);
      // The release store pairs with the acquire in ready(), which makes the engine visible to the
      // main thread. The wake comes after it, so a woken main thread finds the load ready.
      load->done.store(true, std::memory_order_release);
      waker.wake();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread for the load: load here, as a reload always did.
    trace(TR_ERROR, "(vetterd) reload thread: %s\n", e.what());
    // This blocks the caller for the whole load; ready() is already true when start returns.
    load->engine = load_fn_(failed);
    load->done.store(true, std::memory_order_release);
  }
}

void Reloader::request(bool failed, Clock::time_point now) {
  trace(TR_DEBUG, "(vetterd) control load\n");
  // Kept even while a load runs, because check_limit starts the next load with it.
  failed_ = failed;
  if (load_ != nullptr) {
    // A flag, not a count: three requests during one load start one more.
    again_ = true;
    return;
  }
  start(failed, now);
}

std::unique_ptr<Engine> Reloader::take(Clock::time_point now) {
  std::unique_ptr<Engine> engine = std::move(load_->engine);
  load_.reset();
  if (again_) {
    again_ = false;
    // The engine just taken decides `failed` here, not failed_; a null engine counts as not
    // failed.
    start(engine != nullptr && engine->failed, now);
  }
  return engine;
}

int Reloader::check_limit(Clock::time_point now) {
  // A finished load is never given up, however late it is looked at.
  if (load_ == nullptr || ready()) return -1;
  const auto left = started_ + limit_ - now;
  if (left > Clock::duration::zero()) return milliseconds_of(left);
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
  trace(TR_ERROR,
        "(vetterd) reload: not finished after %lld s, given up; the engine before it goes on "
        "answering\n",
        seconds);
  char text[160];
  const int n = snprintf(text, sizeof text,
                         "vetterd: a reload has not finished after %lld s and is given up; the "
                         "engine loaded before it goes on answering\n",
                         seconds);
  if (n > 0) (void)!write(2, text, std::min(static_cast<size_t>(n), sizeof text - 1));
  // Drops only this side's reference; the thread's late result goes to a Load nobody reads.
  load_.reset();
  if (again_) {
    again_ = false;
    start(failed_, now);
    return milliseconds_of(limit_);
  }
  return -1;
}

void Reloader::abandon() {
  load_.reset();
  again_ = false;
}

}  // namespace vetter
