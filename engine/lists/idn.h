// Host names written in Unicode, in the ASCII form browsers send.
//
// Browsers look a name such as "bücher.example" up, and send it to the
// proxy, as "xn--bcher-kva.example" (IDNA, UTS #46 processing with symbols
// and emoji allowed and hyphens unchecked), so a list entry or a URL written
// in Unicode is keyed by that ASCII form.
#pragma once

#include <cstddef>

namespace obrix {

// Rewrites the UTF-8 host name in `host` (a buffer of `size` bytes) in its
// ASCII form when it holds a byte above 0x7f and the conversion succeeds.
// The full stops that UTS #46 maps to "." ("。") separate labels too; a
// trailing one becomes a trailing ".". True when the host was rewritten;
// false leaves it unchanged (a plain ASCII name, text that is not UTF-8, a
// name IDNA refuses, or no room for the result). Only names with such bytes
// pay for the conversion, which allocates.
bool host_to_ascii(char* host, size_t size);

}  // namespace obrix
