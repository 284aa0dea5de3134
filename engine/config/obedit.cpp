// Content rules ("./obedit"): the lists of search sites, exempted domains and
// restricted words and phrases, the operations that add to them, and the
// checks the filter decision runs on every request, with their matchers.
//
// The lists are short, built once at start-up and read-only afterwards, so
// they stay plain linked lists walked in full for each URL, newest first.
// Adding a text that a node already holds (any case, over the node field's
// length) rewrites that node, so a later line of the search file wins.
//
// The checks run for every request, on several threads at once over one
// service whose lists they only read. They keep nothing between calls and
// allocate nothing: the parsed URL and the words
// taken from a query live in fixed buffers on the stack. Matching is without
// regard to case throughout. A query is read as the search engine reads it
// (obsearchwords.h): every field named by the search parameter, however the
// name is spelled, with its value decoded once, because a browser may escape
// any character it likes: "q=%78xx" is the same search as "q=xxx" and must
// meet the same rule. Decoded once, as the search site reads it, so "%2541"
// is the text "%41", never "A". A listed word or phrase is found when its
// words stand one after the other anywhere in a value, whatever blanks or
// punctuation separate them there.
#include "obedit.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "oblog.h"
#include "obprsurl.h"
#include "obsearchwords.h"
#include "obtypes.h"
#include "text.h"

namespace obrix {

namespace {

constexpr char kUnit[] = "./obedit";

// Room for a query text shown in the engine log: 1023 characters.
constexpr size_t kShownSize = 1024;

bool is_set(OB_TYPES* types, int control) { return OB_TestThisControl(types, control) == OBISSET; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_nocase(text.substr(0, prefix.size()), prefix);
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equals_nocase(text.substr(text.size() - suffix.size()), suffix);
}

// The node of the list whose text (the field `text_of`) equals `text` cut to
// that field, any case; else a new zero-filled node at the head of the list,
// or null when memory runs out (the list is then unchanged).
template <typename Node, size_t N>
Node* node_for(Node** head, char (Node::*text_of)[N], std::string_view text) {
  const std::string_view key = text.substr(0, N - 1);
  for (Node* node = *head; node != nullptr; node = node->next) {
    if (equals_nocase(node->*text_of, key)) return node;
  }
  Node* node = static_cast<Node*>(std::calloc(1, sizeof(Node)));
  if (node == nullptr) return nullptr;
  node->next = *head;
  *head = node;
  return node;
}

// How the modes given to the list operations are stored in a node.
struct ModeMap {
  int given;
  int32_t stored;
};
constexpr ModeMap kSiteModes[] = {{OB_ALLOW, 0}, {OBDISALLOW, 1}, {OB_ALLOWOFF, 2}};
constexpr ModeMap kDomainModes[] = {{OBRESTRICT, 1}, {OBEXEMPT, 0}};

// Stores the mode `given` stands for; OBERRINVALID, and nothing stored, for
// one the table lacks.
template <size_t N>
[[nodiscard]] OB_RC set_mode(int32_t* mode, int given, const ModeMap (&table)[N]) {
  for (const ModeMap& m : table) {
    if (m.given != given) continue;
    *mode = m.stored;
    return OBERROK;
  }
  return OBERRINVALID;
}

[[nodiscard]] OB_RC add_search_site(OB_SERVICE& service, const char* site, const char* param,
                                    int mode) {
  if (site == nullptr || param == nullptr) return OBERRINVALID;
  SearchSite* node = node_for(&service.search_sites, &SearchSite::site, site);
  if (node == nullptr) return OBERRNOSTORE;
  copy_upper(node->site, site);
  copy_upper(node->param, param);
  // An unknown mode still leaves the new texts, with the mode the node had.
  return set_mode(&node->mode, mode, kSiteModes);
}

[[nodiscard]] OB_RC add_exempted_domain(OB_SERVICE& service, const char* domain, int kind) {
  log_detail_text("  Domain=", domain);
  if (domain == nullptr) return OBERRINVALID;
  ExemptDomain* node = node_for(&service.exempt_domains, &ExemptDomain::domain, domain);
  if (node == nullptr) return OBERRNOSTORE;
  copy_upper(node->domain, domain);
  return set_mode(&node->mode, kind, kDomainModes);
}

// A restricted word or phrase: the word's categories are those of `types`;
// its control word says whether it is a deny entry.
[[nodiscard]] OB_RC add_word(RestrictedWord** list, const char* label, const char* word,
                             const OB_TYPES& types, int mode) {
  log_detail_text(label, word);
  if (word == nullptr) return OBERRINVALID;
  RestrictedWord* node = node_for(list, &RestrictedWord::word, word);
  if (node == nullptr) return OBERRNOSTORE;
  copy_upper(node->word, word);
  (void)search_words_of(node->word, WordText::kAsWritten, true, node->words, sizeof node->words);
  node->types = types;
  node->types.control = mode == OBDISALLOW ? ob_control_bit(OB_CONTROL_RESTRICT) : 0;
  return OBERROK;
}

// The extension of a path segment: the text after its last ".", where a "."
// that opens the segment starts none (".profile" has no extension). False
// when there is none.
bool extension_of(std::string_view segment, std::string_view* extension) {
  const size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  *extension = segment.substr(dot + 1);
  return true;
}

// The restricted entries found in the search fields of one query, under one
// policy. Each entry found in a value takes the step a listed word takes:
// the restriction set becomes the categories the entry and the policy
// share, and when there are any the entry restricts and adds its own
// categories and controls. Once an entry has restricted, later finds are
// weighed on a set of their own and only one that restricts is added: an
// entry listed under a category the policy does not restrict would
// otherwise empty the set and take the first find's categories, and so the
// verdict, with it.
class RestrictedWords {
 public:
  RestrictedWords(const RestrictedWord* list, OB_TYPES* policy_set, OB_TYPES* restriction)
      : list_(list), policy_set_(policy_set), restriction_(restriction) {
    OB_InitTypeArea(&later_);
  }

