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
// on a hit and OBNORESTRICT otherwise; obepfile returns 1 or 0.
#pragma once

#include "obrix.h"
#include "service.h"

// Address URL: OB_CONTROL_IPADDR in both the engine option set and the URL set.
// (Once named obepddd.)
[[nodiscard]] OB_RC restrict_address_url(OB_SERVICE* service, OB_TYPES* url_set, OB_TYPES* options,
                                         OB_TYPES* restriction);
// Personal page: OB_CONTROL_UCP in both the policy's set and the URL set.
// (Once named obepucp.)
[[nodiscard]] OB_RC restrict_personal_page(OB_SERVICE* service, OB_TYPES* url_set,
                                           OB_TYPES* policy_set, OB_TYPES* restriction);
// Forbidden file type: the extension of the URL's last path segment is one of
// the policy's (compared over 10 characters, any case), and the policy
// forbids file types. 1 on a hit, else 0. The third argument is not used.
[[nodiscard]] int obepfile(const OB_POLICY* policy, const char* url, const void* unused,
                           OB_TYPES* restriction);
// obepfile on a URL the caller parsed already: `file` is the last segment
// of its path as a server reads it ("" for none).
[[nodiscard]] int obepfile_parsed(const OB_POLICY& policy, const char* file, OB_TYPES* restriction);
// Restricted search words and phrases in the query of a URL whose host is a
// denied search site (when the option set holds OB_CONTROL_SEARCH), then
// restricted domains (when it holds OB_CONTROL_DOMAIN). `query` null: the text
// after the URL's first "?". May rewrite the restriction set (see ptwdlst).
[[nodiscard]] OB_RC obepedit(OB_SERVICE* service, const char* url, const char* query,
                             OB_TYPES* options, OB_TYPES* policy_set, OB_TYPES* restriction);
// obepedit on a URL whose host the caller parsed already; the query is the
// text after the URL's first "?".
[[nodiscard]] OB_RC obepedit_parsed(OB_SERVICE& service, const char* url, const char* host,
                                    OB_TYPES* options, OB_TYPES* policy_set, OB_TYPES* restriction);
// OB_CONTROL_EXEMPT in `a` and not in `b`: adds OB_CONTROL_EXEMPTED to
// `result`. The first two arguments are not used.
[[nodiscard]] OB_RC obepexempt(const void* unused1, const void* unused2, OB_TYPES* a, OB_TYPES* b,
                               OB_TYPES* result);

// Host pattern with at most one special "*" (leading: a suffix; inside: a
// prefix and a suffix; none: the whole host), any case. True on a match.
// (The written rules call it ptwild, with 0 for a match.)
[[nodiscard]] bool host_matches_pattern(const char* pattern, const char* host);
// The first "&"-separated field of `query` that begins with `param` (any
// case), or null. The URL is not used. (Once named ptfnded.)
[[nodiscard]] const char* find_query_field(const char* url, const char* query, const char* param);
// The value up to its first "&", decoded ("+" as a blank, then %XX escapes
// but "%00", once), as one phrase: 1 when it is in the list (see ptwdlst),
// else 0.
[[nodiscard]] int ptfndphrase(const char* value, const OB_WORD* list, OB_TYPES* policy_set,
                              OB_TYPES* restriction);
// Every word of the rest of the text, decoded as in ptfndphrase (a raw "&"
// and a decoded blank end words), each through ptwdlst, also after a match:
// 1 when any matched, else 0. After a match the restriction set only grows:
// later words add the sets of their own matches.
[[nodiscard]] int ptfndwd(const char* value, const OB_WORD* list, OB_TYPES* policy_set,
                          OB_TYPES* restriction);
// 1 when a node's word equals `word` (any case) and its categories meet the
// policy's: the restriction set then holds the node's categories and
// controls. Every textual match first replaces the restriction set by the
// categories the node and the policy share, without controls, so a match
// whose categories the policy does not restrict leaves it empty. Else 0.
[[nodiscard]] int ptwdlst(const char* word, const OB_WORD* list, OB_TYPES* policy_set,
                          OB_TYPES* restriction);
