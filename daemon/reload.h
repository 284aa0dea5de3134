// The SIGHUP reload, built on a thread of its own while the current engine
// keeps answering.
//
// The main thread asks for a load; a thread loads the engine configuration
// from the path of start-up into a new Engine and hands it back through the
// Waker; the main thread takes it between two reads and swaps it in, so every
// request read before the swap is judged by the old engine and every request
// read after it by the new one. One load runs at a time: a signal that comes
// during a load asks for one more load after it, however many signals came.
//
// Nothing waits on a load. One that has not finished after kReloadLimit (a
// file on a file system that stopped answering) is given up: its thread is
// left to itself and whatever it builds is dropped, the engine before it
// goes on answering, and a load asked for meanwhile starts. At the end of
// input a load still running is abandoned the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "glue.h"
#include "waker.h"

namespace vetter {

// How long a reload may take before it is given up: far beyond the longest
// real load (a user file of 60,000 ranges takes about 20 s).
inline constexpr std::chrono::seconds kReloadLimit{300};

class Reloader {
 public:
  using Clock = std::chrono::steady_clock;
  // Builds an engine; `failed` is whether the current configuration failed.
  using LoadFn = std::function<std::unique_ptr<Engine>(bool failed)>;

  // Loads with obrix_load from the path of start-up. `waker` and what `load`
  // uses must outlive a load given up, whose thread may still end later.
  explicit Reloader(Waker& waker);
  Reloader(Waker& waker, LoadFn load, Clock::duration limit);
  ~Reloader() { abandon(); }
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Main thread: a reload was asked for. `failed` is whether the current
  // configuration failed, for a load whose engine cannot even be made.
  void request(bool failed, Clock::time_point now = Clock::now());
  // Main thread: whether a finished load waits to be taken.
  bool ready() const { return load_ != nullptr && load_->done.load(std::memory_order_acquire); }
  // Main thread: the finished load's engine (null: the engine is switched
  // off), after which the next asked-for load starts. Only when ready().
  std::unique_ptr<Engine> take(Clock::time_point now = Clock::now());
  // Main thread: gives up a load that ran past its limit (reported in the
  // trace and on standard error) and starts the one asked for after it.
  // Returns how many milliseconds the running load has left (at least 1),
  // or -1 when none runs.
  int check_limit(Clock::time_point now);
  int check_limit() { return load_ != nullptr && !ready() ? check_limit(Clock::now()) : -1; }
  // Main thread: drops a finished load's engine and leaves a running one to
  // itself; no load follows.
  void abandon();

 private:
  // One load, shared with its thread, which may outlive its Reloader's
  // interest in it.
  struct Load {
    std::atomic<bool> done{false};
    std::unique_ptr<Engine> engine;  // written by the load's thread before done
  };
  void start(bool failed, Clock::time_point now);

  Waker& waker_;
  LoadFn load_fn_;
  Clock::duration limit_;
  std::shared_ptr<Load> load_;  // main thread only: the load running or waiting to be taken
  Clock::time_point started_;
  bool again_ = false;   // a load was asked for during this one
  bool failed_ = false;  // the current configuration failed, when last asked
};

}  // namespace vetter
