// A URL's host as the engine reads it, for tools that must tell whether two
// URLs name one host, or whether a host is an address, exactly as the
// engine's lookups and its address-URL rule do.
#include "obprsurl.h"
#include "toolkit.h"

using namespace obrix;

namespace vetter {

UrlHost url_host(const std::string& url) {
  OB_URLPARTS parts{};
  parse_url(&parts, url.c_str());
  return {parts.host, (parts.flags & OB_URL_IPADDR) != 0};
}

}  // namespace vetter
