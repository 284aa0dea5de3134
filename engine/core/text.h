// Small text helpers shared by the engine's units.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// Copies at most size - 1 characters of `text` into `out` and terminates it:
// the rule of every fixed text field of the engine. Returns the length copied.
inline size_t copy_truncated(char* out, size_t size, std::string_view text) {
  if (size == 0) return 0;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  if (n > 0) std::memcpy(out, text.data(), n);  // an empty view may hold a null pointer
  out[n] = '\0';
  return n;
}
template <size_t N>
size_t copy_truncated(char (&out)[N], std::string_view text) {
  return copy_truncated(out, N, text);
}

// The byte a "%XX" escape (two hexadecimal digits, either case) at the front
// of `text` spells, or -1 when the text does not open with one: a "%" before
// anything else, or too near the end, stands for itself. "%00" counts as no
// escape, because a decoded NUL would cut the C string that carries it short;
// callers keep those three characters as they are. Decoding a text once is a
// walk that takes this byte and steps 3, or takes the character and steps 1.
inline int percent_escape_at(std::string_view text) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() < 3 || text[0] != '%') return -1;
  const int hi = digit(text[1]), lo = digit(text[2]);
  if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return -1;
  return hi * 16 + lo;
}

// Case-insensitive equality in the C locale.
inline bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
