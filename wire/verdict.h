// How an engine verdict becomes the daemon's result code, shared by the daemon
// and by `vetter check`, so the tool answers exactly as the daemon would.
#pragma once

#include <cstdint>

#include "obrix.h"
#include "protocol.h"

namespace vetter {

// A deny that tells of all traffic denied (no policy applies) is a deny-all,
// as the engine's verdict flags (OB_Filter_URL_Categorized) say; an allow
// passes the engine's return code through.
inline uint32_t result_of_verdict(int32_t action, OB_RC rc, uint32_t flags) {
  switch (action) {
    case OB_ACTION_DENY:
      return (flags & OB_VERDICT_DENY_ALL) != 0 ? UR_DENY_ALL : UR_DENY;
    case OB_ACTION_DELAY:
      return UR_DELAY;
    case OB_ACTION_COACH:
      return UR_COACH;
    default:
      return rc;
  }
}

}  // namespace vetter
