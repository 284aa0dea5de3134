// The local site list: the administrator's own entries, which override the
// control list, read from the site file.
#pragma once

#include <atomic>
#include <cstdint>

#include "obrix.h"

namespace obrix {

// Process-wide toggle (0 or 1, initially 0) that picks the tag of the next
// site table taken from the memory routines: "OBSITE01" while it is 0,
// "OBSITE00" while it is 1. Flipped after every insertion.
extern std::atomic<int> g_next_site_tag;

// Inserts the record's key (built at full depth) with its kind, categories and
// exempt flag, keeping the table sorted: OBERROK or OBERRNOSTORE.
// (Once named obdoupdate.)
[[nodiscard]] OB_RC add_site_entry(OB_SERVICE* service, OB_URLPARTS* parts);
// Writes the record into the first `count` entries (rewriting an equal key) or
// at index `count`: the new count. The first `count` entries must be sorted
// (they are searched by binary search); an entry written at `count` is left
// there for the caller to move into place.
// (Once named oburladd.)
int32_t put_entry(OB_URLPARTS* parts, OB_LISTENTRY* table, int32_t count);
// Sorts the table by key. Returns 1.
// (Once named obsort.)
int sort_site_table(OB_URLPARTS* parts, OB_LISTENTRY* table, int32_t count);
// memcmp order of two entries' 12-byte keys.
// (Once named ptcompent.)
int compare_entry_keys(const void* a, const void* b);
// Releases the site table and sets the count to 0.
// (Once named obfreesite.)
void free_site_list(OB_SERVICE* service);

}  // namespace obrix
