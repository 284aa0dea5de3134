// The host's wait routine: told when a thread of the engine starts and ends
// waiting on the network (a category-server exchange, a reverse look-up), so
// that a host running requests on a pool of threads can let another thread
// take up the work meanwhile. Process-wide, set by OB_SetWaitRoutine; null
// (the default) tells no one.
#pragma once

#include "obrix.h"

namespace obrix {

// Tells the routine for the scope's lifetime: 1 at its start, 0 at its end.
class NetworkWait {
 public:
  NetworkWait();
  ~NetworkWait();
  NetworkWait(const NetworkWait&) = delete;
  NetworkWait& operator=(const NetworkWait&) = delete;

 private:
  OB_WAIT_ROUTINE routine_;
};

}  // namespace obrix
