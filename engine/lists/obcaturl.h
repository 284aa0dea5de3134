// URL lookup and categorisation.
//
// A URL is parsed, then ever more general forms of it (full path, shorter
// paths, bare host, the host without its leftmost labels) are keyed and
// looked up, first in the local site list and then in the control list (or,
// in stated cases, asked of the category server). The most specific listed
// form wins. Nothing is allocated per lookup.
#pragma once

#include <cstdint>

#include "obprsurl.h"
#include "obrix.h"

// The entry whose key equals parts->key, or null; on a hit the record takes
// the entry's categories, kind and exempt flag.
const OB_LISTENTRY* obsearch(OB_URLPARTS* parts, const OB_LISTENTRY* table, int32_t count);
// Searches for `n` keys at once: found[i] is the entry obsearch would find
// for keys[i], or null. Lookups search the forms of a URL in groups of
// kSearchBatch this way, so that the memory reads of their searches overlap.
inline constexpr int kSearchBatch = 8;
void obsearch_keys(const OB_LISTENTRY* table, int32_t count, const uint8_t (*keys)[12], int n,
                   const OB_LISTENTRY** found);
// memcmp order of two entries' keys.
int ptscomp(const void* a, const void* b);
// Tries the forms of `parts` against one table: 1 hit (matched depth set, host
// left in the form that matched), 0 miss (host restored). `hit_text` may be null.
int obtsturl(OB_SERVICE* service, OB_URLPARTS* parts, const OB_LISTENTRY* table, int32_t count,
             char* hit_text);
// Drops the leftmost label of `host`: 1 if one was removed (never for an address host).
int remove_domain(char* host, OB_URLPARTS* parts);
// The categoriser without the reverse look-up. `parsed_host`, when given
// (OB_HOST_SIZE bytes), receives the host as parsed, before a lookup cut it;
// `extras`, when given, what the parse found beyond the record (the port, the
// canonical path). Both the path as written and its canonical form are
// looked up; the categories are both forms' hits', a site-list exemption
// counts only from the canonical form, and the hit text and the record's
// lookup fields are the written form's hit, else the canonical form's.
[[nodiscard]] OB_RC obcaturl(OB_SERVICE* service, char* url, OB_TYPES* types, char* hit,
                             int hit_length, OB_URLPARTS* parts, char* parsed_host = nullptr,
                             ObUrlExtras* extras = nullptr);
// OB_CategorizeUrl, also handing back the host as parsed and the parse's
// extras: with `parts`, what a fresh parse of the URL (after a reverse
// look-up, of the name; the port stays the URL's) gives, so that the filter
// decision parses the URL once.
[[nodiscard]] OB_RC ob_categorize(OB_SERVICE* service, char* url, OB_TYPES* types, char* hit,
                                  int hit_length, OB_URLPARTS* parts, char* parsed_host,
                                  ObUrlExtras* extras);

// What the lookups on the calling thread have done since it started: keys
// built (one MD4 digest each), keys searched for in a table, and forms tried:
// the forms of a URL up to the one that matched, the work a search of one
// form at a time would do (forms are searched in groups, so more keys may be
// searched). Read by benchmarks and tests; keeping them costs an addition or
// two per group of keys.
struct ObLookupCounts {
  uint64_t keys_built = 0;
  uint64_t keys_searched = 0;
  uint64_t forms_tried = 0;
};
const ObLookupCounts& ob_lookup_counts();
