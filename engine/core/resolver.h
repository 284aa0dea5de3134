// Name resolution behind one narrow interface.
//
// Reverse look-ups of address hosts, the category server's name and the mail
// server's name all go through the current resolver. Production uses the
// re-entrant system calls (the engine categorises on several threads at once,
// and the plain calls return shared results); tests install their own so they
// never query DNS and never sleep.
#pragma once

#include <cstddef>
#include <cstdint>

#include "breaker.h"

namespace obrix {

// How many reverse look-ups may wait on the name service at once; more are
// refused at once and their requests judged as if the look-up found no name.
// A name service that hangs then holds four workers, not all of them.
inline constexpr int kLookupsAtOnce = 4;
// How long the name service is taken for down after a look-up could not
// reach it (it said "try again" to the last attempt): look-ups fail at once
// meanwhile, then one is let through to see whether it answers again.
inline constexpr int32_t kLookupDownMs = 10000;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Reverse look-up of an IPv4 address (network order): 0 with the official
  // name in `name` (terminated, cut to size - 1), or the resolver's error
  // (h_errno: HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY, NO_DATA).
  virtual int reverse(uint32_t addr, char* name, size_t size) = 0;
  // Forward look-up: 0 with the first IPv4 address (network order), or the error.
  virtual int forward(const char* name, uint32_t* addr) = 0;
  // Waits between attempts that got TRY_AGAIN.
  virtual void pause_seconds(unsigned seconds) = 0;
};

// The resolver in use: the system's, unless a test installed another.
Resolver& ob_resolver();
// Installs `resolver` (null: back to the system's), with the breaker up
// again. Not for use while the engine is busy on other threads.
void ob_set_resolver(Resolver* resolver);
// The breaker every reverse look-up of the process passes (breaker.h).
Breaker& ob_lookup_breaker();

}  // namespace obrix
