// parse_url: the URL parser, OB_ParseUrl, and the two string routines the
// parser is built on.
//
// Every request is parsed once, and the text comes straight from the proxy's
// clients, so the parser is written for speed and for hostile input at once:
// it allocates nothing, works in fixed buffers (on the stack, or one a thread
// for the rare large ones), and every copy is bounded by the buffer it lands
// in. No text is read past kUrlTextMax characters, so a multi-megabyte URL
// costs at most that much scanning; the written form looks at its first
// kWorkTextMax characters only, the readings at the whole path. Hexadecimal
// escapes are read from a three-character copy, so a "%" at the very end
// reads nothing beyond it; and the dotted-address test writes its canonical
// form in place only because that form is never longer than the text it
// replaces (see canonicalize_dotted_ipv4).
#include "obprsurl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "idn.h"
#include "oblog.h"
#include "text.h"
#include "thread_scratch.h"

namespace obrix {

namespace {

constexpr const char* kUnit = "./obprsurl";

// Classes of the C locale, without a locale look-up (case: text.h).
constexpr bool is_printable(long v) { return v >= 0x20 && v <= 0x7e; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of an alphanumeric character as a digit (0-35), else 36.
constexpr unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 10);
  return 36;
}

// At most `max` characters of `text`, without looking further than that.
std::string_view bounded(const char* text, size_t max) { return {text, strnlen(text, max)}; }

// The number at the start of one part of a dotted address, read as strtol
// with base 0 reads it ("0x" hexadecimal, a leading "0" octal, else decimal;
// whatever follows the digits is ignored), or -1 when the part is no address
// part: it starts with no digit, or its value is above 255. Reading stops as
// soon as the value passes 255, so no part is too long to read.
int address_part_value(std::string_view part) {
  if (part.empty() || !is_digit(part[0])) return -1;
  unsigned base = 10;
  size_t i = 0;
  if (part[0] == '0') {
    // "0x" counts as a prefix only when a hexadecimal digit follows it;
    // otherwise the "0" alone is the number, as strtol has it.
    if (part.size() > 2 && (part[1] == 'x' || part[1] == 'X') && digit_value(part[2]) < 16) {
      base = 16;
      i = 2;
    } else {
      base = 8;
      i = 1;
    }
  }
  unsigned value = 0;
  for (; i < part.size(); ++i) {
    unsigned d = digit_value(part[i]);
    if (d >= base) break;
    value = value * base + d;
    if (value > 255) return -1;
  }
  return static_cast<int>(value);
}

// ---- Scheme and authority ------------------------------------------------------

// Browsers strip the control characters and blanks at both ends of a URL,
// then drop every TAB, carriage return and line feed from it before reading
// it, so " http://host" is "http://host", and a host written with a TAB
// inside is the host without it.
constexpr bool is_control_or_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool has_tab_or_newline(const char* text) { return std::strpbrk(text, "\t\r\n") != nullptr; }

// Copies at most `size` - 1 characters of `text` without TAB, CR and LF and
// without trailing controls and blanks into `out`, reading no more than
// kCleanTextMax characters of `text`.
constexpr size_t kCleanTextMax = kUrlTextMax;
void copy_without_tabs(const char* text, char* out, size_t size) {
  size_t n = 0;
  for (size_t i = 0; text[i] != '\0' && i < kCleanTextMax && n + 1 < size; ++i) {
    if (text[i] != '\t' && text[i] != '\r' && text[i] != '\n') out[n++] = text[i];
  }
  while (n > 0 && is_control_or_blank(out[n - 1])) --n;
  out[n] = '\0';
}

// Whether the text ends in a control character or blank within the part the
// parser reads (kCleanTextMax characters: the work text and the path end
// long before that).
bool ends_in_control_or_blank(const char* text) {
  const size_t n = strnlen(text, kCleanTextMax + 1);
  return n > 0 && n <= kCleanTextMax && is_control_or_blank(text[n - 1]);
}

// The schemes whose URLs browsers read with "\" as "/" and any number of
// slashes before the host.
bool special_scheme(std::string_view scheme) {
  for (const char* s : {"http", "https", "ftp", "ws", "wss"}) {
    if (equals_nocase(scheme, s)) return true;
  }
  return false;
}

// Where the authority starts when the text opens with one of those schemes,
// a ":" and any mix of "/" and "\", none included ("http:\\host",
// "http:/host", "http:///host", "http:host"), else npos.
size_t special_authority_start(std::string_view text) {
  const size_t colon = text.substr(0, 8).find(':');
  if (colon == std::string_view::npos || !special_scheme(text.substr(0, colon))) {
    return std::string_view::npos;
  }
  size_t i = colon + 1;
  while (i < text.size() && (text[i] == '/' || text[i] == '\\')) ++i;
  return i;
}

// The schemes looked for at the start of a URL are no longer than this.
constexpr size_t kSchemeMax = 32;

// The length of a scheme and its "://" at the start of `text` (a letter,
// then letters, digits, "+", "-" or "."), or 0. Only the start counts: a
// "://" further on, as in a query's "?u=http://other/", starts nothing.
size_t scheme_prefix(std::string_view text) {
  if (text.starts_with("://")) return 3;  // a scheme left out
  if (text.empty() || digit_value(text[0]) < 10 || digit_value(text[0]) > 35) return 0;
  size_t i = 1;
  while (i < text.size() &&
         (digit_value(text[i]) < 36 || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  return text.substr(i, 3) == "://" ? i + 3 : 0;
}

// Where the host ends in the text after the scheme: at the first space, "/",
// "\", "?" or "#", if any. A space, "/" or "\" starts the path.
size_t host_end(std::string_view work) {
  for (size_t i = 0; i < work.size(); ++i) {
    switch (work[i]) {
      case ' ':
      case '/':
      case '\\':
      case '?':
      case '#':
        return i;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

// Where an IPv6 literal at the front of an authority ends (past its "]"),
// npos when the authority opens with none. A proxy that escapes brackets
// sends "[::1]" as "%5B::1%5D"; the host's escapes are decoded later.
size_t literal_end(std::string_view authority) {
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    return close == std::string_view::npos ? authority.size() : close + 1;
  }
  if (!equals_nocase(authority.substr(0, 3), "%5B")) return std::string_view::npos;
  for (size_t i = 3; i + 3 <= authority.size(); ++i) {
    if (equals_nocase(authority.substr(i, 3), "%5D")) return i + 3;
  }
  return authority.size();
}

// The host and port of an authority: user information (up to the last "@")
// goes, an IPv6 literal runs to its "]", and the port follows the host's ":".
struct Authority {
  std::string_view host;
  int port = -1;
};

Authority split_authority(std::string_view authority) {
  Authority a;
  // memrchr and memchr: the authority is scanned for every URL.
  if (const void* at = memrchr(authority.data(), '@', authority.size()); at != nullptr) {
    authority.remove_prefix(static_cast<size_t>(static_cast<const char*>(at) - authority.data()) +
                            1);
  }
  size_t colon = std::string_view::npos;
  if (const size_t end = literal_end(authority); end != std::string_view::npos) {
    a.host = authority.substr(0, end);
    if (end < authority.size() && authority[end] == ':') colon = end;
  } else {
    const void* found = std::memchr(authority.data(), ':', authority.size());
    if (found != nullptr)
      colon = static_cast<size_t>(static_cast<const char*>(found) - authority.data());
    a.host = authority.substr(0, colon);
  }
  if (colon != std::string_view::npos) {
    int port = 0;
    size_t i = colon + 1;
    for (; i < authority.size() && is_digit(authority[i]) && port <= 65535; ++i) {
      port = port * 10 + (authority[i] - '0');
    }
    if (i > colon + 1 && i == authority.size() && port <= 65535) a.port = port;
  }
  return a;
}

// ---- Host ------------------------------------------------------------------------

// Normalises the host in place and returns its new length: upper case and
// %-escapes decoded, those of printable characters and of bytes above 0x7f
// (the UTF-8 of a Unicode name); the escape of a control character becomes
// a "%". Each step writes no more than it reads, so the output never
// overtakes the input. `wide` tells whether a byte above 0x7f was written:
// only such a host can be a Unicode name.
size_t normalise_host(char* host, size_t len, bool* wide) {
  size_t out = 0;
  unsigned char any = 0;
  for (size_t i = 0; i < len; ++i) {
    const char c = host[i];
    if (c != '%') {
      any |= static_cast<unsigned char>(c);
      host[out++] = ascii_upper(c);
      continue;
    }
    if (len - i - 1 < 2) {  // too short to be an escape: the "%" ends the host
      host[out++] = '%';
      break;
    }
    // strtol is given its own terminated copy of the two characters, so it
    // can never read past them whatever they are.
    const char hex[3] = {host[i + 1], host[i + 2], '\0'};
    const long value = std::strtol(hex, nullptr, 16);
    host[out++] = is_printable(value) || value > 0x7f ? ascii_upper(static_cast<char>(value)) : '%';
    any |= static_cast<unsigned char>(host[out - 1]);
    i += 2;
  }
  host[out] = '\0';
  *wide = (any & 0x80) != 0;
  return out;
}

// A host longer than the record holds keeps its rightmost labels: lookups
// try a host without its leftmost labels, so those are the ones to lose.
size_t keep_rightmost(char* host, size_t len) {
  constexpr size_t kMax = OB_HOST_SIZE - 1;
  if (len <= kMax) return len;
  size_t cut = len - kMax;
  if (host[cut - 1] != '.') {
    const char* dot = static_cast<const char*>(std::memchr(host + cut, '.', len - cut));
    if (dot != nullptr) cut = static_cast<size_t>(dot - host) + 1;
  }
  std::memmove(host, host + cut, len - cut + 1);
  return len - cut;
}

// An IPv4 address in a host's short numeric forms, read as browsers read them
// (the WHATWG URL standard): one to three parts, each decimal, octal with a
// leading "0" or hexadecimal with "0x", the last one filling the bytes left
// ("10.1.515" and "167838211" are 10.1.2.3). Four dotted parts are canonicalize_dotted_ipv4's.
// True with the address written dotted into `out` (16 bytes).
bool short_ipv4(std::string_view host, char* out) {
  uint64_t parts[3];
  int n = 0;
  for (;;) {
    const size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || n == 3) return false;
    unsigned base = 10;
    size_t i = 0;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      base = 16;
      i = 2;
    } else if (part.size() >= 2 && part[0] == '0') {
      base = 8;
      i = 1;
    }
    uint64_t value = 0;
    for (; i < part.size(); ++i) {
      const unsigned d = digit_value(part[i]);
      if (d >= base) return false;
      value = value * base + d;
      if (value > 0xffffffffu) return false;
    }
    parts[n++] = value;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  uint32_t address = 0;
  for (int i = 0; i + 1 < n; ++i) {
    if (parts[i] > 255) return false;
    address |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
  }
  if (parts[n - 1] >= (uint64_t{1} << (8 * (5 - n)))) return false;
  address |= static_cast<uint32_t>(parts[n - 1]);
  std::snprintf(out, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                address & 255);
  return true;
}

// An IPv6 literal "[...]" in one form (RFC 5952: no leading zeros, the
// longest run of two or more zero groups shortened to "::", upper case like
// every host), or an IPv4-mapped one as its dotted quad. A zone ("%eth0",
// "%25eth0") names an interface of the client's, not another address, so it
// is dropped. True with the form written to `out` (room for 48 bytes); `v4`
// tells which kind it was.
bool canonical_ipv6(std::string_view host, char* out, bool* v4) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  const std::string_view inside = host.substr(1, host.size() - 2);
  const std::string_view address = inside.substr(0, inside.find('%'));
  if (address.size() > 45) return false;
  char text[48];
  copy_truncated(text, address);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, text, bytes) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    *v4 = true;
    std::snprintf(out, 16, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return true;
  }
  *v4 = false;
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j > i ? j : i + 1;
  }
  size_t n = 0;
  out[n++] = '[';
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out[n++] = ':';
      if (i == 0) out[n++] = ':';
      i += best_len - 1;
      continue;
    }
    n += static_cast<size_t>(std::snprintf(out + n, 6, "%X", groups[i]));
    if (i < 7) out[n++] = ':';
  }
  out[n++] = ']';
  out[n] = '\0';
  return true;
}

