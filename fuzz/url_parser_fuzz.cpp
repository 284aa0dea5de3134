// Feeds arbitrary bytes to the URL parser and traps when a parsed record
// leaves its limits. URL texts come from the proxy's clients, so the parser
// must hold for any byte string: the text is handed over as a heap copy of
// exactly its size (the sanitizers see any read past it), and the host output
// of OB_ParseUrl is exactly the 256 characters the interface promises.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "obprsurl.h"

using namespace obrix;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool terminated(const char* field, size_t size) { return std::memchr(field, '\0', size); }

bool has_lower_case(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text >= 'a' && *text <= 'z') return true;
  }
  return false;
}

void check_record(const OB_URLPARTS& p) {
  require(terminated(p.host, sizeof p.host));
  require(!has_lower_case(p.host));
  require(p.segment_count >= 0 && p.segment_count <= OB_MAX_SEGMENTS);
  require((p.flags & ~(OB_URL_PERSONAL | OB_URL_IPADDR | OB_URL_QUERY)) == 0);
  if (p.flags & OB_URL_PERSONAL) {
    require(p.personal_segment >= 0 && p.personal_segment < p.segment_count);
  }
  for (int i = 0; i < p.segment_count; ++i) {
    require(terminated(p.segments[i], OB_SEGMENT_SIZE));
    require(!has_lower_case(p.segments[i]));
  }
  if ((p.flags & OB_URL_IPADDR) && p.host[0] != '[') {
    // The dotted form is a fixed point of the address test (IPv6 literals
    // keep their brackets and are no dotted address).
    char again[OB_HOST_SIZE];
    std::memcpy(again, p.host, sizeof again);
    require(canonicalize_dotted_ipv4(again) == 1 && std::strcmp(again, p.host) == 0);
  }
}

// The address test on a bounded copy: on 1 the text is four decimal numbers
// of 0-255 written plainly and no longer than before; on 0 it is unchanged.
void check_address_test(const uint8_t* data, size_t size) {
  constexpr size_t kMax = 64;
  const size_t n = size < kMax ? size : kMax;
  auto text = std::make_unique<char[]>(n + 1);
  std::memcpy(text.get(), data, n);
  text[n] = '\0';
  char before[kMax + 1];
  std::memcpy(before, text.get(), n + 1);
  if (canonicalize_dotted_ipv4(text.get()) == 1) {
    require(std::strlen(text.get()) <= std::strlen(before));
    unsigned a = 256, b = 256, c = 256, d = 256;
    require(std::sscanf(text.get(), "%3u.%3u.%3u.%3u", &a, &b, &c, &d) == 4);
    require(a <= 255 && b <= 255 && c <= 255 && d <= 255);
    char plain[48];
    std::snprintf(plain, sizeof plain, "%u.%u.%u.%u", a, b, c, d);
    require(std::strcmp(plain, text.get()) == 0);
  } else {
    require(std::memcmp(text.get(), before, n + 1) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto url = std::make_unique<char[]>(size + 1);
  std::memcpy(url.get(), data, size);
  url[size] = '\0';

  OB_URLPARTS parts{};
  require(parse_url(&parts, url.get()) == 1);
  check_record(parts);

  auto host = std::make_unique<char[]>(OB_HOST_SIZE);
  const OB_RC rc = OB_ParseUrl(url.get(), host.get());
  require(rc == OB_CONTROL_SITE || rc == OB_CONTROL_PATH || rc == OB_CONTROL_URL);
  require(std::strcmp(host.get(), parts.host) == 0);

  check_address_test(data, size);
  return 0;
}
