// The URL parser: a URL text into an OB_URLPARTS record.
//
// The parser never rejects a text. It drops user information, ports and
// queries, decodes %-escapes in the host and writes every address (dotted,
// short numeric, IPv6) and every Unicode name in one canonical form, so that
// the different writings of one site that browsers treat alike reach the same
// list key. Besides the path as written (cut to a window and to
// OB_MAX_SEGMENTS segments) it gives the readings a server may make of it,
// each built from the whole path: the canonical one (cut at "#", escapes
// decoded, "." and ".." resolved, empty segments dropped) and, where it
// differs, one that also reads "%2F" as "/" and drops ";params" from each
// segment, as some servers do. Every cut is at a fixed limit and no input
// reads or writes past any buffer.
#pragma once

#include <cstddef>
#include <string_view>

#include "obrix.h"

namespace obrix {

inline constexpr int kWorkTextMax = 511;   // characters of the text after the scheme
inline constexpr int kPathTextMax = 2047;  // characters of the path part
// The longest URL text read at all: the readings are built from this much of
// it, which is more than a proxy's request record holds.
inline constexpr int kUrlTextMax = 32768;

// What a parse finds beyond the record.
struct UrlExtras {
  int port = -1;                // the port written in the URL, or -1
  bool host_converted = false;  // the host was written in Unicode; it is now in ASCII
  bool segments_cut = false;    // the path had more segments than the record holds
  // True when the canonical reading differs from the path as written: then
  // `canonical` holds the record's host and address flag with the canonical
  // segments, and the personal-page and query flags of that reading; its
  // lookup fields are zeroed. Not filled otherwise (nor zeroed: it is large).
  bool canonical_differs = false;
  OB_URLPARTS canonical;
  char canonical_last[OB_SEGMENT_SIZE];  // its last segment, however deep

  // True when the path read with "%2F" as "/" and without ";params" differs
  // from the canonical reading (the written one when that is canonical):
  // `server` then holds it, filled as `canonical` is.
  bool server_differs = false;
  OB_URLPARTS server;
  char server_last[OB_SEGMENT_SIZE];  // its last segment, however deep
};

// Fills flags, personal segment, segment count, host and segments of `parts`
// (which the caller has zeroed), and `extras` when given. Returns 1.
// (Once named obprsurl.)
int parse_url(OB_URLPARTS* parts, const char* url, UrlExtras* extras = nullptr);

// Whether the first `depth` segments of `written`, resolved as the canonical
// reading resolves a path, are the first segments of `canonical`: their
// number when they are, -1 when they are not. A list entry keyed as the path
// was written then names a folder of the resource the server serves.
int ob_resolved_prefix(const OB_URLPARTS& written, int depth, const OB_URLPARTS& canonical);

// The length of the scheme and its "://" that open `text`, as the parser
// reads them (a letter, then letters, digits, "+", "-" or "."; "://" alone
// is a scheme left out), or 0: a "://" further on starts nothing.
size_t ob_scheme_prefix(std::string_view text);

// What a parsed URL names, as OB_ParseUrl answers it: OB_CONTROL_SITE without
// a path, OB_CONTROL_URL when its last segment holds "." (a file), else
// OB_CONTROL_PATH. The list builder keys and classifies from one parse.
int ob_url_form(const OB_URLPARTS& parts);

// 1 when `text` is a dotted IPv4 address, rewritten in place in canonical
// decimal form ("010.0X10.1.1" becomes "8.16.1.1"); 0 and unchanged otherwise.
// (Once named IsIP.)
int canonicalize_dotted_ipv4(char* text);

// The classic string separation: the token at *cursor up to the first
// character of `delims` (overwritten by a terminator); *cursor moves past it,
// or becomes null when no delimiter follows. Null when *cursor is null.
// (Once named obstrsep.)
char* next_token(char** cursor, const char* delims);

// First occurrence of `needle` in `text` ignoring case (C locale), or null;
// an empty needle matches at the start.
// (Once named stristr.)
const char* find_ignoring_case(const char* text, const char* needle);

}  // namespace obrix
