// Wakes the main thread from its wait when another thread has news for it
// (an answered request, a finished reload).
//
// The main thread announces that it is about to wait, checks for news once
// more, and then waits with the waker's descriptor among those it polls.
// Another thread writes to the descriptor only when the main thread announced
// a wait, so while the daemon is busy no answer costs a system call to tell.
#pragma once

#include <atomic>

#include "unique_fd.h"

namespace vetter {

class Waker {
 public:
  Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool ok() const { return fd_.get() >= 0; }
  // The descriptor to poll for input.
  int fd() const { return fd_.get(); }

  // Any thread, after publishing its news.
  void wake();
  // Main thread: before its last check for news and its wait.
  void prepare_wait() { sleeping_.store(true); }
  // Main thread: after the wait (or instead of it); reads a wake-up if one came.
  void end_wait(bool readable);

 private:
  UniqueFd fd_;
  std::atomic<bool> sleeping_{false};
};

}  // namespace vetter
