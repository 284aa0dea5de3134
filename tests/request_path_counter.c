/*
 * Counts what vetterd does on the way of its requests: heap allocations and
 * lock acquisitions, between two moments the test chooses by what it writes.
 *
 * Loaded into vetterd with LD_PRELOAD by request_path_test. It counts every
 * malloc, calloc, realloc and aligned allocation (operator new allocates
 * through malloc) and every acquisition of a pthread mutex or rwlock, per
 * mutex. Two kinds of acquisition are told apart from the others:
 *  - of a parking lock: a mutex that some thread waited on with a condition
 *    variable, or released just before such a wait (a condition variable
 *    that works with any lock releases the caller's and waits on its own).
 *    A worker parks on it when idle and is woken through it;
 *  - a thread's first acquisition of a mutex: a thread's set-up, such as
 *    its first copy of a table it then keeps, happens once whichever
 *    request it comes with.
 *
 * The measured part starts when vetterd reads past the first
 * VETTER_COUNT_AFTER bytes of its standard input (the test's warm-up, all
 * answered before the test writes on) and ends when it reads the end of its
 * input (the test closes it once every measured request is answered). At
 * the end the counts of the part go to the file VETTER_COUNT_FILE:
 *   allocations N
 *   locks N            (parking locks left out)
 *   parking N
 * and a line "mutex ADDRESS N FILE+OFFSET" for each mutex locked in the
 * part that is not a parking lock, with where it was last locked from (for
 * addr2line), so a failure shows which locks were at work.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

enum { MUTEX_SLOTS = 4096 };

struct mutex_slot {
  _Atomic uintptr_t address;
  _Atomic unsigned long count;
  _Atomic int parking;
  _Atomic uintptr_t caller; /* where it was last locked from */
  unsigned long at_start;
};

static struct mutex_slot slots[MUTEX_SLOTS];
static _Atomic unsigned long allocations;
static unsigned long allocations_at_start;
static _Atomic long input_read;
static _Atomic int phase; /* 0 warm-up, 1 measured, 2 done */

static struct mutex_slot* slot_of(const void* mutex) {
  const uintptr_t address = (uintptr_t)mutex;
  size_t i = (size_t)((address >> 4) * 0x9E3779B97F4A7C15ull) % MUTEX_SLOTS;
  for (size_t tries = 0; tries < MUTEX_SLOTS; ++tries, i = (i + 1) % MUTEX_SLOTS) {
    uintptr_t held = atomic_load(&slots[i].address);
    if (held == address) return &slots[i];
    if (held == 0) {
      if (atomic_compare_exchange_strong(&slots[i].address, &held, address)) return &slots[i];
      if (held == address) return &slots[i];
    }
  }
  return NULL; /* full: such a daemon would fail the test anyway */
}

enum { SEEN_SIZE = 64 };
/* The mutexes this thread has locked, and the one it released last. */
static __thread uintptr_t seen[SEEN_SIZE] __attribute__((tls_model("initial-exec")));
static __thread int seen_count __attribute__((tls_model("initial-exec")));
static __thread const void* last_released __attribute__((tls_model("initial-exec")));

/* True the first time this thread locks `mutex` (while it has room to tell). */
static int first_by_thread(const void* mutex) {
  for (int i = 0; i < seen_count; ++i) {
    if (seen[i] == (uintptr_t)mutex) return 0;
  }
  if (seen_count == SEEN_SIZE) return 0;
  seen[seen_count++] = (uintptr_t)mutex;
  return 1;
}

static void count_lock(const void* mutex, const void* caller) {
  if (first_by_thread(mutex)) return;
  struct mutex_slot* slot = slot_of(mutex);
  if (slot == NULL) return;
  atomic_fetch_add(&slot->count, 1);
  atomic_store(&slot->caller, (uintptr_t)caller);
}

static void mark_parking(const void* mutex) {
  struct mutex_slot* slot = slot_of(mutex);
  if (slot != NULL) atomic_store(&slot->parking, 1);
}

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

/* ---- Allocations ---- */

void* malloc(size_t size) {
  atomic_fetch_add(&allocations, 1);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  atomic_fetch_add(&allocations, 1);
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  atomic_fetch_add(&allocations, 1);
  return __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) {
  atomic_fetch_add(&allocations, 1);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  void* block = memalign(alignment, size);
  if (block == NULL) return 12; /* ENOMEM */
  *out = block;
  return 0;
}

/* ---- Locks ---- */

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  static int (*real)(pthread_mutex_t*);
  if (real == NULL) real = (int (*)(pthread_mutex_t*))next("pthread_mutex_lock");
  count_lock(mutex, __builtin_return_address(0));
  return real(mutex);
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  static int (*real)(pthread_mutex_t*);
  if (real == NULL) real = (int (*)(pthread_mutex_t*))next("pthread_mutex_trylock");
  count_lock(mutex, __builtin_return_address(0));
  return real(mutex);
}

int pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* until) {
  static int (*real)(pthread_mutex_t*, const struct timespec*);
  if (real == NULL) {
    real = (int (*)(pthread_mutex_t*, const struct timespec*))next("pthread_mutex_timedlock");
  }
  count_lock(mutex, __builtin_return_address(0));
  return real(mutex, until);
}

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* until) {
  static int (*real)(pthread_mutex_t*, clockid_t, const struct timespec*);
  if (real == NULL) {
    real = (int (*)(pthread_mutex_t*, clockid_t, const struct timespec*))next(
        "pthread_mutex_clocklock");
  }
  count_lock(mutex, __builtin_return_address(0));
  return real(mutex, clock, until);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  static int (*real)(pthread_rwlock_t*);
  if (real == NULL) real = (int (*)(pthread_rwlock_t*))next("pthread_rwlock_rdlock");
  count_lock(lock, __builtin_return_address(0));
  return real(lock);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  static int (*real)(pthread_rwlock_t*);
  if (real == NULL) real = (int (*)(pthread_rwlock_t*))next("pthread_rwlock_wrlock");
  count_lock(lock, __builtin_return_address(0));
  return real(lock);
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  static int (*real)(pthread_mutex_t*);
  if (real == NULL) real = (int (*)(pthread_mutex_t*))next("pthread_mutex_unlock");
  last_released = mutex;
  return real(mutex);
}

/* The condition-variable waits name the parking locks; the mutex they take
 * back on waking is not counted, as the caller locked it before. */
int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  static int (*real)(pthread_cond_t*, pthread_mutex_t*);
  if (real == NULL) {
    real = (int (*)(pthread_cond_t*, pthread_mutex_t*))dlvsym(RTLD_NEXT, "pthread_cond_wait",
                                                              "GLIBC_2.3.2");
  }
  mark_parking(mutex);
  if (last_released != NULL) mark_parking(last_released);
  return real(cond, mutex);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* until) {
  static int (*real)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
  if (real == NULL) {
    real = (int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*))dlvsym(
        RTLD_NEXT, "pthread_cond_timedwait", "GLIBC_2.3.2");
  }
  mark_parking(mutex);
  if (last_released != NULL) mark_parking(last_released);
  return real(cond, mutex, until);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* until) {
  static int (*real)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
  if (real == NULL) {
    real = (int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*))next(
        "pthread_cond_clockwait");
  }
  mark_parking(mutex);
  if (last_released != NULL) mark_parking(last_released);
  return real(cond, mutex, clock, until);
}

/* ---- The measured part ---- */

static void start_part(void) {
  allocations_at_start = atomic_load(&allocations);
  for (size_t i = 0; i < MUTEX_SLOTS; ++i) slots[i].at_start = atomic_load(&slots[i].count);
  atomic_store(&phase, 1);
}

static void end_part(void) {
  const unsigned long made = atomic_load(&allocations) - allocations_at_start;
  atomic_store(&phase, 2);
  const char* path = getenv("VETTER_COUNT_FILE");
  if (path == NULL) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  unsigned long locks = 0, parking = 0;
  char line[128];
  for (size_t i = 0; i < MUTEX_SLOTS; ++i) {
    const unsigned long n = atomic_load(&slots[i].count) - slots[i].at_start;
    if (atomic_load(&slots[i].parking)) {
      parking += n;
    } else {
      locks += n;
    }
  }
  int length = snprintf(line, sizeof line, "allocations %lu\nlocks %lu\nparking %lu\n", made, locks,
                        parking);
  if (write(fd, line, (size_t)length) != length) length = -1;
  for (size_t i = 0; i < MUTEX_SLOTS && length >= 0; ++i) {
    const unsigned long n = atomic_load(&slots[i].count) - slots[i].at_start;
    if (n == 0 || atomic_load(&slots[i].parking)) continue;
    Dl_info where;
    const void* caller = (const void*)atomic_load(&slots[i].caller);
    const int known = dladdr(caller, &where) != 0 && where.dli_fname != NULL;
    length =
        snprintf(line, sizeof line, "mutex %#lx %lu %s+%#lx\n",
                 (unsigned long)atomic_load(&slots[i].address), n, known ? where.dli_fname : "?",
                 known ? (unsigned long)((uintptr_t)caller - (uintptr_t)where.dli_fbase) : 0ul);
    if (write(fd, line, (size_t)length) != length) length = -1;
  }
  close(fd);
}

ssize_t read(int fd, void* buffer, size_t size) {
  static ssize_t (*real)(int, void*, size_t);
  if (real == NULL) real = (ssize_t(*)(int, void*, size_t))next("read");
  const ssize_t n = real(fd, buffer, size);
  if (fd != 0 || atomic_load(&phase) == 2) return n;
  if (n == 0) {
    if (atomic_load(&phase) == 1) end_part();
    return n;
  }
  if (n > 0) {
    const char* after = getenv("VETTER_COUNT_AFTER");
    const long warm_up = after != NULL ? atol(after) : 0;
    /* The first read past the warm-up: counted from here on, this read's
     * own work included. */
    if (atomic_load(&phase) == 0 && atomic_load(&input_read) == warm_up) start_part();
    atomic_fetch_add(&input_read, n);
  }
  return n;
}