// ---- Path --------------------------------------------------------------------------

// Escapes the canonical path decodes: those of unreserved characters and of
// the characters proxies escape before they hand a URL on (blank, quotes,
// brackets, "~" and every byte above 0x7f). "/", "\", "?", "%" and the other
// delimiters keep their escapes, since decoding them would change what the
// path says; control characters keep theirs too.
bool decoded_in_path(unsigned v) {
  if (v >= 0x80) return true;
  if (digit_value(static_cast<char>(v)) < 36) return true;
  return v != 0 && std::string_view("-._~ \"#<>[]^`{|}'").find(static_cast<char>(v)) !=
                       std::string_view::npos;
}

// Where a path's resource ends for a server: at its query or its fragment.
std::string_view resource_of(std::string_view path) {
  // A plain loop: find_first_of searches its set once for every character.
  size_t end = 0;
  while (end < path.size() && path[end] != '?' && path[end] != '#') ++end;
  return path.substr(0, end);
}

// Whether the resource of a path may read otherwise than its segments as
// written: it holds an escape or a "\", an empty segment or a "." or ".."
// segment, or it is longer than the written form keeps.
bool may_differ(std::string_view resource, size_t written_length) {
  if (resource.size() > written_length) return true;
  for (const char c : resource) {
    if (c == '%' || c == '\\') return true;
  }
  int segments = 0;
  for (size_t start = 0; start < resource.size(); ++segments) {
    size_t end = resource.find('/', start);
    const bool last = end == std::string_view::npos;
    if (last) end = resource.size();
    const std::string_view segment = resource.substr(start, end - start);
    if ((segment.empty() && !last) || segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return segments > OB_MAX_SEGMENTS;
}

// Whether an escaped "/" ("%2F", any case) starts at `i` of `text`.
bool escaped_slash_at(std::string_view text, size_t i) {
  return i + 2 < text.size() && text[i] == '%' && text[i + 1] == '2' &&
         (text[i + 2] == 'F' || text[i + 2] == 'f');
}

// Whether some server may read the resource otherwise than the canonical
// reading does: it holds a ";" or an escaped "/".
bool server_may_differ(std::string_view resource) {
  if (resource.find(';') != std::string_view::npos) return true;
  for (size_t i = resource.find('%'); i != std::string_view::npos; i = resource.find('%', i + 1)) {
    if (escaped_slash_at(resource, i)) return true;
  }
  return false;
}

// Decodes in place the escapes decoded_in_path allows and returns the new
// length. Decoding is repeated until no such escape is left ("%%37%30"
// becomes "%70", then "P"), so that the canonical form of a canonical form is
// itself; "%25" is never decoded, so "%2570" stays as it is.
size_t decode_escapes(char* text, size_t len) {
  for (;;) {
    size_t out = 0;
    for (size_t i = 0; i < len; ++i) {
      char c = text[i];
      if (c == '%' && len - i > 2 && digit_value(text[i + 1]) < 16 &&
          digit_value(text[i + 2]) < 16) {
        const unsigned v = digit_value(text[i + 1]) * 16 + digit_value(text[i + 2]);
        if (decoded_in_path(v)) {
          c = static_cast<char>(v);
          i += 2;
        }
      }
      text[out++] = c;
    }
    if (out == len) return len;
    len = out;
  }
}

// How a path is read: as browsers and most servers do, or as servers that
// also take "%2F" for "/" and drop ";params" from each segment.
enum class Reading { kCanonical, kServer };

// Where the segment starting at `start` ends, and the length of the
// separator there (0 at the end of the path).
struct SegmentEnd {
  size_t end;
  size_t separator;
};

SegmentEnd segment_end(std::string_view path, size_t start, Reading reading) {
  for (size_t i = start; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '/' || c == '\\') return {i, 1};
    if (reading == Reading::kServer && escaped_slash_at(path, i)) return {i, 3};
  }
  return {path.size(), 0};
}

// A segment's raw text as a place in the path.
struct RawSegment {
  uint16_t start;
  uint16_t length;
};
// Segments a path of kUrlTextMax characters can hold, with room to spare.
constexpr size_t kMaxRawSegments = kUrlTextMax / 2 + 2;

// One raw segment decoded and upper-cased into `out` (OB_SEGMENT_SIZE bytes).
void decode_segment(std::string_view raw, char* out) {
  char segment[kWorkTextMax + 1];
  const size_t length = decode_escapes(segment, copy_truncated(segment, raw));
  const size_t n = copy_truncated(out, OB_SEGMENT_SIZE, {segment, length});
  upper_in_place(out, n);
}

// The segments of the resource `path` as `reading` reads it, into `out`:
// escapes decoded as decode_escapes does, upper case, "/" and "\" both
// separating, empty and "." segments dropped, ".." dropping the segment
// before it. Only the first OB_MAX_SEGMENTS of the result are stored, but
// the whole path is resolved: the personal-page flag is set when any
// segment of the result opens with "~", and `last` (OB_SEGMENT_SIZE bytes,
// or null) receives the result's last segment, whatever its depth.
void reading_segments(std::string_view path, Reading reading, OB_URLPARTS* out, char* last) {
  // Where each segment of the result lies in the path, for those past the
  // stored ones: one array a thread, as it is large.
  RawSegment* const live = thread_scratch<std::array<RawSegment, kMaxRawSegments>>().data();
  path = path.substr(0, kUrlTextMax);
  size_t depth = 0;
  for (size_t start = 0; start <= path.size();) {
    const SegmentEnd end = segment_end(path, start, reading);
    std::string_view raw = path.substr(start, end.end - start);
    const size_t raw_start = start;
    start = end.end + (end.separator > 0 ? end.separator : 1);
    if (reading == Reading::kServer) raw = raw.substr(0, raw.find(';'));
    char segment[kWorkTextMax + 1];
    size_t length = copy_truncated(segment, raw);
    length = decode_escapes(segment, length);
    const std::string_view text(segment, length);
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      if (depth > 0) --depth;
      continue;
    }
    if (depth < OB_MAX_SEGMENTS) {
      char* stored = out->segments[depth];
      const size_t n = copy_truncated(stored, OB_SEGMENT_SIZE, text);
      upper_in_place(stored, n);
    }
    if (depth < kMaxRawSegments) {
      live[depth] = {static_cast<uint16_t>(raw_start), static_cast<uint16_t>(raw.size())};
    }
    ++depth;
  }
  const size_t stored = std::min<size_t>(depth, OB_MAX_SEGMENTS);
  out->segment_count = static_cast<int16_t>(stored);
  for (size_t s = 0; s < stored; ++s) {
    if (out->segments[s][0] == '~') {
      out->personal_segment = static_cast<int16_t>(s);
      out->flags |= OB_URL_PERSONAL;
    }
  }
  char beyond[OB_SEGMENT_SIZE];
  for (size_t s = stored; s < depth && s < kMaxRawSegments; ++s) {
    decode_segment(path.substr(live[s].start, live[s].length), beyond);
    if (beyond[0] == '~') out->flags |= OB_URL_PERSONAL;
    if (last != nullptr && s + 1 == depth) copy_truncated(last, OB_SEGMENT_SIZE, beyond);
  }
  if (last != nullptr && depth <= stored) {
    copy_truncated(last, OB_SEGMENT_SIZE, stored > 0 ? out->segments[stored - 1] : "");
  }
}

