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