  // One search field's value; an entry is never found across two values.
  void scan(std::string_view value) {
    if (g_engine_log_on.load(std::memory_order_relaxed) != 0) {
      char shown[kShownSize];
      (void)search_words_of(value, WordText::kQueryValue, false, shown, sizeof shown);
      log_detail_text("Call ptwdlst, Phrase = ", shown);
    }
    SearchWordWindow window;
    for_each_search_word(value, WordText::kQueryValue, [&](std::string_view word) {
      window.push(word);
      for (const RestrictedWord* node = list_; node != nullptr; node = node->next) {
        const std::string_view found = window.ending(node->words);
        if (!found.empty()) weigh(*node, found);
      }
    });
  }

  bool restricted() const { return restricted_; }

 private:
  void weigh(const RestrictedWord& node, std::string_view found) {
    if (g_engine_log_on.load(std::memory_order_relaxed) != 0) {
      char shown[kSearchWordMax + 1];
      copy_truncated(shown, found);
      log_detail_text("Word = ", shown);
      log_detail_text("Word in list = ", node.word);
    }
    if (!restricted_) {
      restricted_ = restricts(node, restriction_);
    } else if (restricts(node, &later_)) {
      (void)OB_TypesOrTypes(restriction_, &later_, restriction_);
    }
  }

  bool restricts(const RestrictedWord& node, OB_TYPES* into) const {
    log_detail_text("Check if word found: ", "wreason");
    log_types_detail(policy_set_);
    OB_TYPES types = node.types;
    if (OB_CategoryAndCategory(policy_set_, &types, into) != OBISSET) return false;
    (void)OB_TypesOrTypes(into, &types, into);
    log_detail_decimal("Match = ", 1);
    return true;
  }

