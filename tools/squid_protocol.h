// Squid's helper line protocols, as vetter-squid speaks them: request lines
// parsed into what a request record needs, and the pieces of reply lines.
//
// Requests may start with a channel-ID (Squid's concurrency=): a first word of
// digits only, which neither protocol's first field can be (an address has
// dots or colons, a URL a scheme or a colon). Replies echo it first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "squid_options.h"

namespace vetter {

struct SquidRequest {
  std::string channel;   // "" when the line had none
  std::string url;       // as vetterd is to judge it
  std::string client;    // the client address as Squid gave it, for the block URL
  uint32_t addr = 0;     // IPv4 in network order; 0.0.0.0 when there is none
  std::string referrer;  // "" for none
  bool connect = false;  // a CONNECT request: the URL is HOST:PORT
};

// Parses one request line (without its line end). False with `error` set when
// the line lacks a field; `request->channel` is set either way, so that the
// refusal can still be matched by Squid.
bool parse_squid_line(std::string_view line, SquidMode mode, SquidRequest* request,
                      std::string* error);

// The channel-ID a line starts with, or "".
std::string_view line_channel(std::string_view line);

// Undoes Squid's URL-escaping of a value (a referrer, a client). "%00" is
// kept as it is: a NUL would cut the text short in the request record.
std::string url_unescape(std::string_view text);
// Escapes everything but letters, digits and "-._~" as %XX.
std::string url_escape(std::string_view text);
// A reply value in double quotes, with \" \\ \r \n escapes as Squid reads
// them; other control characters become blanks.
std::string quoted(std::string_view text);

}  // namespace vetter