bool same_segments(const OB_URLPARTS& a, const OB_URLPARTS& b) {
  if (a.segment_count != b.segment_count) return false;
  for (int s = 0; s < a.segment_count; ++s) {
    if (std::strcmp(a.segments[s], b.segments[s]) != 0) return false;
  }
  return true;
}

// Fills `out` with `parts`' host and address flag, the query flag `query`
// and the segments of `resource` as `reading` reads it; the lookup fields are
// zeroed.
void fill_reading(const OB_URLPARTS& parts, std::string_view resource, bool query, Reading reading,
                  OB_URLPARTS* out, char* last) {
  std::memset(out, 0, offsetof(OB_URLPARTS, host));
  out->flags = static_cast<uint8_t>((parts.flags & OB_URL_IPADDR) | (query ? OB_URL_QUERY : 0));
  reading_segments(resource, reading, out, last);
  std::memcpy(out->host, parts.host, sizeof out->host);
}

// Fills the readings of `extras` from the parsed record and the whole path.
void fill_readings(const OB_URLPARTS& parts, std::string_view path, size_t written_length,
                   UrlExtras* extras) {
  const std::string_view resource = resource_of(path);
  const bool query = resource.size() < path.size() && path[resource.size()] == '?';
  const bool fragment = resource.size() < path.size() && path[resource.size()] == '#';
  const bool written_query = (parts.flags & OB_URL_QUERY) != 0;
  // The written form cuts the path at "?" alone, so a "#" before it is in its
  // segments.
  if (fragment || query != written_query || may_differ(resource, written_length)) {
    fill_reading(parts, resource, query, Reading::kCanonical, &extras->canonical,
                 extras->canonical_last);
    const char* written_last =
        parts.segment_count > 0 ? parts.segments[parts.segment_count - 1] : "";
    extras->canonical_differs = !same_segments(parts, extras->canonical) ||
                                extras->canonical.flags != parts.flags ||
                                std::strcmp(extras->canonical_last, written_last) != 0;
  }
  if (server_may_differ(resource)) {
    fill_reading(parts, resource, query, Reading::kServer, &extras->server, extras->server_last);
    const OB_URLPARTS& base = extras->canonical_differs ? extras->canonical : parts;
    const char* base_last = extras->canonical_differs ? extras->canonical_last
                            : parts.segment_count > 0 ? parts.segments[parts.segment_count - 1]
                                                      : "";
    extras->server_differs = !same_segments(base, extras->server) ||
                             extras->server.flags != base.flags ||
                             std::strcmp(extras->server_last, base_last) != 0;
  }
}

}  // namespace

