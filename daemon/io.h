// The main thread's wait, the reload signal and the start confirmation.
//
// SIGHUP (a reload request) is blocked everywhere except inside the main
// thread's wait, so it always wakes that wait and never interrupts a worker.
// A main thread too busy to wait takes a pending signal between two reads.
#pragma once

#include <poll.h>

#include <atomic>

namespace vetter {

// Set by the SIGHUP handler; the main loop clears it and reloads.
extern std::atomic<bool> g_reload_requested;

// Opens /dev/null on each of descriptors 0-2 that is closed, before anything
// else is opened: a file opened later would otherwise take its number, and
// the answers or the confirmation would be written into it.
void make_standard_fds_valid();
// Installs the SIGHUP handler and blocks the signal outside wait_events().
void install_reload_signal();
// Waits for an event on `fds` (SIGHUP also ends the wait), without time
// limit or for at most `timeout_ms`; traces a failed wait, then takes a
// pending reload request and refreshes the trace time. Returns poll's result.
int wait_events(struct pollfd* fds, nfds_t count, int timeout_ms = -1);
// Takes a SIGHUP that is pending while the signal is blocked.
void take_pending_reload();
// Makes `fd` non-blocking; returns it.
int make_async_fd(int fd);
// The start confirmation: the word 0, or a text's length and its bytes. 0, or -1.
// (Once named process_send_confirm.)
int send_start_confirmation(int fd, const char* text);

}  // namespace vetter
