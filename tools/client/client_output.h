// vetter-client's answer table: one line per request, in input order, as text,
// tsv or JSON Lines.
//
// Answers arrive in any order; each line is printed as soon as it and every
// line before it are answered, so a long run shows its output as it goes and
// holds back only the lines behind the oldest outstanding request.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "client_exchange.h"
#include "client_input.h"
#include "client_options.h"
#include "result_names.h"

namespace vetter {

// cat_hi << 32 | cat_lo.
uint64_t category_bits(const ur_resp& answer);
// "0x" and 16 lower-case hex digits.
std::string format_categories(uint64_t bits);
// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string* out, std::string_view text);

class AnswerPrinter final : public AnswerSink {
 public:
  AnswerPrinter(std::FILE* out, OutputFormat format, const RequestSet& set);

  // The tsv header line; nothing for the other formats.
  void print_header();
  void on_answer(uint64_t seq, size_t request, const ur_resp& answer, int64_t latency_ns) override;

 private:
  struct Answer {
    bool have = false;
    uint32_t code = 0;
    uint64_t bits = 0;
  };

  void print_line(size_t request);

  std::FILE* out_;
  OutputFormat format_;
  const RequestSet& set_;
  std::vector<Answer> answers_;
  size_t next_to_print_ = 0;
  size_t url_width_ = 0;
  std::string line_;  // reused for every line
};

}  // namespace vetter
