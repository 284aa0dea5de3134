// A bulkhead and circuit breaker for one remote service the engine waits on
// (the category server, the name service).
//
// A request that needs such a service blocks its worker until the service
// answers or its time-out passes. Left alone, a service that hangs takes
// every worker in turn, the request slots fill and requests that never
// needed it wait behind them. The breaker bounds that in two ways:
//   - at most `at_once` questions wait on the service at once; one more
//     waits a moment (kQueueWait) for one of them to end, as it does at
//     once while the service answers, and is then refused and judged as a
//     failed question is: a burst of questions to a service that answers is
//     asked in turn, and only a service that holds its questions turns the
//     rest away;
//   - a question that times out marks the service down for a while, during
//     which every question is refused at once; once the while is over, one
//     question (the probe) is let through, and the others are refused until
//     it ends: answered, the service is up again; timed out, down again.
// Only a request that needs the service looks at the breaker, and what it
// looks at is a few atomics: no lock, nothing shared by the other requests.
//
// Time is handed in by the caller, so the states can be walked through in a
// test without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

namespace obrix {

class Breaker {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Entry { kRefused, kAsking, kProbing };
  // How long a question beyond `at_once` waits for a place while the
  // service is up, and how often it looks.
  static constexpr std::chrono::milliseconds kQueueWait{50};
  static constexpr std::chrono::microseconds kQueueLook{500};

  explicit constexpr Breaker(int at_once) noexcept : at_once_(at_once) {}
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  // Whether a question may be asked at `now`; anything but kRefused must be
  // handed back to leave().
  Entry enter(Clock::time_point now) noexcept {
    bool full = false;
    return enter(now, &full);
  }
  // enter(), telling whether a refusal was for want of a place while the
  // service is up.
  Entry enter(Clock::time_point now, bool* full) noexcept {
    *full = false;
    const int64_t until = down_until_.load(std::memory_order_acquire);
    const bool probe = until != kUp;
    if (probe) {
      if (ticks(now) < until) return Entry::kRefused;
      bool idle = false;
      if (!probing_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
        return Entry::kRefused;
      }
    }
    if (asking_.fetch_add(1, std::memory_order_acq_rel) >= at_once_) {
      asking_.fetch_sub(1, std::memory_order_release);
      if (probe) probing_.store(false, std::memory_order_release);
      *full = !probe;
      return Entry::kRefused;
    }
    return probe ? Entry::kProbing : Entry::kAsking;
  }

  // The question let in by `entry` is over at `now`. One that timed out
  // marks the service down until `now + down_for`; a probe that did not
  // marks it up. A question that was let in before the service went down
  // and is answered meanwhile changes nothing: only the probe decides.
  void leave(Entry entry, bool timed_out, Clock::time_point now,
             std::chrono::milliseconds down_for) noexcept {
    if (timed_out) {
      down_until_.store(ticks(now + down_for), std::memory_order_release);
    } else if (entry == Entry::kProbing) {
      down_until_.store(kUp, std::memory_order_release);
    }
    if (entry == Entry::kProbing) probing_.store(false, std::memory_order_release);
    asking_.fetch_sub(1, std::memory_order_release);
  }

  // Up, with no question counted. Only while no question is being asked.
  void reset() noexcept {
    down_until_.store(kUp, std::memory_order_relaxed);
    probing_.store(false, std::memory_order_relaxed);
    asking_.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr int64_t kUp = std::numeric_limits<int64_t>::min();
  static int64_t ticks(Clock::time_point t) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  const int at_once_;
  std::atomic<int> asking_{0};
  std::atomic<int64_t> down_until_{kUp};  // kUp, or the end of the down while (ticks)
  std::atomic<bool> probing_{false};
};

// One question's pass through a breaker, handed back when the scope ends;
// false when the question is refused.
class BreakerPass {
 public:
  BreakerPass(Breaker& breaker, std::chrono::milliseconds down_for) noexcept
      : breaker_(breaker), down_for_(down_for), entry_(wait_for_place(breaker)) {}
  ~BreakerPass() {
    if (entry_ != Breaker::Entry::kRefused) {
      breaker_.leave(entry_, timed_out_, Breaker::Clock::now(), down_for_);
    }
  }
  BreakerPass(const BreakerPass&) = delete;
  BreakerPass& operator=(const BreakerPass&) = delete;

  explicit operator bool() const noexcept { return entry_ != Breaker::Entry::kRefused; }
  // The service did not answer within its time.
  void timed_out() noexcept { timed_out_ = true; }

 private:
  // The breaker's entry; a question that finds every place taken while the
  // service is up looks again until Breaker::kQueueWait has passed. Only
  // requests that need the service ever wait here.
  static Breaker::Entry wait_for_place(Breaker& breaker) noexcept {
    const Breaker::Clock::time_point start = Breaker::Clock::now();
    for (Breaker::Clock::time_point now = start;; now = Breaker::Clock::now()) {
      bool full = false;
      const Breaker::Entry entry = breaker.enter(now, &full);
      if (entry != Breaker::Entry::kRefused || !full || now - start >= Breaker::kQueueWait) {
        return entry;
      }
      std::this_thread::sleep_for(Breaker::kQueueLook);
    }
  }

  Breaker& breaker_;
  const std::chrono::milliseconds down_for_;
  const Breaker::Entry entry_;
  bool timed_out_ = false;
};

}  // namespace obrix
