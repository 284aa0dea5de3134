// Per-thread scratch blocks that cost no memory until their thread uses them.
//
// A thread_local array is part of every thread's static TLS block, which the
// C library clears when it starts the thread: a host with many threads that
// seldom or never parse a URL (the daemon's parked spare workers) would hold
// every parser buffer, touched, in each of them. A scratch block is mapped
// instead, the first time its thread asks for it: its pages are zero and cost
// nothing until written, and it is unmapped when the thread ends. It is not
// taken from the heap, so a thread's first request allocates nothing either.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace obrix {

// A zeroed block of `size` bytes for the calling thread, unmapped when the
// thread ends. The process ends (abort) when the system has no memory left
// for it, as it would have failed to start the thread with it in its TLS.
void* map_thread_block(size_t size);

// The calling thread's T, default-initialised in zeroed memory on first use.
template <typename T>
T& thread_scratch() {
  static_assert(std::is_trivially_destructible_v<T>, "blocks are unmapped, never destroyed");
  thread_local T* held = nullptr;
  if (held == nullptr) [[unlikely]]
    held = new (map_thread_block(sizeof(T))) T;
  return *held;
}

}  // namespace obrix
