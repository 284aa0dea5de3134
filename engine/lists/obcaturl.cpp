// URL lookup and categorisation ("./obcaturl").
//
// A URL's forms are tried from the most specific down: for the full host,
// then the host without its leftmost label, and so on, the full path, then
// ever shorter paths, then the bare host. The site list is tried over all
// forms first, then the control list. Each form costs one MD4 digest and one
// search of a table that may hold millions of entries, and both are kept
// cheap:
//
//  - A search of a large table reads from main memory: the control list's
//    key index (keyindex.h) brings that down to the lines of one bucket, a
//    table without one costs a handful of reads, each far from the last. The
//    forms are therefore searched in small groups, in their order, with the
//    reads of a group's searches overlapped (find_keys); the first form of
//    the first group with a hit is the answer, exactly as if they had been
//    tried one by one.
//  - The control list is tried over the same forms in the same order as the
//    site list just was, so the keys built for the site list are kept by form
//    number and reused instead of being digested again.
//
// Nothing is allocated: the record is the caller's, and key text, hit text
// and kept keys are locals. Categorisations run on several threads at once
// over one service; they only read the service's tables and write the
// caller's record, type set, hit text and URL text.
#include "obcaturl.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "keyindex.h"
#include "listformat.h"
#include "obcatserv.h"
#include "obdigest.h"
#include "oblog.h"
#include "obprsurl.h"
#include "obtypes.h"
#include "obwait.h"
#include "resolver.h"
#include "service.h"
#include "text.h"
#include "thread_scratch.h"

namespace obrix {

namespace {

constexpr char kUnit[] = "./obcaturl";
constexpr char kName[] = "OB_CategorizeUrl";

thread_local LookupCounts t_counts;

// Failed reverse look-ups of the whole process (OB_ReverseLookupFailures);
// written only when a look-up fails, so no request that succeeds touches it.
std::atomic<uint64_t> g_reverse_failures{0};

// ---- Table search -----------------------------------------------------------

// A key as two big-endian numbers: comparing the numbers compares the bytes
// in memcmp order.
struct SearchKey {
  uint64_t head;  // key bytes 0-7
  uint32_t tail;  // key bytes 8-11
};

// memcmp order of an entry's key against the key searched for.
inline int compare_key(const OB_LISTENTRY& entry, const SearchKey& key) {
  const uint64_t head = key_head(entry.key);
  if (head != key.head) return head < key.head ? -1 : 1;
  const uint32_t tail = key_tail(entry.key);
  if (tail != key.tail) return tail < key.tail ? -1 : 1;
  return 0;
}

// Guessed probes per key before the search goes on by halves: enough for
// evenly spread keys, and a bound on the cost when they are not.
constexpr int kGuesses = 6;
// Ranges this small are finished by halves at once.
constexpr size_t kSmallRange = 8;
// A bucket of the key index of up to this many entries (384 bytes) is
// fetched whole; the index keeps its buckets to twelve on average.
constexpr size_t kFetchedWhole = 16;

// Fetches the cache lines of entries [from, to).
inline void prefetch_lines(const OB_LISTENTRY* from, const OB_LISTENTRY* to) {
  const auto* end = reinterpret_cast<const char*>(to);
  for (const auto* at = reinterpret_cast<const char*>(from); at < end; at += 64) {
    __builtin_prefetch(at);
  }
  if (to > from) __builtin_prefetch(reinterpret_cast<const char*>(to) - 1);
}

// The search state of one key. Entries before lo are smaller than the key;
// entries from hi on are not; `guess` is where the key is expected.
struct Probe {
  SearchKey key;
  size_t lo, hi;
  double guess;
  bool done;

