// Waiting on the daemon's stdin and stdout, and the start confirmation.
//
// SIGHUP (a reload request) is blocked everywhere except inside the main
// thread's wait for input, so it always wakes that wait and never interrupts
// a worker in the middle of writing an answer.
#pragma once

#include <atomic>

namespace vetter {

// Set by the SIGHUP handler; the main loop clears it and reloads.
extern std::atomic<bool> g_reload_requested;

// Installs the SIGHUP handler and blocks the signal outside readable().
void install_reload_signal();
// Waits until `fd` is readable, then refreshes the trace time. Returns poll's result.
int readable(int fd);
// Waits until `fd` is writable.
int writeable(int fd);
// Makes `fd` non-blocking; returns it.
int make_async_fd(int fd);
// The start confirmation: the word 0, or a text's length and its bytes. 0, or -1.
int process_send_confirm(int fd, const char* text);

}  // namespace vetter
