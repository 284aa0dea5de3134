// Reading a list entry: the text of a control-list or site-file entry into
// the keys a lookup of the URL it names meets. The list builder and the site
// file share this one reading, so an entry means the same in both.
//
// An entry is read as the URL a request for it carries:
//  - a scheme counts only at the start of the text, so that an entry
//    "example.com/go/http://victim/" lists a page of example.com and not the
//    site the rest of its path names;
//  - a bare IPv6 address ("2001:db8::1", "2001:db8::1/dir") is the bracketed
//    literal, not a host "2001" with a port;
//  - the entry is keyed as written and, when it differs, in the canonical
//    form lookups also try for a request (fragment dropped, escapes decoded,
//    dot segments resolved), so an entry written with escapes meets the
//    decoded request and one written with a fragment meets its page. The key
//    as written is kept, so a list answers every URL it answered before.
// An entry with a query is refused: lookups key no query, so it would stand
// for every query of its page, or of its whole site ("example.com/?v=1").
#pragma once

#include <cstddef>

#include "obprsurl.h"

namespace obrix {

// The longest entry text read when the entry must be rewritten (a scheme or
// brackets added); more than the URL parser reads of any text.
inline constexpr size_t kEntryTextMax = 8192;

enum class EntryRead {
  kKeyed,   // `written` and, when it differs, `canonical` are keyed
  kNoHost,  // the text names no host
  kQuery,   // the text holds a query
};

// One entry's reading. Large (two parsed records): callers keep one for a
// whole list.
struct ParsedEntry {
  OB_URLPARTS written;           // the entry as written, its key built at full depth
  UrlExtras extras;              // extras.canonical, when extras.canonical_differs
  char text[kEntryTextMax + 1];  // the text parsed, when it was rewritten

  // The canonical form, its key built at full depth, or null when the entry
  // has no canonical form other than `written`.
  OB_URLPARTS* canonical() { return extras.canonical_differs ? &extras.canonical : nullptr; }
};

// Reads the terminated `text` into `entry`. The records' lookup fields (kind,
// categories, entry flags) are zero: they are the caller's to fill.
EntryRead ob_read_entry(const char* text, ParsedEntry* entry);

// Why an entry was not keyed, in words ("no host in the URL"); null for keyed.
const char* ob_entry_refusal(EntryRead read);

}  // namespace obrix
