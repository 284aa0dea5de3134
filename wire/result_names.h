// The daemon's result codes by name, for people reading verdicts.
#pragma once

#include <cstdint>
#include <string>

#include "protocol.h"

namespace vetter {

// "allow", "deny", "deny-all", "config-error", "coach", "delay", or the
// engine's own code in decimal.
inline std::string result_name(uint32_t code) {
  switch (code) {
    case UR_ALLOW:
      return "allow";
    case UR_DENY:
      return "deny";
    case UR_DENY_ALL:
      return "deny-all";
    case UR_CTLERR:
      return "config-error";
    case UR_COACH:
      return "coach";
    case UR_DELAY:
      return "delay";
    default:
      return std::to_string(code);
  }
}

}  // namespace vetter
