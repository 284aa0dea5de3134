// Small text helpers shared by the engine's units and the daemon: fixed
// fields, escapes, case, and the pieces every line reader cuts its lines
// into (words, quoted texts, numbers).
//
// The readers' rules differ where their file formats differ -- which
// characters separate words, whether a quote must be closed, what a number
// may hold -- and those differences are the helpers' parameters, so that
// each reader says its rules at the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace obrix {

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

// The upper and lower case of a character in the C locale; other characters
// as they are.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Case-insensitive equality in the C locale.
inline bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Upper-cases the first `n` characters of `text` in place.
inline void upper_in_place(char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) text[i] = ascii_upper(text[i]);
}

// copy_truncated, upper-cased: a fixed field that holds its text in upper case.
template <size_t N>
size_t copy_upper(char (&out)[N], std::string_view text) {
  const size_t n = copy_truncated(out, text);
  upper_in_place(out, n);
  return n;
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

// ---- Cutting a line into its pieces ----

// What separates words unless a reader says otherwise: white space as the C
// locale has it.
inline constexpr std::string_view kBlanks = " \t\n\v\f\r";

constexpr bool is_blank(char c, std::string_view blanks = kBlanks) {
  return blanks.find(c) != std::string_view::npos;
}

// Takes `blanks` off the front of `rest`.
inline void skip_blanks(std::string_view& rest, std::string_view blanks = kBlanks) {
  const size_t at = rest.find_first_not_of(blanks);
  rest.remove_prefix(at == std::string_view::npos ? rest.size() : at);
}

// Takes the next word off the front of `rest`: the blanks before it, then
// the characters up to the next blank (which stays). Empty when no word is
// left; the empty word is then the end of `rest`, never a null view.
inline std::string_view next_word(std::string_view& rest, std::string_view blanks = kBlanks) {
  skip_blanks(rest, blanks);
  const size_t end = rest.find_first_of(blanks);
  const std::string_view word = rest.substr(0, end);
  rest.remove_prefix(word.size());
  return word;
}

// A quote the line does not close: its text runs to the end of the line, or
// the line holds no quoted text at all.
enum class Unclosed { kRunsToEnd, kRefused };

// Takes a quoted text off the front of `rest`: the blanks before it, a double
// quote, and the text up to the first of `ends` (the closing quote, and for
// some readers a line end), which is taken too. Nothing when what follows
// the blanks is not a quote, or the quote is not closed and `unclosed`
// refuses it; the blanks are taken all the same.
inline std::optional<std::string_view> next_quoted(std::string_view& rest, Unclosed unclosed,
                                                   std::string_view ends = "\"") {
  skip_blanks(rest);
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  const size_t close = rest.find_first_of(ends, 1);
  if (close == std::string_view::npos && unclosed == Unclosed::kRefused) return std::nullopt;
  const std::string_view text = rest.substr(1, close == std::string_view::npos ? close : close - 1);
  rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
  return text;
}

enum class NumberRead { kNone, kRead, kOutOfRange };

// Takes a whole decimal number off the front of `rest`: the blanks before
// it, an optional sign, and every digit that follows (however many). kNone,
// with only the blanks taken, when there are no digits; kOutOfRange when the
// number is outside [min, max]; `value` changes only with kRead.
inline NumberRead next_number(std::string_view& rest, int64_t min, int64_t max, int64_t& value) {
  skip_blanks(rest);
  size_t at = 0;
  const bool negative = !rest.empty() && rest[0] == '-';
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) at = 1;
  const size_t first = at;
  // Past kHuge the number is out of every range: it stays at kHuge + 1, and
  // further digits are only taken.
  constexpr uint64_t kHuge = uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t magnitude = 0;
  for (; at < rest.size() && rest[at] >= '0' && rest[at] <= '9'; ++at) {
    const unsigned digit = static_cast<unsigned>(rest[at] - '0');
    magnitude = magnitude > kHuge / 10 ? kHuge + 1 : magnitude * 10 + digit;
  }
  if (at == first) return NumberRead::kNone;
  rest.remove_prefix(at);
  if (magnitude > kHuge) return NumberRead::kOutOfRange;
  const int64_t number =
      negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (number < min || number > max) return NumberRead::kOutOfRange;
  value = number;
  return NumberRead::kRead;
}

}  // namespace obrix
