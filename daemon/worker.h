// Answering requests: the workers, and the answers the main thread writes itself.
#pragma once

#include <cstdint>
#include <memory>

namespace vetter {

// What a worker is handed: the state bit set at dispatch and its own copy of
// the request record. The worker frees both.
struct WorkerArg {
  uint32_t bset;
  std::unique_ptr<char[]> request;
};

// Writes one 20-byte answer under g_send_lk and dumps it to the trace. Survives
// EAGAIN and partial writes; any other write error ends the process (255).
void write_answer(uint32_t id, uint32_t result, uint64_t categories);
// Answers a request with result 5: the engine's configuration failed.
void controlerr(const char* request);
// Starts a detached worker on `arg`, waiting 5 seconds and retrying for as long
// as the system has no room for another thread.
void newthread(std::unique_ptr<WorkerArg> arg);

}  // namespace vetter
