// Squid's helper line protocols, as vetter-squid speaks them: request lines
// parsed into what a request record needs, and the pieces of reply lines.
//
// Requests may start with a channel-ID (Squid's concurrency=): a first word of
// digits only, which neither protocol's first field can be (an address has
// dots or colons, a URL a scheme or a colon). Replies echo it first.
//
// In acl mode a value may be written in double quotes with backslash escapes,
// as Squid's %/ (shell) quoting writes it, so the URL can be handed over as
// Squid holds it: Squid's default URL-escaping escapes ~ and non-ASCII bytes
// but leaves %, which makes "~" and "%7E" arrive alike. Default-escaped lines
// hold neither quotes nor backslashes, so they read as before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "squid_options.h"

namespace vetter {

// What the client field is.
enum class SquidClient {
  ipv4,  // dotted, or IPv4-mapped IPv6 (::ffff:a.b.c.d)
  ipv6,  // any other IPv6 address: no policy names it
  other  // "-", a name, anything else
};

struct SquidRequest {
  std::string channel;  // "" when the line had none
  std::string url;      // as vetterd is to judge it; for a CONNECT, HOST:PORT as it came
  std::string client;   // the client address as Squid gave it, for the block URL
  SquidClient client_kind = SquidClient::other;
  uint32_t addr = 0;     // IPv4 in network order when client_kind is ipv4, else 0
  std::string referrer;  // "" for none
  std::string sni;       // the host name the TLS client asked for; "" for none
  bool connect = false;  // a CONNECT request: the URL is HOST:PORT
  // A CONNECT whose SNI names another host than its target is judged twice:
  // `url` is where Squid connects, `sni_url` (SNI:PORT) what the server will
  // answer for. "" when the SNI is missing or names the target's own host.
  std::string sni_url;
  bool address_target = false;  // with an sni_url: the target's host is an IP address
};

// Parses one request line (without its line end). False with `error` set when
// the line lacks a field; `request->channel` is set either way, so that the
// refusal can still be matched by Squid.
bool parse_squid_line(std::string_view line, SquidMode mode, SquidRequest* request,
                      std::string* error);

// The IPv4 address whose policy the request is judged by: the client's own,
// or for an IPv6 client the --ipv6-client address. nullopt when there is none.
std::optional<uint32_t> policy_address(const SquidRequest& request, const SquidOptions& options);

// The host a TLS client's server name (SNI) stands for: letters, digits, "-",
// "_" and dots, without trailing dots. "" when `sni` is no such name, so that
// nothing else can reach vetterd in its place.
std::string sni_host(std::string_view sni);

// The channel-ID a line starts with, or "".
std::string_view line_channel(std::string_view line);

// Undoes Squid's URL-escaping of a value (a referrer, a client). "%00" is
// kept as it is: a NUL would cut the text short in the request record.
std::string url_unescape(std::string_view text);
// Escapes everything but letters, digits and "-._~" as %XX.
std::string url_escape(std::string_view text);
// Escapes as %XX only what a URL cannot hold as it is: controls, blanks,
// bytes beyond ASCII and " < > \ ^ ` { | }. A URL made of filled-in text
// (an err_url with %URL and %REASON) keeps its own structure.
std::string url_made_safe(std::string_view text);
// A reply value in double quotes, with \" \\ \r \n escapes as Squid reads
// them; other control characters become blanks.
std::string quoted(std::string_view text);

}  // namespace vetter