const char* find_ignoring_case(const char* text, const char* needle) {
  if (needle[0] == '\0') return text;
  const char first = ascii_lower(needle[0]);
  for (; *text != '\0'; ++text) {
    if (ascii_lower(*text) != first) continue;
    // A mismatch, the end of the text included, stops the comparison, so it
    // never reads past either terminator.
    size_t i = 1;
    while (needle[i] != '\0' && ascii_lower(text[i]) == ascii_lower(needle[i])) ++i;
    if (needle[i] == '\0') return text;
  }
  return nullptr;
}

char* next_token(char** cursor, const char* delims) {
  char* token = *cursor;
  if (token == nullptr) return nullptr;
  // One delimiter (the parser's "/") is the common case, and a plain
  // character search is much quicker than a set search for it.
  char* end = delims[0] != '\0' && delims[1] == '\0' ? strchrnul(token, delims[0])
                                                     : token + std::strcspn(token, delims);
  if (*end == '\0') {
    *cursor = nullptr;
  } else {
    *end = '\0';
    *cursor = end + 1;
  }
  return token;
}

int canonicalize_dotted_ipv4(char* text) {
  if (text == nullptr) return 0;
  int value[4];
  int parts = 0;
  const char* p = text;
  for (;;) {
    while (*p == '.') ++p;  // empty parts: leading, trailing or doubled dots
    if (*p == '\0') break;
    if (parts == 4 || !is_digit(*p)) return 0;  // a fifth part, or no number
    const char* end = p;
    while (*end != '\0' && *end != '.') ++end;
    value[parts] = address_part_value({p, static_cast<size_t>(end - p)});
    if (value[parts] < 0) return 0;
    ++parts;
    p = end;
  }
  if (parts != 4) return 0;
  // Four parts need three dots, and no part's value is written with more
  // characters than the part itself used, so the canonical form always fits
  // in place; the length check only keeps that promise visible.
  char canonical[16];
  const int n = std::snprintf(canonical, sizeof canonical, "%d.%d.%d.%d", value[0], value[1],
                              value[2], value[3]);
  if (n < 0 || n > p - text) return 0;
  std::memcpy(text, canonical, static_cast<size_t>(n) + 1);
  return 1;
}

