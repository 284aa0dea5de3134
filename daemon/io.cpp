// Waits, the reload signal and the start confirmation.
#include "io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "trace.h"

namespace vetter {

std::atomic<bool> g_reload_requested{false};

namespace {

sigset_t g_wait_mask;  // the main thread's mask with SIGHUP unblocked

void on_sighup(int) { g_reload_requested.store(true); }

bool write_fully(int fd, const void* data, size_t size) {
  return write(fd, data, size) == static_cast<ssize_t>(size);
}

}  // namespace

// When input is ready the wait returns it without delivering a SIGHUP that
// arrived meanwhile, and a busy main thread may not wait at all: the signal
// stays pending. Taking it here asks for the reload before the next read.
void take_pending_reload() {
  sigset_t pending;
  if (sigpending(&pending) != 0 || !sigismember(&pending, SIGHUP)) return;
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  const struct timespec now = {0, 0};
  if (sigtimedwait(&hup, nullptr, &now) == SIGHUP) g_reload_requested.store(true);
}

void make_standard_fds_valid() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number, which is `fd`: those below it are open.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) close(null);
  }
}

void install_reload_signal() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sighup;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGHUP, &sa, nullptr);

  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hup, &g_wait_mask);
  sigdelset(&g_wait_mask, SIGHUP);
}

int wait_events(struct pollfd* fds, nfds_t count, int timeout_ms) {
  const struct timespec timeout = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  int r = ppoll(fds, count, timeout_ms < 0 ? nullptr : &timeout, &g_wait_mask);
  if (r < 0) trace(TR_ERROR, "(vetterd)poll %s \n", strerror(errno));
  take_pending_reload();
  trace_set_time();
  return r;
}

int make_async_fd(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    trace(TR_ERROR, "(vetterd) make_async fcntl %s", strerror(errno));
  }
  trace_set_time();
  return fd;
}

int process_send_confirm(int fd, const char* text) {
  const uint32_t n = text == nullptr ? 0 : static_cast<uint32_t>(strlen(text));
  if (!write_fully(fd, &n, sizeof n)) return -1;
  if (n > 0 && !write_fully(fd, text, n)) return -1;
  return 0;
}

}  // namespace vetter
