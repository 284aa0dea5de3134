// Reading a search query the way the search engine reads it: where the query
// is, which of its fields carry the search, and the words of a text.
//
// A restricted word has to be found however the browser or the user spelled
// the search, so the query is read as the server reads it and nothing less:
// it ends at the first "#" (nothing after it is sent); every field whose
// name, decoded, is the search parameter is a search, not just the first one
// or the one spelled literally; a value is decoded once ("+" a blank, %XX its
// byte), and its words are the runs of letters, digits and bytes above 0x7f,
// so quotes, commas, doubled or leading "+" and other punctuation only
// separate words. Listed entries are read into the same words, and an entry
// is found when its words stand one after the other in a value.
//
// Everything here works in fixed buffers on the caller's stack and makes one
// bounded pass over its text: it runs for every request on a search site.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace obrix {

// The longest word and the longest entry (words joined by one blank) that can
// match: a listed entry holds at most 79 characters.
inline constexpr size_t kSearchWordMax = 79;

// The query of `url`: the text after its first "?" up to the first "#", none
// when a "#" comes first or there is no "?". A query given apart from the URL
// (non-null `query`) is used instead, also up to its first "#".
[[nodiscard]] std::optional<std::string_view> query_of(const char* url, const char* query);

// The next field of `query` ("&" separates fields) whose name, decoded once,
// is the name `param` gives (its text before the first "="; "Q=" names q),
// any case. The field and its value (the text after the field's first "=",
// empty without one) are returned and `query` is left just after the field.
// False when no such field is left.
[[nodiscard]] bool next_search_field(std::string_view& query, std::string_view param,
                                     std::string_view* field, std::string_view* value);

// `text` decoded once into `out` (at most size - 1 characters, terminated):
// "+" reads as a blank, a %XX escape as its byte, where "%00" and an escaped
// control character read as a blank. Returns the length written.
size_t decode_query_text(std::string_view text, char* out, size_t size);

// Whether a character belongs to a word: ASCII letters and digits and every
// byte above 0x7f (the UTF-8 of other scripts). Everything else separates.
constexpr bool is_search_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z');
}

// How for_each_search_word reads its text: a query value is decoded once
// (see decode_query_text), a listed entry is read as written.
enum class WordText { kQueryValue, kAsWritten };

// One character of query text read once, and how many characters it took.
struct QueryChar {
  char c;
  size_t width;
};
QueryChar query_char_at(std::string_view text);  // `text` is not empty

// Calls `on_word(word)` for each word of `text` in order. A word longer than
// kSearchWordMax is given as an empty view: it is in no entry, and an entry
// must not be found across it.
template <typename OnWord>
void for_each_search_word(std::string_view text, WordText how, OnWord&& on_word) {
  char word[kSearchWordMax];
  size_t n = 0;
  bool too_long = false;
  const auto word_ends = [&] {
    if (n > 0 || too_long) on_word(too_long ? std::string_view() : std::string_view(word, n));
    n = 0;
    too_long = false;
  };
  for (size_t i = 0; i < text.size();) {
    const QueryChar q =
        how == WordText::kQueryValue ? query_char_at(text.substr(i)) : QueryChar{text[i], 1};
    i += q.width;
    if (!is_search_word_char(q.c)) {
      word_ends();
    } else if (n < sizeof word) {
      word[n++] = q.c;
    } else {
      too_long = true;
    }
  }
  word_ends();
}

// The words of `text` joined by one blank into `out` (at most size - 1
// characters, terminated), upper-cased when `upper`: the form an entry is
// matched in. Returns the length written.
size_t search_words_of(std::string_view text, WordText how, bool upper, char* out, size_t size);

// The last words of a value, joined by one blank: never more than
// kSearchWordMax characters, and always from the start of a word, so an entry
// that ends at the last word is found at the window's end.
class SearchWordWindow {
 public:
  // Adds a word; an empty one (see for_each_search_word) empties the window.
  void push(std::string_view word);
  void clear() { size_ = 0; }
  // The window's last `size` characters when they are whole words that
  // equal `entry` (any case), else an empty view. `entry` is in the form
  // search_words_of gives.
  [[nodiscard]] std::string_view ending(std::string_view entry) const;

 private:
  char text_[2 * kSearchWordMax + 1];
  size_t size_ = 0;
};

}  // namespace obrix
