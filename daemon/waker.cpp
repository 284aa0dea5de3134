// The main thread's wake-up descriptor: an eventfd.
#include "waker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vetter {

Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// Sequentially consistent with prepare_wait: either the main thread's last
// check sees the news, or this sees it sleeping and writes.
void Waker::wake() {
  if (!sleeping_.load() || !sleeping_.exchange(false)) return;
  const uint64_t one = 1;
  (void)!write(fd_.get(), &one, sizeof one);
}

void Waker::end_wait(bool readable) {
  sleeping_.store(false);
  if (readable) {
    uint64_t count;
    (void)!read(fd_.get(), &count, sizeof count);
  }
}

}  // namespace vetter
