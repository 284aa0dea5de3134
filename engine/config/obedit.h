// Content rules: address URLs, personal pages, forbidden file types,
// restricted search-engine words and phrases, and restricted domains.
//
// The lists behind the rules hang from the service (search sites, exempted
// domains, restricted words and phrases) and are filled at start-up by the
// OB_Env_ entry points, mostly from the search file. The checks below run
// for every request the filter decision judges; they allocate nothing.
//
// The checks test controls of the sets they are given with the tag-checked
// set operations, so a set whose tag is wrong counts as holding nothing, and
// on a hit add a control to the restriction set. They return OBRESTRICT (1)
// on a hit and OBNORESTRICT otherwise; restrict_file_type returns 1 or 0.
#pragma once

#include <string_view>

#include "obrix.h"
#include "service.h"

namespace obrix {

// Address URL: OB_CONTROL_IPADDR in both the engine option set and the URL set.
// (Once named obepddd.)
[[nodiscard]] OB_RC restrict_address_url(OB_SERVICE* service, OB_TYPES* url_set, OB_TYPES* options,
                                         OB_TYPES* restriction);
// Personal page: OB_CONTROL_UCP in both the policy's set and the URL set.
// (Once named obepucp.)
[[nodiscard]] OB_RC restrict_personal_page(OB_SERVICE* service, OB_TYPES* url_set,
                                           OB_TYPES* policy_set, OB_TYPES* restriction);
// Forbidden file type: the extension of `file`, the last segment of a URL's
// path as a server reads it ("" for none), is one of the policy's (compared
// over 10 characters, any case), and the policy forbids file types. 1 on a
// hit, else 0. (Once named obepfile.)
[[nodiscard]] int restrict_file_type(const OB_POLICY& policy, const char* file,
                                     OB_TYPES* restriction);

// Restricted search words and phrases in the search fields of the query of
// `url`, whose host is `host`, when the host is a denied search site (and the
// option set holds OB_CONTROL_SEARCH), then restricted domains (when it holds
// OB_CONTROL_DOMAIN). May rewrite the restriction set (see restricted_words).
// (Once named obepedit.)
[[nodiscard]] OB_RC restrict_content(OB_SERVICE& service, const char* url, const char* host,
                                     OB_TYPES* options, OB_TYPES* policy_set,
                                     OB_TYPES* restriction);

// Host pattern with at most one special "*" (leading: a suffix; inside: a
// prefix and a suffix; none: the whole host), any case. True on a match.
// (Once named ptwild, which answered 0 for a match.)
[[nodiscard]] bool host_matches_pattern(const char* pattern, const char* host);
// 1 when a listed entry's words stand one after the other in `value`, a
// query value read as obsearchwords.h says (any case), and the entry's
// categories meet the policy's: the restriction set then holds the entry's
// categories and controls. Every entry found first replaces the restriction
// set by the categories it and the policy share, without controls, so a find
// whose categories the policy does not restrict leaves it empty; after a
// find that restricts, the set only grows. Else 0. (The entries were once
// matched by ptfndphrase, ptfndwd and ptwdlst.)
[[nodiscard]] int restricted_words(std::string_view value, const RestrictedWord* list,
                                   OB_TYPES* policy_set, OB_TYPES* restriction);

}  // namespace obrix
