// The URL parser: a URL text into an OB_URLPARTS record.
//
// The parser never rejects a text. It drops user information, ports, queries
// and backslashes, decodes %-escapes in the host and writes dotted addresses
// in one canonical form, so that different writings of one site reach the
// same list key. Every cut is at a fixed limit and no input reads or writes
// past any buffer.
#pragma once

#include "obrix.h"

inline constexpr int kWorkTextMax = 511;   // characters of the text after the scheme
inline constexpr int kPathTextMax = 2047;  // characters of the path part

// Fills flags, personal segment, segment count, host and segments of `parts`
// (which the caller has zeroed). Returns 1.
int obprsurl(OB_URLPARTS* parts, const char* url);

// 1 when `text` is a dotted IPv4 address, rewritten in place in canonical
// decimal form ("010.0X10.1.1" becomes "8.16.1.1"); 0 and unchanged otherwise.
int IsIP(char* text);

// The classic string separation: the token at *cursor up to the first
// character of `delims` (overwritten by a terminator); *cursor moves past it,
// or becomes null when no delimiter follows. Null when *cursor is null.
char* obstrsep(char** cursor, const char* delims);

// First occurrence of `needle` in `text` ignoring case (C locale), or null;
// an empty needle matches at the start.
const char* stristr(const char* text, const char* needle);