int parse_url(OB_URLPARTS* parts, const char* url, UrlExtras* extras) {
  if (url == nullptr) url = "";
  parts->flags = 0;
  if (extras != nullptr) {
    extras->port = -1;
    extras->host_converted = false;
    extras->segments_cut = false;
    extras->canonical_differs = false;
    extras->server_differs = false;
  }
  while (is_control_or_blank(*url) && *url != '\0') ++url;
  // Room for the text without its TABs, line ends and trailing controls and
  // blanks, when it has any: one buffer a thread, as it is large and rarely
  // used.
  if (has_tab_or_newline(url) || ends_in_control_or_blank(url)) {
    auto& clean = thread_scratch<std::array<char, kCleanTextMax + 1>>();
    copy_without_tabs(url, clean.data(), clean.size());
    url = clean.data();
  }

  char host[kWorkTextMax + 1];
  char path[kPathTextMax + 1];
  // The text from the authority on, as far as it is read at all; the written
  // form looks at its first kWorkTextMax characters only.
  std::string_view text;
  std::string_view host_text;
  std::string_view path_text;   // the path as the written form sees it
  std::string_view whole_path;  // the path as the readings see it
  bool has_path = false;
  bool news = false;

  const std::string_view head = bounded(url, 16);
  if (const size_t start = special_authority_start(head); start != std::string_view::npos) {
    text = bounded(url + start, kUrlTextMax);
  } else if (const size_t scheme = scheme_prefix(bounded(url, kSchemeMax)); scheme != 0) {
    text = bounded(url + scheme, kUrlTextMax);
  } else if (equals_nocase(bounded(url, 5), "news:")) {
    // news:group.sub.name: the first name is the host, the rest the path.
    news = true;
    const std::string_view work = bounded(url + 5, kWorkTextMax);
    const size_t dot = work.find('.');
    host_text = work.substr(0, dot);
    if (dot != std::string_view::npos) {
      has_path = true;
      path_text = work.substr(dot + 1);
    }
  } else {
    text = bounded(url, kUrlTextMax);
  }

  int port = -1;
  if (!news) {
    // The authority is read whole, however long its user information; the
    // written path is what is left of the window after it.
    const size_t end = host_end(text);
    host_text = text.substr(0, end);
    if (end != std::string_view::npos) {
      const char c = text[end];
      if (c == ' ' || c == '/' || c == '\\') {
        has_path = true;
        whole_path = text.substr(end + 1);
        const size_t window = static_cast<size_t>(kWorkTextMax);
        path_text = end + 1 < window ? text.substr(end + 1, window - end - 1) : std::string_view();
      }
    }
    const Authority authority = split_authority(host_text);
    host_text = authority.host;
    port = authority.port;
  }

  size_t host_len = copy_truncated(host, host_text);
  log_detail_text("WorkAREA = ", host);
  bool wide = false;
  host_len = normalise_host(host, host_len, &wide);
  if (wide && host_to_ascii(host, sizeof host)) {
    host_len = std::strlen(host);
    upper_in_place(host, host_len);
    if (extras != nullptr) extras->host_converted = true;
  }
  // After the conversion, which turns a trailing "。" into a ".".
  while (host_len > 1 && host[host_len - 1] == '.') host[--host_len] = '\0';
  char address[48];
  bool v4 = false;
  if (host[0] == '[' && canonical_ipv6({host, host_len}, address, &v4)) {
    parts->flags |= OB_URL_IPADDR;
    host_len = copy_truncated(host, address);
  } else if (canonicalize_dotted_ipv4(host)) {
    parts->flags |= OB_URL_IPADDR;
    host_len = std::strlen(host);
  } else if (short_ipv4({host, host_len}, address)) {
    parts->flags |= OB_URL_IPADDR;
    host_len = copy_truncated(host, address);
  }
  host_len = keep_rightmost(host, host_len);
  copy_truncated(parts->host, {host, host_len});
  if (extras != nullptr) extras->port = port;

  parts->segment_count = 0;
  if (!has_path) return 1;

  // Upper-cased copy of the path, cut at the query.
  const size_t path_len = copy_truncated(path, path_text);
  size_t written_len = path_len;
  for (size_t i = 0; i < path_len; ++i) {
    if (news && path[i] == '.') path[i] = '/';
    if (path[i] == '?') {
      path[i] = '\0';
      written_len = i;
      parts->flags |= OB_URL_QUERY;
      break;
    }
    path[i] = ascii_upper(path[i]);
  }

  char* rest = path;
  while (rest != nullptr && *rest != '\0') {
    if (std::strncmp(rest, "%7E", 3) == 0) {  // an escaped "~" opens a personal page too
      rest += 2;
      *rest = '~';
    }
    if (*rest == '~') {
      parts->personal_segment = parts->segment_count;
      parts->flags |= OB_URL_PERSONAL;
    }
    const char* token = next_token(&rest, "/");
    // A token that a "/" ended lies just before the new cursor.
    const size_t token_len =
        rest != nullptr ? static_cast<size_t>(rest - token - 1) : std::strlen(token);
    copy_truncated(parts->segments[parts->segment_count], {token, token_len});
    if (++parts->segment_count == OB_MAX_SEGMENTS) {
      if (extras != nullptr && rest != nullptr && *rest != '\0') extras->segments_cut = true;
      break;
    }
  }
  if (extras != nullptr && !news) fill_readings(*parts, whole_path, written_len, extras);
  return 1;
}

