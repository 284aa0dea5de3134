// Reading a list entry into its keys: see obentry.h.
//
// Lists hold millions of entries, so the text is parsed in place and copied
// only for the rare entry that must be rewritten before the parser sees it:
// a bare IPv6 address, given its brackets.
#include "obentry.h"

#include <cstring>
#include <string_view>

#include "obdigest.h"

namespace obrix {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A host that can only be an IPv6 address written without its brackets: hex
// digits, ":" and "." (an embedded IPv4 part), with at least two ":" (one
// would be a port).
bool is_bare_ipv6(std::string_view host) {
  size_t colons = 0;
  for (const char c : host) {
    if (c == ':') {
      ++colons;
    } else if (!is_hex(c) && c != '.') {
      return false;
    }
  }
  return colons >= 2;
}

// Appends `piece` to the rewritten text at `*n`, as much as fits.
void append(char* text, size_t* n, std::string_view piece) {
  const size_t room = kEntryTextMax - *n;
  const size_t take = piece.size() < room ? piece.size() : room;
  if (take > 0) std::memcpy(text + *n, piece.data(), take);
  *n += take;
}

// A query is a "?" before any fragment; the parser drops it, and with it the
// difference between the entry and the other queries of its page.
bool has_query(std::string_view text) {
  const size_t query = text.find('?');
  return query != std::string_view::npos && query < text.find('#');
}

// The text the parser is to read: `text` itself, or the rewritten text in
// entry->text. The parser takes a scheme only at the start of the text, so
// an entry whose path holds "://" needs nothing; a bare IPv6 host needs its
// brackets.
const char* text_to_parse(const char* text, ParsedEntry* entry) {
  const std::string_view whole(text);
  // What goes before the host, as written and as the parser reads it.
  const std::string_view scheme = whole.substr(0, ob_scheme_prefix(whole));
  const std::string_view rest = whole.substr(scheme.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/\\?# "));
  if (!is_bare_ipv6(host)) return text;

  size_t n = 0;
  append(entry->text, &n, scheme);
  append(entry->text, &n, "[");
  append(entry->text, &n, host);
  append(entry->text, &n, "]");
  append(entry->text, &n, rest.substr(host.size()));
  entry->text[n] = '\0';
  return entry->text;
}

}  // namespace

EntryRead ob_read_entry(const char* text, ParsedEntry* entry) {
  std::memset(&entry->written, 0, sizeof entry->written);
  parse_url(&entry->written, text_to_parse(text, entry), &entry->extras);
  if (entry->written.host[0] == '\0') return EntryRead::kNoHost;
  if (has_query(text)) return EntryRead::kQuery;
  build_key(&entry->written, OB_MAX_SEGMENTS, nullptr);
  if (OB_URLPARTS* canonical = entry->canonical()) build_key(canonical, OB_MAX_SEGMENTS, nullptr);
  return EntryRead::kKeyed;
}

const char* ob_entry_refusal(EntryRead read) {
  switch (read) {
    case EntryRead::kKeyed:
      return nullptr;
    case EntryRead::kNoHost:
      return "no host in the URL";
    case EntryRead::kQuery:
      return "a query in the URL (lookups key no query, so the entry would cover every query "
             "of its page)";
  }
  return nullptr;
}

}  // namespace obrix
