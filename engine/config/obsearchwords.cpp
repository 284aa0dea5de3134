// Reading a search query (see obsearchwords.h).
#include "obsearchwords.h"

#include <cstring>

#include "text.h"

namespace obrix {

std::optional<std::string_view> query_of(const char* url, const char* query) {
  if (query != nullptr) return std::string_view(query, std::strcspn(query, "#"));
  if (url == nullptr) return std::nullopt;
  const char* mark = url + std::strcspn(url, "?#");
  if (*mark != '?') return std::nullopt;
  ++mark;
  return std::string_view(mark, std::strcspn(mark, "#"));
}

QueryChar query_char_at(std::string_view text) {
  // A decoded NUL would cut a C string short and a decoded line end would
  // break the log's lines; both, like every control character, are white
  // space in a search.
  if (text.substr(0, 3) == "%00") return {' ', 3};
  const int escaped = percent_escape_at(text);
  if (escaped >= 0) {
    const bool control = escaped < 0x20 || escaped == 0x7f;
    return {control ? ' ' : static_cast<char>(escaped), 3};
  }
  return {text[0] == '+' ? ' ' : text[0], 1};
}

size_t decode_query_text(std::string_view text, char* out, size_t size) {
  if (size == 0) return 0;
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    const QueryChar q = query_char_at(text.substr(i));
    i += q.width;
    if (n + 1 < size) out[n++] = q.c;
  }
  out[n] = '\0';
  return n;
}

namespace {

// Whether the field name `raw`, decoded once, equals `name` (any case),
// compared as it is decoded so that no buffer bounds the name.
bool decoded_name_is(std::string_view raw, std::string_view name) {
  size_t n = 0;
  for (size_t i = 0; i < raw.size();) {
    const QueryChar q = query_char_at(raw.substr(i));
    i += q.width;
    if (n == name.size() || ascii_upper(q.c) != ascii_upper(name[n])) return false;
    ++n;
  }
  return n == name.size();
}

}  // namespace

bool next_search_field(std::string_view& query, std::string_view param, std::string_view* field,
                       std::string_view* value) {
  const std::string_view name = param.substr(0, param.find('='));
  while (!query.empty()) {
    const size_t end = query.find('&');
    const std::string_view f = query.substr(0, end);
    query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
    const size_t equals = f.find('=');
    if (!decoded_name_is(f.substr(0, equals), name)) continue;
    *field = f;
    *value = equals == std::string_view::npos ? f.substr(f.size()) : f.substr(equals + 1);
    return true;
  }
  return false;
}

size_t search_words_of(std::string_view text, WordText how, bool upper, char* out, size_t size) {
  if (size == 0) return 0;
  size_t n = 0;
  for_each_search_word(text, how, [&](std::string_view word) {
    if (word.empty()) word = "?";  // a word too long to be matched, shown as such
    if (n > 0 && n + 1 < size) out[n++] = ' ';
    n += copy_truncated(out + n, size - n, word);
  });
  out[n] = '\0';
  if (upper) upper_in_place(out, n);
  return n;
}

void SearchWordWindow::push(std::string_view word) {
  if (word.empty() || word.size() > kSearchWordMax) {
    size_ = 0;
    return;
  }
  if (size_ > 0) text_[size_++] = ' ';
  std::memcpy(text_ + size_, word.data(), word.size());
  size_ += word.size();
  if (size_ <= kSearchWordMax) return;
  // Drop whole words from the front until the rest fits; the last word
  // always does.
  size_t cut = size_ - kSearchWordMax;
  while (text_[cut - 1] != ' ') ++cut;
  std::memmove(text_, text_ + cut, size_ - cut);
  size_ -= cut;
}

std::string_view SearchWordWindow::ending(std::string_view entry) const {
  if (entry.empty() || entry.size() > size_) return {};
  const size_t at = size_ - entry.size();
  if (at > 0 && text_[at - 1] != ' ') return {};
  const std::string_view tail(text_ + at, entry.size());
  return equals_nocase(tail, entry) ? tail : std::string_view();
}

}  // namespace obrix
