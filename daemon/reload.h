// The SIGHUP reload, built on a thread of its own while the current engine
// keeps answering.
//
// The main thread asks for a load; a thread loads the engine configuration
// from the path of start-up into a new Engine and hands it back through the
// Waker; the main thread takes it between two reads and swaps it in, so every
// request read before the swap is judged by the old engine and every request
// read after it by the new one. One load runs at a time: a signal that comes
// during a load asks for one more load after it, however many signals came.
#pragma once

#include <memory>
#include <thread>

#include "glue.h"
#include "thread_annotations.h"
#include "waker.h"

namespace vetter {

class Reloader {
 public:
  explicit Reloader(Waker& waker) : waker_(waker) {}
  ~Reloader();  // waits for a load in progress
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Main thread: a reload was asked for. `failed` is whether the current
  // configuration failed, for a load whose engine cannot even be made.
  void request(bool failed);
  // Main thread: whether a finished load waits to be taken.
  bool ready() const { return done_.load(std::memory_order_acquire); }
  // Main thread: the finished load's engine (null: the engine is switched
  // off), after which the next asked-for load starts. Only when ready().
  std::unique_ptr<Engine> take();
  // Main thread: waits for a load in progress and drops its result.
  void finish();

 private:
  void start(bool failed);

  Waker& waker_;
  std::thread thread_;
  bool again_ = false;              // main thread only
  std::unique_ptr<Engine> loaded_;  // written by the load thread before done_
  std::atomic<bool> done_{false};
};

}  // namespace vetter
