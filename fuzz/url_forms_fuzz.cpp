// Feeds arbitrary bytes to the URL parser and compares the path as written
// with its canonical form: both stay inside the record, they share the host
// and the address and query flags, the canonical form holds no empty, "." or
// ".." segment, and it is its own canonical form (a URL made of its segments
// parses to the same segments, written or canonical).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "obprsurl.h"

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
const OB_URLPARTS& looked_up(const OB_URLPARTS& parts, const ObUrlExtras& extras) {
  return extras.canonical_differs ? extras.canonical : parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto url = std::make_unique<char[]>(size + 1);
  std::memcpy(url.get(), data, size);
  url[size] = '\0';

  OB_URLPARTS parts{};
  auto extras = std::make_unique<ObUrlExtras>();
  require(obprsurl(&parts, url.get(), extras.get()) == 1);
  check_record(parts);
  require(extras->port >= -1 && extras->port <= 65535);
  if (!extras->canonical_differs) return 0;

  const OB_URLPARTS& c = extras->canonical;
  check_record(c);
  require(std::strcmp(c.host, parts.host) == 0);
  require((c.flags & ~OB_URL_PERSONAL) == (parts.flags & ~OB_URL_PERSONAL));
  require(c.kind == 0 && c.entry_flags == 0 && c.cat_lo == 0 && c.cat_hi == 0);
  for (int i = 0; i < c.segment_count; ++i) {
    require(c.segments[i][0] != '\0');
    require(std::strcmp(c.segments[i], ".") != 0 && std::strcmp(c.segments[i], "..") != 0);
  }

  // The canonical segments, written as a URL with an empty host, parse to
  // themselves. A segment cut at the record's limit may end inside an
  // escape, which a second reading could complete: such forms are skipped.
  std::string again = "s:///";
  for (int i = 0; i < c.segment_count; ++i) {
    if (std::strlen(c.segments[i]) == OB_SEGMENT_SIZE - 1) return 0;
    again += c.segments[i];
    again += '/';
  }
  if (again.size() > kWorkTextMax) return 0;
  OB_URLPARTS reparsed{};
  auto reparsed_extras = std::make_unique<ObUrlExtras>();
  obprsurl(&reparsed, again.c_str(), reparsed_extras.get());
  const OB_URLPARTS& r = looked_up(reparsed, *reparsed_extras);
  require(r.segment_count == c.segment_count);
  for (int i = 0; i < c.segment_count; ++i) require(std::strcmp(r.segments[i], c.segments[i]) == 0);
  return 0;
}
