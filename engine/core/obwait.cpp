// The host's wait routine.
#include "obwait.h"

#include <atomic>

namespace obrix {

namespace {

std::atomic<OB_WAIT_ROUTINE> g_wait_routine{nullptr};

}  // namespace

// The routine seen at the start is the one told at the end, so a host that
// changes it meanwhile never gets an end without its start.
NetworkWait::NetworkWait() : routine_(g_wait_routine.load(std::memory_order_acquire)) {
  if (routine_ != nullptr) routine_(1);
}

NetworkWait::~NetworkWait() {
  if (routine_ != nullptr) routine_(0);
}

}  // namespace obrix

using namespace obrix;

void OB_SetWaitRoutine(OB_WAIT_ROUTINE routine) OB_NOEXCEPT {
  g_wait_routine.store(routine, std::memory_order_release);
}
