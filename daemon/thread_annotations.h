// Clang thread-safety annotations and a mutex that carries them.
//
// Under clang with -Wthread-safety the compiler checks that data marked
// GUARDED_BY is touched only with its lock held and that functions marked
// REQUIRES are called with it held. Other compilers see plain code.
#pragma once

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

namespace vetter {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Holds a Mutex for the life of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace vetter
