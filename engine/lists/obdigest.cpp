// Key building for lookups and for the list builder: see build_key.h.
//
// The host and segment fields are read only up to their field limits, so a
// record that lost its terminators still yields a bounded key text.
#include "obdigest.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "obkey.h"
#include "text.h"

namespace obrix {

int build_key(OB_URLPARTS* parts, int depth, char* hit_text) {
  int n =
      std::min({depth, static_cast<int>(OB_MAX_SEGMENTS), static_cast<int>(parts->segment_count)});
  n = std::max(n, 0);

  char text[kKeyTextMax];
  size_t length = strnlen(parts->host, OB_HOST_SIZE - 1);
  std::memcpy(text, parts->host, length);
  for (int i = 0; i < n; ++i) {
    text[length++] = '/';
    size_t segment = strnlen(parts->segments[i], OB_SEGMENT_SIZE - 1);
    std::memcpy(text + length, parts->segments[i], segment);
    length += segment;
  }

  const std::string_view key_text(text, length);
  ob_key(key_text, parts->key);
  if (hit_text != nullptr) copy_truncated(hit_text, kHitTextSize, key_text);
  return 1;
}

}  // namespace obrix