  const RestrictedWord* list_;
  OB_TYPES* policy_set_;
  OB_TYPES* restriction_;
  OB_TYPES later_;
  bool restricted_ = false;
};

// Logs `label` with at most kShownSize - 1 characters of `text`, which need
// not be terminated where it ends.
void log_text(const char* label, std::string_view text) {
  if (g_engine_log_on.load(std::memory_order_relaxed) == 0) return;
  char shown[kShownSize];
  copy_truncated(shown, text);
  log_detail_text(label, shown);
}

// The search-word rule: a denied search site one of whose search fields
// carries a restricted word or phrase. Every search field of the first such
// site that has one is read, so that all the entries found count.
[[nodiscard]] bool search_restricted(const OB_SERVICE& service,
                                     std::optional<std::string_view> query, const char* host,
                                     OB_TYPES* policy_set, OB_TYPES* restriction) {
  log_detail_text("obepedit: ", "Restricted word");
  if (service.search_sites == nullptr || !query) return false;
  log_text("obepedit: cgi= ", *query);
  for (const SearchSite* site = service.search_sites; site != nullptr; site = site->next) {
    if (site->mode != 1) {
      log_detail_text("ESDISALLOW", "not set");
      continue;
    }
    if (!host_matches_pattern(site->site, host)) continue;
    RestrictedWords words(service.words, policy_set, restriction);
    std::string_view rest = *query, field, value;
    while (next_search_field(rest, site->param, &field, &value)) {
      log_text("WorkCHAR = ", field);
      words.scan(value);
    }
    if (words.restricted()) {
      (void)OB_SetThisControl(restriction, OB_CONTROL_SEARCH);
      return true;
    }
  }
  return false;
}

// The domain rule: the first restricted domain whose pattern matches the host.
[[nodiscard]] bool domain_restricted(const OB_SERVICE& service, const char* host,
                                     OB_TYPES* restriction) {
  for (const ExemptDomain* d = service.exempt_domains; d != nullptr; d = d->next) {
    if (d->mode != 1 || !host_matches_pattern(d->domain, host)) continue;
    (void)OB_SetThisControl(restriction, OB_CONTROL_DOMAIN);
    return true;
  }
  return false;
}

// The forbidden-file rule over a parsed URL: its last segment's extension.
int file_restricted(const OB_POLICY& policy, const char* file, OB_TYPES* restriction) {
  if (!is_set(policy.types, OB_CONTROL_FILEEXT)) return 0;
  log_detail_text("Policy->Category", "is set");
  log_detail_decimal("Total: ", policy.file_ext_count);
  if (policy.file_ext_count <= 0 || file[0] == '\0') return 0;

  std::string_view extension;
  const bool has_extension = extension_of(file, &extension);
  char shown[OB_SEGMENT_SIZE];
  copy_truncated(shown, has_extension ? extension : std::string_view(""));
  const int count = policy.file_ext_count < OB_MAX_FILEEXT ? policy.file_ext_count : OB_MAX_FILEEXT;
  for (int i = 0; i < count; ++i) {
    const char* forbidden = policy.file_ext[i];
    log_detail_text("urlp: ", shown);
    log_detail_text("File: ", forbidden);
    constexpr size_t kCompared = OB_FILEEXT_SIZE - 1;
    if (has_extension && equals_nocase(extension.substr(0, kCompared),
                                       std::string_view(forbidden).substr(0, kCompared))) {
      log_detail_text("File types: ", "match");
      (void)OB_SetThisControl(restriction, OB_CONTROL_FILEEXT);
      return 1;
    }
  }
  return 0;
}

// The search and domain rules for a URL whose host is `host`.
OB_RC content_restricted(const OB_SERVICE& service, const char* url, const char* query,
                         const char* host, OB_TYPES* options, OB_TYPES* policy_set,
                         OB_TYPES* restriction) {
  const std::optional<std::string_view> search = query_of(url, query);
  if (search && query == nullptr) log_text("Cgi: ", *search);
  if (is_set(options, OB_CONTROL_SEARCH) &&
      search_restricted(service, search, host, policy_set, restriction)) {
    return OBRESTRICT;
  }
  if (is_set(options, OB_CONTROL_DOMAIN) && domain_restricted(service, host, restriction)) {
    return OBRESTRICT;
  }
  return OBNORESTRICT;
}

}  // namespace

OB_RC restrict_address_url(OB_SERVICE* /*service*/, OB_TYPES* url_set, OB_TYPES* options,
                           OB_TYPES* restriction) {
  if (!is_set(options, OB_CONTROL_IPADDR) || !is_set(url_set, OB_CONTROL_IPADDR)) {
    return OBNORESTRICT;
  }
  (void)OB_SetThisControl(restriction, OB_CONTROL_IPADDR);
  return OBRESTRICT;
}

OB_RC restrict_personal_page(OB_SERVICE* /*service*/, OB_TYPES* url_set, OB_TYPES* policy_set,
                             OB_TYPES* restriction) {
  if (!is_set(policy_set, OB_CONTROL_UCP) || !is_set(url_set, OB_CONTROL_UCP)) {
    return OBNORESTRICT;
  }
  (void)OB_SetThisControl(restriction, OB_CONTROL_UCP);
  return OBRESTRICT;
}

int restrict_file_type(const OB_POLICY& policy, const char* file, OB_TYPES* restriction) {
  log_detail("Check for Forbidden File Types");
  return file_restricted(policy, file, restriction);
}

OB_RC restrict_content(OB_SERVICE& service, const char* url, const char* host, OB_TYPES* options,
                       OB_TYPES* policy_set, OB_TYPES* restriction) {
  return content_restricted(service, url, nullptr, host, options, policy_set, restriction);
}

bool host_matches_pattern(const char* pattern, const char* host) {
  if (pattern == nullptr || host == nullptr) return false;
  const std::string_view p(pattern), h(host);
  const size_t star = p.find('*');
  if (star == std::string_view::npos) return equals_nocase(p, h);
  // Only the first star is special; later ones are ordinary characters.
  const std::string_view prefix = p.substr(0, star), suffix = p.substr(star + 1);
  return starts_with_nocase(h, prefix) && ends_with_nocase(h.substr(prefix.size()), suffix);
}

int restricted_words(std::string_view value, const RestrictedWord* list, OB_TYPES* policy_set,
                     OB_TYPES* restriction) {
  RestrictedWords words(list, policy_set, restriction);
  words.scan(value);
  return words.restricted() ? 1 : 0;
}

}  // namespace obrix