int ob_resolved_prefix(const OB_URLPARTS& written, int depth, const OB_URLPARTS& canonical) {
  // The written segments joined again, as the path they were cut from.
  char text[OB_MAX_SEGMENTS * OB_SEGMENT_SIZE];
  size_t n = 0;
  for (int s = 0; s < depth && s < written.segment_count; ++s) {
    if (s > 0) text[n++] = '/';
    n += copy_truncated(text + n, sizeof text - n, written.segments[s]);
  }
  OB_URLPARTS resolved;
  resolved.flags = 0;
  // A fragment the written form keeps is no part of the resource.
  reading_segments(resource_of({text, n}), Reading::kCanonical, &resolved, nullptr);
  if (resolved.segment_count > canonical.segment_count) return -1;
  for (int s = 0; s < resolved.segment_count; ++s) {
    if (std::strcmp(resolved.segments[s], canonical.segments[s]) != 0) return -1;
  }
  return resolved.segment_count;
}

size_t ob_scheme_prefix(std::string_view text) { return scheme_prefix(text.substr(0, kSchemeMax)); }

int ob_url_form(const OB_URLPARTS& parts) {
  if (parts.segment_count <= 0) return OB_CONTROL_SITE;
  return std::strchr(parts.segments[parts.segment_count - 1], '.') != nullptr ? OB_CONTROL_URL
                                                                              : OB_CONTROL_PATH;
}

}  // namespace obrix

using namespace obrix;

OB_RC OB_ParseUrl(const char* url, char* host) noexcept {
  log_unit_line(kUnit, "OB_ParseUrl");
  log_detail_text("  Url=", url);
  OB_URLPARTS parts{};
  parse_url(&parts, url);
  if (host != nullptr) copy_truncated(host, OB_HOST_SIZE, parts.host);

  const OB_RC rc = ob_url_form(parts);
  const char* name = rc == OB_CONTROL_SITE  ? "OB_CONTROL_SITE"
                     : rc == OB_CONTROL_URL ? "OB_CONTROL_URL"
                                            : "OB_CONTROL_PATH";
  // The result is a control number, not a return code, so its own name is
  // logged rather than the return code's that shares its value.
  log_unit_text(kUnit, "OB_ParseUrl returned:", name);
  return rc;
}
