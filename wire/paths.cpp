// The fixed-path rule (see paths.h), in one place for vetterd and vetter-squid.
#include "paths.h"

#include <cstdlib>

namespace vetter {

std::string fixed_path(std::string_view path) {
  const char* root = std::getenv("VETTERD_ROOT");
  std::string out = (root != nullptr) ? root : "";
  out += path;
  return out;
}

}  // namespace vetter