  size_t guessed_index() const {
    if (!(guess > static_cast<double>(lo))) return lo;
    if (guess >= static_cast<double>(hi - 1)) return hi - 1;
    return static_cast<size_t>(guess);
  }
};

// ---- Forms of a URL -----------------------------------------------------------

// The keys of one URL's forms by form number, the order in which they are
// tried. Filled while the site list is tried, read while the control list is.
struct FormKeys {
  static constexpr int kForms = 128;  // beyond this, forms are digested again
  int kept = 0;
  uint8_t keys[kForms][kListKeySize];
};

// try_url_forms, with the keys of earlier forms taken from `keys` when given.
//
// The forms are taken in their order in groups of kSearchBatch and each group is
// searched at once; the first form of the first group with a hit is the
// answer, as if the forms had been tried one by one. The host is shortened
// while a group is gathered, so on a hit it is put back in the form that
// matched; the hit text is built for that form alone.
int test_forms(OB_URLPARTS* parts, const OB_LISTENTRY* table, int32_t count, const KeyIndex* index,
               char* hit_text, FormKeys* keys, int* level_found = nullptr) {
  if (table == nullptr || count <= 0) return 0;
  char saved[OB_HOST_SIZE];
  copy_truncated(saved, std::string_view(parts->host, strnlen(parts->host, OB_HOST_SIZE - 1)));
  log_detail_text("obtsturl: URdomain_local= ", saved);

  int form = 0, level = 0, depth = parts->segment_count;
  bool more = true;
  while (more) {
    uint8_t batch[kSearchBatch][kListKeySize];
    int levels[kSearchBatch], depths[kSearchBatch];
    int n = 0;
    for (; n < kSearchBatch && more; ++n, ++form) {
      if (keys != nullptr && form < keys->kept) {
        std::memcpy(batch[n], keys->keys[form], kListKeySize);
      } else {
        build_key(parts, depth, nullptr);
        ++t_counts.keys_built;
        std::memcpy(batch[n], parts->key, kListKeySize);
        if (keys != nullptr && form == keys->kept && form < FormKeys::kForms) {
          std::memcpy(keys->keys[keys->kept++], parts->key, kListKeySize);
        }
      }
      levels[n] = level;
      depths[n] = depth;
      if (--depth < 0) {
        more = remove_domain(parts->host, parts) != 0;
        ++level;
        depth = parts->segment_count;
      }
    }
    const OB_LISTENTRY* found[kSearchBatch];
    find_keys(table, static_cast<size_t>(count), batch, n, found, index);
    t_counts.keys_searched += static_cast<uint64_t>(n);
    for (int i = 0; i < n; ++i) {
      if (found[i] == nullptr) continue;
      t_counts.forms_tried += static_cast<uint64_t>(form - n + i + 1);
      copy_truncated(parts->host, saved);
      for (int l = 0; l < levels[i]; ++l) remove_domain(parts->host, parts);
      std::memcpy(parts->key, batch[i], kListKeySize);
      take_entry(parts, *found[i]);
      parts->matched_depth = depths[i];
      if (level_found != nullptr) *level_found = levels[i];
      if (hit_text != nullptr) {
        build_key(parts, depths[i], hit_text);  // the same key, and its text
        ++t_counts.keys_built;
      }
      return 1;
    }
  }
  t_counts.forms_tried += static_cast<uint64_t>(form);
  copy_truncated(parts->host, saved);
  return 0;
}

// ---- Readings --------------------------------------------------------------------

// One way of spelling a reading: its record, the keys of its forms kept
// between the tables, and its hit text (null when none is wanted).
struct Spelling {
  OB_URLPARTS* parts = nullptr;
  FormKeys keys;
  char* hit = nullptr;
};

// Which spelling of a reading a table holds, and how specifically.
struct Match {
  Spelling* spelling = nullptr;
  int level = 0;  // host labels dropped
  int depth = 0;  // folders of the reading's resource named
};

// Looks a reading up in one table under its own spelling and, when given,
// the path as written. The most specific hit decides: the one that keeps
// more of the host, then the one naming a deeper folder of the resource, the
// reading's own on a tie. A hit of the written spelling counts only where
// its path, resolved, is a folder of the reading's: "a/../b" found as "a" is
// no spelling of "b".
Match find_reading(const OB_LISTENTRY* table, int32_t count, const KeyIndex* index, Spelling& own,
                   Spelling* written) {
  Match best;
  int level = 0;
  if (test_forms(own.parts, table, count, index, own.hit, &own.keys, &level) != 0) {
    best = {&own, level, own.parts->matched_depth};
  }
  if (written == nullptr ||
      test_forms(written->parts, table, count, index, written->hit, &written->keys, &level) == 0) {
    return best;
  }
  const int depth = ob_resolved_prefix(*written->parts, written->parts->matched_depth, *own.parts);
  if (depth < 0) return best;
  if (best.spelling == nullptr || level < best.level ||
      (level == best.level && depth > best.depth)) {
    best = {written, level, depth};
  }
  return best;
}

// ---- Categorising ---------------------------------------------------------------

inline void set_control(OB_TYPES* types, int control) { types->control |= ob_control_bit(control); }

// The control bits a reading's record gives.
void set_url_controls(OB_TYPES* types, const OB_URLPARTS& parts) {
  if ((parts.flags & OB_URL_PERSONAL) != 0) set_control(types, OB_CONTROL_UCP);
  if ((parts.flags & OB_URL_IPADDR) != 0) set_control(types, OB_CONTROL_IPADDR);
  if ((parts.flags & OB_URL_QUERY) != 0) set_control(types, OB_CONTROL_QUERY);
}

// The reading takes the matched spelling's entry: its categories, and its
// record's lookup fields when the written spelling matched.
void take_match(UrlReading* reading, const Match& match) {
  const OB_URLPARTS& from = *match.spelling->parts;
  reading->types.cat_lo = from.cat_lo;
  reading->types.cat_hi = from.cat_hi;
  reading->rc = OBFOUND;
  if (reading->parts != &from) {
    reading->parts->kind = from.kind;
    reading->parts->cat_lo = from.cat_lo;
    reading->parts->cat_hi = from.cat_hi;
    reading->parts->entry_flags = from.entry_flags;
    reading->parts->matched_depth = from.matched_depth;
    std::memcpy(reading->parts->key, from.key, sizeof from.key);
    std::memcpy(reading->parts->host, from.host, sizeof from.host);
  }
  if (match.spelling->hit != nullptr) copy_truncated(reading->hit, match.spelling->hit);
}

// Whether the category server may be asked: it answers for address hosts,
// and for every URL while no control list is held. Only such URLs look at
// the server's settings.
bool may_ask_server(const OB_SERVICE& service, const OB_URLPARTS& parts) {
  const bool no_list = service.cntl_table == nullptr || service.cntl_count <= 0;
  return (parts.flags & OB_URL_IPADDR) != 0 || no_list;
}

// Whether the server is set up. Read without the server's lock: a question in
// progress holds it for as long as the server takes, and the question that
// follows waits for it within its own time limit (ask_category_server).
bool server_configured(const OB_SERVICE& service) {
  return (service.srv_flags.load(std::memory_order_acquire) & kServerConfigured) != 0;
}

// Room for any name the resolver gives; the URL takes at most 255 characters of it.
constexpr size_t kResolvedNameSize = 1025;

// The name of the dotted address `host`: true with the name, or false. A
// resolver that says "try again" is asked again after a second's pause, up to
// the service's retry count in all. A look-up the breaker refuses finds no
// name; one still told "try again" at its last attempt takes the name
// service for down.
bool reverse_lookup(const OB_SERVICE* service, const char* host, char* name, size_t size) {
  const in_addr_t addr = inet_addr(host);
  if (addr == INADDR_NONE) return false;
  BreakerPass pass(ob_lookup_breaker(), std::chrono::milliseconds(kLookupDownMs));
  if (!pass) return false;
  Resolver& resolver = ob_resolver();
  for (int32_t attempt = 0; attempt < service->dns_retry; ++attempt) {
    const int err = resolver.reverse(addr, name, size);
    if (err == 0) return true;
    if (err != TRY_AGAIN) return false;
    if (attempt + 1 == service->dns_retry) pass.timed_out();
    resolver.pause_seconds(1);
  }
  return false;
}

// Hands the hit text to the caller, cut to `length` characters, and logs the
// result and the type set.
OB_RC deliver_hit(const char* hit_text, char* out, int length, OB_TYPES* types) {
  OB_RC rc = OBFOUND;
  if (out != nullptr) {
    // A negative length leaves room for the terminator alone.
    const size_t room = length > 0 ? static_cast<size_t>(length) : 0;
    if (std::strlen(hit_text) > room) rc = OBFOUNDTRUNC;
    copy_truncated(out, room + 1, hit_text);
  }
  ob_returned(kUnit, kName, rc);
  log_detail_text("  caturl:", out);
  log_types_detail(types);
  return rc;
}

// Every reading of the URL, each looked up on its own (see UrlReadings).
// OBFOUND when one was found; else the category server's failure when it
// was asked and failed, else OBNOTFOUND; or a handle check's code.
OB_RC categorize_readings(OB_SERVICE* service, char* url, bool check_types, OB_TYPES* types,
                          bool want_hit, UrlReadings* out) {
  log_unit_line(kUnit, kName);
  log_service_detail(service);
  log_detail_text("  URL= ", url);
  out->count = 0;
  out->host[0] = '\0';
  out->port = -1;
  // The filter decision checked its own type sets; a categoriser's caller
  // hands its one to be checked here.
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK && check_types) rc = ob_check_types_tag(types);
  if (rc != OBERROK) {
    std::memset(&out->written, 0, sizeof out->written);
    return ob_returned(kUnit, kName, rc);
  }

