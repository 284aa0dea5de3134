// URL lookup and categorisation.
//
// A URL is parsed, then ever more general forms of it (full path, shorter
// paths, bare host, the host without its leftmost labels) are keyed and
// looked up, first in the local site list and then in the control list (or,
// in stated cases, asked of the category server). The most specific listed
// form wins, for each reading of the URL on its own (see UrlReadings).
// Nothing is allocated per lookup.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keyindex.h"
#include "obdigest.h"
#include "obprsurl.h"
#include "obrix.h"
namespace obrix {

// Searches `table` (`count` entries, sorted by key) for n keys at once, n
// at most kSearchBatch: found[i] is the first entry whose key equals keys[i]
// (the entry a binary search gives), or null. Lookups search the forms of a
// URL in groups this way, so that the memory reads of their searches overlap.
// `count` is at least 1. `index`, when given and not empty, is the table's
// key index, and each search starts inside its key's bucket.
inline constexpr int kSearchBatch = 8;
void find_keys(const OB_LISTENTRY* table, size_t count, const uint8_t (*keys)[12], int n,
               const OB_LISTENTRY** found, const KeyIndex* index = nullptr);

// A hit: the record takes the entry's categories, kind and exempt flag.
void take_entry(OB_URLPARTS* parts, const OB_LISTENTRY& entry);

// Tries the forms of `parts` against one table: 1 hit (matched depth set, host
// left in the form that matched), 0 miss (host restored). `hit_text` may be null.
// (Once named obtsturl.)
int try_url_forms(OB_SERVICE* service, OB_URLPARTS* parts, const OB_LISTENTRY* table, int32_t count,
                  char* hit_text);
// Drops the leftmost label of `host`: 1 if one was removed (never for an address host).
int remove_domain(char* host, OB_URLPARTS* parts);
// What the lists say of one reading of a URL.
struct UrlReading {
  OB_URLPARTS* parts;      // the reading's record: its segments, flags and the entry that decided
  const char* file;        // the last segment of its whole path ("" for none)
  OB_TYPES types;          // the record's control bits and the categories of that entry
  OB_RC rc;                // OBFOUND, OBNOTFOUND, or the category server's failure
  char hit[kHitTextSize];  // the hit text, when it was asked for
};

// A URL's readings, each judged on its own by its most specific entry: the
// canonical one (the path as servers read it, with the path as written
// counting as one of its spellings) and, where it differs, the one of
// servers that read "%2F" as "/" and drop ";params". A site-list exemption
// is kept only when every reading is exempt.
struct UrlReadings {
  int count;  // 1 or 2
  UrlReading reading[2];
  OB_URLPARTS written;      // the URL as written
  UrlExtras extras;         // the records of the readings
  char host[OB_HOST_SIZE];  // the host as parsed, before a lookup cut it
  int port;                 // the port the URL names, or -1
};

// Categorises every reading of `url`, with a reverse look-up of an unlisted
// address host when the service's DNS switch is on (the name then replaces
// the URL text). OBFOUND when a reading was found; else the category
// server's failure when it was asked and failed, else OBNOTFOUND; or the
// code of a failed handle check. Hit texts are built only when `want_hit`.
[[nodiscard]] OB_RC ob_categorize_readings(OB_SERVICE* service, char* url, bool want_hit,
                                           UrlReadings* readings);

// What the lookups on the calling thread have done since it started: keys
// built (one MD4 digest each), keys searched for in a table, and forms tried:
// the forms of a URL up to the one that matched, the work a search of one
// form at a time would do (forms are searched in groups, so more keys may be
// searched). Read by benchmarks and tests; keeping them costs an addition or
// two per group of keys.
struct LookupCounts {
  uint64_t keys_built = 0;
  uint64_t keys_searched = 0;
  uint64_t forms_tried = 0;
};
const LookupCounts& ob_lookup_counts();

}  // namespace obrix