using namespace obrix;

OB_RC OB_Env_SearchSite(OB_SERVICE* service, const char* site, const char* param,
                        int mode) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  log_unit_line(kUnit, "OB_Env_SearchSite");
  if (rc == OBERROK) rc = add_search_site(*service, site, param, mode);
  return ob_returned(kUnit, "OB_Env_SearchSite", rc);
}

OB_RC OB_Env_ExemptedDomain(OB_SERVICE* service, const char* domain, int kind) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  log_unit_line(kUnit, "OB_Env_ExemptedDomain");
  if (rc == OBERROK) rc = add_exempted_domain(*service, domain, kind);
  return ob_returned(kUnit, "OB_Env_ExemptedDomain", rc);
}

OB_RC OB_Env_RestrictedSearchWord(OB_SERVICE* service, const char* word, OB_TYPES* types,
                                  int mode) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = ob_check_types_tag(types);
  log_unit_line(kUnit, "OB_Env_RestrictedSearchWord");
  if (rc == OBERROK) rc = add_word(&service->words, "  Search Word=", word, *types, mode);
  return ob_returned(kUnit, "OB_Env_RestrictedSearchWord", rc);
}

OB_RC OB_Env_RestrictedSearchPhrase(OB_SERVICE* service, const char* phrase, OB_TYPES* types,
                                    int mode) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = ob_check_types_tag(types);
  log_unit_line(kUnit, "OB_Env_RestrictedSearchPhrase");
  if (rc == OBERROK) rc = add_word(&service->phrases, "  Search Phrase=", phrase, *types, mode);
  return ob_returned(kUnit, "OB_Env_RestrictedSearchPhrase", rc);
}