  OB_URLPARTS& written = out->written;
  std::memset(&written, 0, sizeof written);
  UrlExtras& extras = out->extras;
  parse_url(&written, url, &extras);
  std::memcpy(out->host, written.host, OB_HOST_SIZE);
  out->port = extras.port;

  // The canonical reading, with the path as written as a second spelling of
  // it when they differ; then the reading of servers that take "%2F" for
  // "/" and drop ";params", when that differs again.
  Spelling spellings[3];
  Spelling* written_spelling = nullptr;
  char hits[3][kHitTextSize];
  for (int i = 0; i < 3; ++i) {
    hits[i][0] = '\0';
    spellings[i].hit = want_hit ? hits[i] : nullptr;
  }
  if (extras.canonical_differs) {
    spellings[0].parts = &extras.canonical;
    spellings[2].parts = &written;
    written_spelling = &spellings[2];
  } else {
    spellings[0].parts = &written;
  }
  out->count = 1;
  if (extras.server_differs) {
    spellings[1].parts = &extras.server;
    out->count = 2;
  }

  const bool configured = server_configured(*service);
  bool asked = false;
  OB_RC server_rc = OBNOTFOUND;
  OB_TYPES server_types;
  OB_InitTypeArea(&server_types);
  char server_hit[kHitTextSize];
  server_hit[0] = '\0';
  OB_RC result = OBNOTFOUND;
  for (int r = 0; r < out->count; ++r) {
    UrlReading& reading = out->reading[r];
    Spelling& own = spellings[r];
    Spelling* also = r == 0 ? written_spelling : nullptr;
    reading.parts = own.parts;
    if (r == 1) {
      reading.file = extras.server_last;
    } else if (extras.canonical_differs) {
      reading.file = extras.canonical_last;
    } else {
      reading.file = written.segment_count > 0 ? written.segments[written.segment_count - 1] : "";
    }
    reading.rc = OBNOTFOUND;
    reading.hit[0] = '\0';
    OB_InitTypeArea(&reading.types);
    set_url_controls(&reading.types, *own.parts);

    if (const Match site =
            find_reading(service->site_table, service->site_count, nullptr, own, also);
        site.spelling != nullptr) {
      take_match(&reading, site);
      set_control(&reading.types, OB_CONTROL_SITELIST);
      if ((site.spelling->parts->entry_flags & kEntryExempt) != 0) {
        set_control(&reading.types, OB_CONTROL_EXEMPT);
      }
      own.parts->entry_flags &= ~uint32_t{kEntryExempt};
    } else if (may_ask_server(*service, *own.parts) && configured) {
      // The server answers for the URL text, whatever its reading: it is
      // asked once.
      if (!asked) {
        asked = true;
        NetworkWait waiting;
        server_rc = ask_category_server(service, &server_types, url, server_hit);
      }
      if (server_rc == OBFOUND) {
        reading.rc = OBFOUND;
        reading.types.cat_lo = server_types.cat_lo;
        reading.types.cat_hi = server_types.cat_hi;
        if (want_hit) copy_truncated(reading.hit, server_hit);
      } else {
        reading.rc = server_rc;
      }
    } else if (const Match listed = find_reading(service->cntl_table, service->cntl_count,
                                                 &service->cntl_index, own, also);
               listed.spelling != nullptr) {
      take_match(&reading, listed);
    }
    if (reading.rc == OBFOUND) {
      result = OBFOUND;
    } else if (result != OBFOUND && reading.rc != OBNOTFOUND) {
      result = reading.rc;
    }
  }
  // A site-list exemption holds only when every reading earns it: a path may
  // name an exempt folder that some server leaves with "..%2F" or "..;".
  bool all_exempt = true;
  for (int r = 0; r < out->count; ++r) {
    all_exempt =
        all_exempt && OB_TestThisControl(&out->reading[r].types, OB_CONTROL_EXEMPT) == OBISSET;
  }
  if (!all_exempt) {
    for (int r = 0; r < out->count; ++r) {
      out->reading[r].types.control &= ~ob_control_bit(OB_CONTROL_EXEMPT);
    }
  }
  // A hit is logged where it is delivered, with the hit text its caller takes.
  if (result != OBFOUND) ob_returned(kUnit, kName, result);
  return result;
}

// categorize_readings, then, for an unlisted address host with the DNS
// switch on, again on the address's name, which replaces the URL text.
OB_RC categorize_with_names(OB_SERVICE* service, char* url, bool check_types, OB_TYPES* types,
                            bool want_hit, UrlReadings* out) {
  const OB_RC rc = categorize_readings(service, url, check_types, types, want_hit, out);
  // OBNOTFOUND comes only after the handles passed their checks.
  if (rc != OBNOTFOUND || service->dns_switch == 0 || (out->written.flags & OB_URL_IPADDR) == 0) {
    return rc;
  }
  log_detail_text("IP Address: ", out->written.host);
  char name[kResolvedNameSize];
  bool resolved;
  {
    NetworkWait waiting;
    resolved = reverse_lookup(service, out->written.host, name, sizeof name);
  }
  if (!resolved) {
    g_reverse_failures.fetch_add(1, std::memory_order_relaxed);
    log_detail_text("Address = ", out->written.host);
    return rc;
  }
  log_detail_text("Address = ", name);
  log_detail_text("Path=  ", out->written.segments[0]);
  const size_t n = copy_truncated(url, OB_HOST_SIZE, name);
  for (size_t i = 0; i < n; ++i) {
    if (url[i] >= 'a' && url[i] <= 'z') url[i] = static_cast<char>(url[i] - 'a' + 'A');
  }
  log_detail_text("New Domain Name = ", url);
  // The port is the one the URL named; the name alone names none.
  const int port = out->port;
  const OB_RC again = categorize_readings(service, url, check_types, types, want_hit, out);
  out->port = port;
  out->extras.port = port;
  return again;
}

// What one answer says of all the readings: the first reading found, else
// the first; its categories and hit text, and its record's lookup fields in
// `parts` (the URL as written).
OB_RC single_answer(const UrlReadings& readings, OB_TYPES* types, char* hit, int hit_length,
                    OB_URLPARTS* parts) {
  int chosen = 0;
  while (chosen + 1 < readings.count && readings.reading[chosen].rc != OBFOUND) ++chosen;
  if (readings.reading[chosen].rc != OBFOUND) chosen = 0;
  const UrlReading& reading = readings.reading[chosen];
  types->control = reading.types.control;
  types->cat_lo = reading.types.cat_lo;
  types->cat_hi = reading.types.cat_hi;
  if (parts != nullptr) {
    if (parts != &readings.written) std::memcpy(parts, &readings.written, sizeof *parts);
    if (reading.parts != &readings.written && reading.rc == OBFOUND) {
      parts->kind = reading.parts->kind;
      parts->cat_lo = reading.parts->cat_lo;
      parts->cat_hi = reading.parts->cat_hi;
      parts->entry_flags = reading.parts->entry_flags;
      parts->matched_depth = reading.parts->matched_depth;
      std::memcpy(parts->key, reading.parts->key, sizeof parts->key);
      std::memcpy(parts->host, reading.parts->host, sizeof parts->host);
    }
  }
  if (reading.rc != OBFOUND) return OBNOTFOUND;  // logged as it was found
  return deliver_hit(reading.hit, hit, hit_length, types);
}

}  // namespace

