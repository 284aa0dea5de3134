// obprsurl: the URL parser, OB_ParseUrl, and the two string routines the
// parser is built on.
//
// Every request is parsed twice (once for the verdict, once for the answer's
// categories), and the text comes straight from the proxy's clients, so the
// parser is written for speed and for hostile input at once: it allocates
// nothing, works in fixed buffers on the stack, and every copy is bounded by
// the buffer it lands in. The text after the scheme is looked at through a
// view of at most kWorkTextMax characters, so even a multi-megabyte URL costs
// one scan for "://" and nothing more; hexadecimal escapes are read from a
// three-character copy, so a "%" at the very end reads nothing beyond it; and
// the dotted-address test writes its canonical form in place only because that
// form is never longer than the text it replaces (see IsIP).
#include "obprsurl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "oblog.h"
#include "text.h"

namespace {

constexpr const char* kUnit = "./obprsurl";

// Case folding and classes of the C locale, without a locale look-up.
constexpr char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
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

// Where the host ends in the text after the scheme: at the first space,
// "/", "?", carriage return or line feed, if any.
size_t host_end(std::string_view work) {
  for (size_t i = 0; i < work.size(); ++i) {
    switch (work[i]) {
      case ' ':
      case '/':
      case '?':
      case '\r':
      case '\n':
        return i;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

// Drops user information and port: up to the first ":", unless an "@"
// follows that ":" (then the ":" belongs to the user information, and the
// host ends at the first ":" after the "@", if any).
std::string_view without_port(std::string_view host) {
  size_t colon = host.find(':');
  if (colon == std::string_view::npos) return host;
  size_t at = host.find('@', colon + 1);
  if (at == std::string_view::npos) return host.substr(0, colon);
  size_t port = host.find(':', at + 1);
  return port == std::string_view::npos ? host : host.substr(0, port);
}

// Normalises the host in place and returns its new length: upper case, no
// backslashes, only what follows the last "@", %-escapes of printable
// characters decoded. Each step writes no more than it reads, so the output
// never overtakes the input.
size_t normalise_host(char* host, size_t len) {
  size_t out = 0;
  for (size_t i = 0; i < len; ++i) {
    const char c = host[i];
    if (c == '\\') continue;
    if (c == '@') {
      out = 0;
      continue;
    }
    if (c != '%') {
      host[out++] = to_upper(c);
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
    host[out++] = is_printable(value) ? to_upper(static_cast<char>(value)) : '%';
    i += 2;
  }
  host[out] = '\0';
  return out;
}

}  // namespace

const char* stristr(const char* text, const char* needle) {
  if (needle[0] == '\0') return text;
  const char first = to_lower(needle[0]);
  for (; *text != '\0'; ++text) {
    if (to_lower(*text) != first) continue;
    // A mismatch, the end of the text included, stops the comparison, so it
    // never reads past either terminator.
    size_t i = 1;
    while (needle[i] != '\0' && to_lower(text[i]) == to_lower(needle[i])) ++i;
    if (needle[i] == '\0') return text;
  }
  return nullptr;
}

char* obstrsep(char** cursor, const char* delims) {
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

int IsIP(char* text) {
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

int obprsurl(OB_URLPARTS* parts, const char* url) {
  if (url == nullptr) url = "";
  parts->flags = 0;

  char host[kWorkTextMax + 1];
  char path[kPathTextMax + 1];
  std::string_view host_text;
  std::string_view path_text;
  bool has_path = false;
  bool news = false;

  if (const char* scheme_end = stristr(url, "://"); scheme_end != nullptr) {
    host_text = bounded(scheme_end + 3, kWorkTextMax);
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
    host_text = bounded(url, kWorkTextMax);
  }

  if (!news) {
    const size_t end = host_end(host_text);
    if (end != std::string_view::npos) {
      if (host_text[end] == ' ' || host_text[end] == '/') {
        has_path = true;
        path_text = host_text.substr(end + 1);
      }
      host_text = host_text.substr(0, end);
    }
    host_text = without_port(host_text);
  }

  size_t host_len = copy_truncated(host, host_text);
  OBILogStr("WorkAREA = ", host);
  host_len = normalise_host(host, host_len);
  while (host_len > 1 && host[host_len - 1] == '.') host[--host_len] = '\0';
  if (IsIP(host)) {
    parts->flags |= OB_URL_IPADDR;
    host_len = std::strlen(host);
  }
  copy_truncated(parts->host, {host, host_len});

  parts->segment_count = 0;
  if (!has_path) return 1;

  // Upper-cased copy of the path, cut at the query.
  const size_t path_len = copy_truncated(path, path_text);
  for (size_t i = 0; i < path_len; ++i) {
    if (news && path[i] == '.') path[i] = '/';
    if (path[i] == '?') {
      path[i] = '\0';
      parts->flags |= OB_URL_QUERY;
      break;
    }
    path[i] = to_upper(path[i]);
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
    const char* token = obstrsep(&rest, "/");
    // A token that a "/" ended lies just before the new cursor.
    const size_t token_len =
        rest != nullptr ? static_cast<size_t>(rest - token - 1) : std::strlen(token);
    copy_truncated(parts->segments[parts->segment_count], {token, token_len});
    if (++parts->segment_count == OB_MAX_SEGMENTS) break;
  }
  return 1;
}

OB_RC OB_ParseUrl(const char* url, char* host) noexcept {
  OBELog(kUnit, "OB_ParseUrl");
  OBILogStr("  Url=", url);
  OB_URLPARTS parts{};
  obprsurl(&parts, url);
  if (host != nullptr) copy_truncated(host, OB_HOST_SIZE, parts.host);

  OB_RC rc = OB_CONTROL_SITE;
  const char* name = "OB_CONTROL_SITE";
  if (parts.segment_count > 0) {
    if (std::strchr(parts.segments[parts.segment_count - 1], '.') != nullptr) {
      rc = OB_CONTROL_URL;
      name = "OB_CONTROL_URL";
    } else {
      rc = OB_CONTROL_PATH;
      name = "OB_CONTROL_PATH";
    }
  }
  // The result is a control number, not a return code, so its own name is
  // logged rather than the return code's that shares its value.
  OBELogStr(kUnit, "OB_ParseUrl returned:", name);
  return rc;
}
