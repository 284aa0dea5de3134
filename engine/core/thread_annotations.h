// Clang thread-safety annotations and the mutexes that carry them: the one
// lock vocabulary of the engine and the daemon.
//
// Under clang with -Wthread-safety the compiler checks that data marked
// GUARDED_BY is touched only with its lock held and that functions marked
// REQUIRES are called with it held. Other compilers see plain code.
#pragma once

#include <chrono>
#include <mutex>

#if defined(__clang__)
#define VETTER_TSA(x) __attribute__((x))
#else
#define VETTER_TSA(x)
#endif

#define CAPABILITY(x) VETTER_TSA(capability(x))
#define SCOPED_CAPABILITY VETTER_TSA(scoped_lockable)
#define GUARDED_BY(x) VETTER_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VETTER_TSA(pt_guarded_by(x))
#define REQUIRES(...) VETTER_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VETTER_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VETTER_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) VETTER_TSA(locks_excluded(__VA_ARGS__))
#define TRY_ACQUIRE(...) VETTER_TSA(try_acquire_capability(__VA_ARGS__))

namespace obrix {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// A Mutex that can also be waited for only until a deadline. The wait is
// handed over on the system clock, the one pthread_mutex_timedlock takes: a
// steady-clock wait goes through a call that the thread sanitizer does not
// see, and it would then report every unlock. A step of the system clock
// during the wait lengthens or shortens it by as much.
class CAPABILITY("mutex") TimedMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  // True when the lock was taken before `deadline` passed.
  bool lock_until(std::chrono::steady_clock::time_point deadline) TRY_ACQUIRE(true) {
    return m_.try_lock_until(std::chrono::system_clock::now() +
                             (deadline - std::chrono::steady_clock::now()));
  }

 private:
  std::timed_mutex m_;
};

// Tag for a scoped guard that takes over a lock its caller already holds
// (one taken with a deadline).
struct AdoptLock {};

// Holds a lock for the life of the scope.
template <typename M>
class SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  BasicLock(M& m, AdoptLock) REQUIRES(m) : m_(m) {}
  ~BasicLock() RELEASE() { m_.unlock(); }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

 private:
  M& m_;
};
using MutexLock = BasicLock<Mutex>;
using TimedMutexLock = BasicLock<TimedMutex>;

}  // namespace obrix
