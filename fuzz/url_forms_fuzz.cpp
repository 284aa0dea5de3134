// Feeds arbitrary bytes to the URL parser and compares the path as written
// with its readings, the canonical one and the one that reads "%2F" as "/"
// and drops ";params": each stays inside its record, they share the host and
// the address flag, a reading holds no empty, "." or ".." segment (the
// second no ";" either), and each reading is its own (a URL made of its
// segments parses to the same segments).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "obprsurl.h"

using namespace obrix;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void check_record(const OB_URLPARTS& p) {
  require(std::memchr(p.host, '\0', sizeof p.host) != nullptr);
  require(p.segment_count >= 0 && p.segment_count <= OB_MAX_SEGMENTS);
  if (p.flags & OB_URL_PERSONAL) {
    require(p.personal_segment >= 0 && p.personal_segment < p.segment_count);
  }
  for (int i = 0; i < p.segment_count; ++i) {
    require(std::memchr(p.segments[i], '\0', OB_SEGMENT_SIZE) != nullptr);
  }
}

// The segments the lookups use: the canonical ones when they differ.
const OB_URLPARTS& looked_up(const OB_URLPARTS& parts, const UrlExtras& extras) {
  return extras.canonical_differs ? extras.canonical : parts;
}

bool holds_escaped_slash(const char* segment) {
  for (const char* p = std::strchr(segment, '%'); p != nullptr; p = std::strchr(p + 1, '%')) {
    if (p[1] == '2' && (p[2] == 'F' || p[2] == 'f')) return true;
  }
  return false;
}

// One reading against the written record, and read again from its own
// segments. `server` tells which reading it is.
void check_reading(const OB_URLPARTS& parts, const OB_URLPARTS& c, const char* last, bool server) {
  check_record(c);
  require(std::memchr(last, '\0', OB_SEGMENT_SIZE) != nullptr);
  require(std::strcmp(c.host, parts.host) == 0);
  require((c.flags & OB_URL_IPADDR) == (parts.flags & OB_URL_IPADDR));
  require(c.kind == 0 && c.entry_flags == 0 && c.cat_lo == 0 && c.cat_hi == 0);
  for (int i = 0; i < c.segment_count; ++i) {
    require(c.segments[i][0] != '\0');
    require(std::strcmp(c.segments[i], ".") != 0 && std::strcmp(c.segments[i], "..") != 0);
    if (server) require(std::strchr(c.segments[i], ';') == nullptr);
  }
  if (c.segment_count > 0 && c.segment_count < OB_MAX_SEGMENTS) {
    require(std::strcmp(last, c.segments[c.segment_count - 1]) == 0);
  }

  // The segments, written as a URL with an empty host, parse to themselves.
  // A segment cut at the record's limit may end inside an escape, which a
  // second reading could complete, and an escaped "/" that decoding made
  // (from "%%32F") is read as a separator the second time: such forms are
  // skipped, as are paths deeper than the record keeps.
  if (c.segment_count == OB_MAX_SEGMENTS) return;
  std::string again = "s:///";
  for (int i = 0; i < c.segment_count; ++i) {
    if (std::strlen(c.segments[i]) == OB_SEGMENT_SIZE - 1) return;
    if (server && holds_escaped_slash(c.segments[i])) return;
    // A "#" that decoding made is written escaped again, or it would end
    // the path.
    for (const char* p = c.segments[i]; *p != '\0'; ++p) {
      if (*p == '#') {
        again += "%23";
      } else {
        again += *p;
      }
    }
    again += '/';
  }
  if (again.size() > kWorkTextMax) return;
  OB_URLPARTS reparsed{};
  auto reparsed_extras = std::make_unique<UrlExtras>();
  parse_url(&reparsed, again.c_str(), reparsed_extras.get());
  const OB_URLPARTS& r = server && reparsed_extras->server_differs
                             ? reparsed_extras->server
                             : looked_up(reparsed, *reparsed_extras);
  require(r.segment_count == c.segment_count);
  for (int i = 0; i < c.segment_count; ++i) require(std::strcmp(r.segments[i], c.segments[i]) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto url = std::make_unique<char[]>(size + 1);
  std::memcpy(url.get(), data, size);
  url[size] = '\0';

  OB_URLPARTS parts{};
  auto extras = std::make_unique<UrlExtras>();
  require(parse_url(&parts, url.get(), extras.get()) == 1);
  check_record(parts);
  require(extras->port >= -1 && extras->port <= 65535);
  if (extras->canonical_differs) {
    check_reading(parts, extras->canonical, extras->canonical_last, false);
  }
  if (extras->server_differs) check_reading(parts, extras->server, extras->server_last, true);
  return 0;
}
