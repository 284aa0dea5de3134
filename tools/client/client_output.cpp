// Formatting answers for vetter-client's three output formats.
//
// JSON strings are escaped so that any input line gives a valid JSON line: the
// quote, the backslash and control characters are escaped, valid UTF-8 passes
// through, and a byte that is not part of valid UTF-8 is written as the code
// point of the same value (\u00XX), which keeps Latin-1 URLs readable.
#include "client_output.h"

#include "toolkit.h"

#include <algorithm>
#include <cinttypes>

namespace vetter {

namespace {

// Beyond this the text column stops growing: one very long URL should not
// push every other line's result off the screen.
constexpr size_t kMaxUrlColumn = 72;
// As wide as the longest result name, "config-error".
constexpr size_t kResultColumn = 12;
constexpr size_t kClientColumn = 15;  // the longest dotted address

// Length of the valid UTF-8 sequence at the start of `s`, or 0 if there is none.
size_t utf8_sequence_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc2 ? 2 : 0;
  if (n == 0 || b0 > 0xf4 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 0;
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  // Overlong forms, UTF-16 surrogates and code points above U+10FFFF.
  if ((b0 == 0xe0 && b1 < 0xa0) || (b0 == 0xed && b1 >= 0xa0) || (b0 == 0xf0 && b1 < 0x90) ||
      (b0 == 0xf4 && b1 >= 0x90)) {
    return 0;
  }
  return n;
}

// Characters on screen, counting a UTF-8 sequence as one: what aligns columns.
size_t display_width(std::string_view text) {
  size_t width = 0;
  for (char c : text) width += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return width;
}

size_t url_column(const RequestSet& set) {
  size_t widest = 0;
  for (size_t i = 0; i < set.size(); ++i) {
    widest = std::max(widest, display_width(set.request(i).url));
  }
  return std::min(widest, kMaxUrlColumn);
}

void append_escaped_byte(std::string* out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", c);
  out->append(buf);
}

}  // namespace

uint64_t category_bits(const ur_resp& answer) {
  return uint64_t{answer.cat_hi} << 32 | answer.cat_lo;
}

std::string format_categories(uint64_t bits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016" PRIx64, bits);
  return buf;
}

void append_json_string(std::string* out, std::string_view text) {
  out->push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      append_escaped_byte(out, c);
    } else if (c >= 0x80) {
      size_t n = utf8_sequence_length(text.substr(i));
      if (n == 0) {
        append_escaped_byte(out, c);
      } else {
        out->append(text.substr(i, n));
        i += n;
        continue;
      }
    } else {
      out->push_back(static_cast<char>(c));
    }
    ++i;
  }
  out->push_back('"');
}

AnswerPrinter::AnswerPrinter(std::FILE* out, OutputFormat format, const RequestSet& set)
    : out_(out), format_(format), set_(set), answers_(set.size()), url_width_(url_column(set)) {}

void AnswerPrinter::print_header() {
  if (format_ == OutputFormat::tsv) std::fputs("url\tresult\tcategories\tcodes\n", out_);
}

void AnswerPrinter::on_answer(uint64_t, size_t request, const ur_resp& answer, int64_t) {
  answers_[request] = {true, answer.result, category_bits(answer)};
  while (next_to_print_ < answers_.size() && answers_[next_to_print_].have) {
    print_line(next_to_print_++);
  }
}

// Lines are built as strings and written whole, so a URL holding a NUL byte is
// printed in full rather than cut where a C string would end.
void AnswerPrinter::print_line(size_t request) {
  const ClientRequest& r = set_.request(request);
  const Answer& a = answers_[request];
  const std::string result = result_name(a.code);
  const std::string bits = format_categories(a.bits);
  const std::string codes =
      category_codes(static_cast<uint32_t>(a.bits), static_cast<uint32_t>(a.bits >> 32));
  switch (format_) {
    case OutputFormat::text:
      line_ = r.url;
      line_.append(url_width_ - std::min(display_width(r.url), url_width_) + 2, ' ');
      line_ += r.client;
      line_.append(kClientColumn - std::min(r.client.size(), kClientColumn) + 2, ' ');
      line_ += result;
      line_.append(kResultColumn - std::min(result.size(), kResultColumn) + 2, ' ');
      line_ += bits + "  " + codes;
      break;
    case OutputFormat::tsv:
      line_ = r.url + '\t' + result + '\t' + bits + '\t' + codes;
      break;
    case OutputFormat::json:
      line_ = "{\"url\":";
      append_json_string(&line_, r.url);
      line_ += ",\"client\":";
      append_json_string(&line_, r.client);
      line_ += ",\"result\":";
      append_json_string(&line_, result);
      line_ += ",\"code\":" + std::to_string(a.code);
      line_ += ",\"categories\":\"" + bits + "\",\"codes\":";
      append_json_string(&line_, codes);
      line_ += '}';
      break;
  }
  line_ += '\n';
  std::fwrite(line_.data(), 1, line_.size(), out_);
}

}  // namespace vetter
