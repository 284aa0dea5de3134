// Key building: the key text of a parsed URL at a given depth, and its key.
//
// The key text is the normalised host followed by "/" and each of the first
// `depth` path segments; the key is the first 12 bytes of its MD4 digest. A
// lookup builds up to (segments + 1) x (host labels) keys per URL, so the key
// text is built on the stack and nothing is allocated. The list builder keys
// its entries through the same function, so what it writes is what a lookup
// finds.
#pragma once

#include <cstddef>

#include "obrix.h"

namespace obrix {

// The longest key text a record can give: a host of 255 characters and 20
// segments of 127 characters, each after a "/".
inline constexpr size_t kKeyTextMax = (OB_HOST_SIZE - 1) + OB_MAX_SEGMENTS * OB_SEGMENT_SIZE;

// Hit text buffers hold 1023 characters and a terminator.
inline constexpr size_t kHitTextSize = 1024;

// Builds the key text of `parts` from its host and its first n segments, n
// being the smallest of `depth`, 20 and the segment count (none when `depth`
// is below 1), and stores the text's key in parts->key. When `hit_text` is
// given it receives the key text, cut to 1023 characters and terminated; the
// key is always of the whole text. Returns 1.
// (Once named obdigest.)
int build_key(OB_URLPARTS* parts, int depth, char* hit_text);

}  // namespace obrix