const LookupCounts& ob_lookup_counts() { return t_counts; }

// Searches `table` for the `n` keys at once: found[i] is the first entry
// whose key equals keys[i] (the entry a binary search gives), or null.
//
// With the table's key index, each key's search starts inside its bucket: the
// few entries that can hold it, two or three cache lines. The index slots of
// all the keys are fetched first, then the lines of all their buckets, so
// that the reads of the whole group are on their way at once; each bucket is
// then searched by halves in lines already arriving.
//
// Without an index (or inside a bucket that is not small: keys that crowd
// together), keys are MD4 digests, spread evenly, so where a key lies is
// guessed from its first eight bytes and the mean density: a first guess from
// the range's span, then each next one from the entry just read. On a million
// entries the guesses close in within three or four reads, where halving
// takes twenty; but each of those reads lands far from the last, on a page of
// its own. So the keys take turns, one read each, and the entry each will
// read next is fetched ahead: the reads of all the keys are on their way
// together instead of one after another. A lone key has nothing to overlap
// with, and there halving is cheaper: its first dozen reads are the same for
// every key and stay in the cache, and while one read is compared both places
// the next may go are fetched. Every read narrows [lo, hi) and keeps its
// meaning whatever the keys' spread, and after the guesses the search goes on
// by halves inside it.
void find_keys(const OB_LISTENTRY* table, size_t count, const uint8_t (*keys)[kListKeySize], int n,
               const OB_LISTENTRY** found, const KeyIndex* index) {
  const int guesses = n > 1 ? kGuesses : 0;
  const uint64_t first = key_head(table[0].key);
  const uint64_t last = key_head(table[count - 1].key);
  // Entries per unit of key head; 0 when the heads do not spread at all.
  const double density =
      last > first ? static_cast<double>(count - 1) / static_cast<double>(last - first) : 0.0;
  const bool indexed = index != nullptr && index->bases != nullptr;
  Probe probes[kSearchBatch];
  size_t buckets[kSearchBatch];
  for (int i = 0; i < n; ++i) {
    probes[i].key = SearchKey{key_head(keys[i]), key_tail(keys[i])};
    if (!indexed) continue;
    buckets[i] = key_bucket(*index, probes[i].key.head);
    prefetch_key_range(*index, buckets[i]);
  }
  for (int i = 0; i < n; ++i) {
    Probe& p = probes[i];
    p.lo = 0;
    p.hi = count;
    p.done = false;
    found[i] = nullptr;
    if (indexed) {
      const KeyRange range = key_range(*index, buckets[i]);
      p.lo = range.lo;
      p.hi = range.hi;
      // Where the key's place inside its bucket puts it.
      const double within = static_cast<double>(p.key.head << index->bits) * 0x1p-64;
      p.guess = static_cast<double>(p.lo) + within * static_cast<double>(p.hi - p.lo);
      if (p.hi - p.lo <= kFetchedWhole) {
        prefetch_lines(table + p.lo, table + p.hi);
        continue;
      }
    } else {
      if (p.key.head > last) p.lo = count;  // every entry is smaller
      p.guess = p.key.head > first ? density * static_cast<double>(p.key.head - first) : 0.0;
    }
    if (guesses > 0 && p.hi - p.lo > kSmallRange) __builtin_prefetch(&table[p.guessed_index()]);
  }
  for (int round = 0; round < guesses; ++round) {
    bool active = false;
    for (int i = 0; i < n; ++i) {
      Probe& p = probes[i];
      if (p.done || p.hi - p.lo <= kSmallRange) continue;
      active = true;
      const size_t at = p.guessed_index();
      const int c = compare_key(table[at], p.key);
      if (c == 0 && (at == p.lo || compare_key(table[at - 1], p.key) < 0)) {
        found[i] = &table[at];
        p.done = true;
        continue;
      }
      if (c < 0) {
        p.lo = at + 1;
      } else {
        p.hi = at;
      }
      // The next guess: this entry's head, moved by the key's distance from
      // it at the mean density; at least one entry toward the key.
      double step = density * (static_cast<double>(p.key.head) -
                               static_cast<double>(key_head(table[at].key)));
      if (step > -1.0 && step < 1.0) step = c < 0 ? 1.0 : -1.0;
      p.guess = static_cast<double>(at) + step;
      if (p.hi - p.lo > kSmallRange) __builtin_prefetch(&table[p.guessed_index()]);
    }
    if (!active) break;
  }
  for (int i = 0; i < n; ++i) {
    Probe& p = probes[i];
    if (p.done) continue;
    while (p.lo < p.hi) {
      const size_t mid = p.lo + (p.hi - p.lo) / 2;
      // Both places the next read may go, fetched while this one is compared.
      __builtin_prefetch(&table[p.lo + (mid - p.lo) / 2]);
      __builtin_prefetch(&table[mid + 1 + (p.hi - mid - 1) / 2]);
      if (compare_key(table[mid], p.key) < 0) {
        p.lo = mid + 1;
      } else {
        p.hi = mid;
      }
    }
    if (p.lo < count && compare_key(table[p.lo], p.key) == 0) found[i] = &table[p.lo];
  }
}

// A hit: the record takes the entry's categories, kind and exempt flag.
void take_entry(OB_URLPARTS* parts, const OB_LISTENTRY& entry) {
  parts->cat_lo = entry.cat_lo;
  parts->cat_hi = entry.cat_hi;
  parts->kind = entry.kind;
  parts->entry_flags =
      (parts->entry_flags & ~uint32_t{kEntryExempt}) | (entry.flags & kEntryExempt);
}

int remove_domain(char* host, OB_URLPARTS* parts) {
  if ((parts->flags & OB_URL_IPADDR) != 0) return 0;
  const char* dot = std::strchr(host, '.');
  if (dot == nullptr) return 0;
  std::memmove(host, dot + 1, std::strlen(dot + 1) + 1);
  return 1;
}

int try_url_forms(OB_SERVICE* /*service*/, OB_URLPARTS* parts, const OB_LISTENTRY* table,
                  int32_t count, char* hit_text) {
  return test_forms(parts, table, count, nullptr, hit_text, nullptr);
}

OB_RC ob_categorize_readings(OB_SERVICE* service, char* url, bool want_hit, UrlReadings* readings) {
  const OB_RC rc = categorize_with_names(service, url, false, nullptr, want_hit, readings);
  if (rc != OBFOUND) return rc;  // logged as it was found
  for (int r = 0; r < readings->count; ++r) {
    UrlReading& reading = readings->reading[r];
    if (reading.rc != OBFOUND) continue;
    ob_returned(kUnit, kName, OBFOUND);
    log_detail_text("  caturl:", reading.hit);
    log_types_detail(&reading.types);
    break;
  }
  return rc;
}

}  // namespace obrix

using namespace obrix;

// The categoriser checks the handles and logs its own entry and result lines,
// since after a reverse look-up it runs (and is logged) a second time.
OB_RC OB_CategorizeUrl(OB_SERVICE* service, char* url, OB_TYPES* types, char* hit, int hit_length,
                       OB_URLPARTS* parts) OB_NOEXCEPT {
  // The readings are large: one set a thread, reused.
  UrlReadings& readings = thread_scratch<UrlReadings>();
  const OB_RC rc = categorize_with_names(service, url, true, types, hit != nullptr, &readings);
  if (readings.count == 0) {  // a handle check failed
    if (parts != nullptr) std::memset(parts, 0, sizeof *parts);
    return rc;
  }
  if (rc != OBFOUND && rc != OBNOTFOUND) return rc;
  return single_answer(readings, types, hit, hit_length, parts);
}

void OB_EnableDNS(OB_SERVICE* service, int on) OB_NOEXCEPT {
  // Nothing is written through a handle that fails its check.
  if (ob_check_service_tag(service) != OBERROK) return;
  service->dns_switch = on != 0 ? 1 : 0;
}

uint64_t OB_ReverseLookupFailures(void) OB_NOEXCEPT {
  return g_reverse_failures.load(std::memory_order_relaxed);
}
