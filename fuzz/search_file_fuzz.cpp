// Reads arbitrary bytes as a search file into a fresh service. Whatever the
// lines hold, the reading must succeed (only a failed allocation fails it),
// and every node must hold a terminated, upper-cased text within its field,
// a denied mode and, for words, the deny control and the word form a search
// is matched in (words of letters, digits and high bytes, one blank between);
// no two sites may be equal in any case. The input goes to a memory file
// reached through /proc/self/fd.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "input_file.h"
#include "obrix.h"
#include "obsearchwords.h"
#include "service.h"
#include "text.h"

using namespace obrix;

namespace {

// A field's text: terminated inside the field, no lower-case letter.
template <size_t N>
void check_text(const char (&field)[N]) {
  const size_t n = strnlen(field, N);
  if (n == N) __builtin_trap();
  for (size_t i = 0; i < n; ++i) {
    if (field[i] >= 'a' && field[i] <= 'z') __builtin_trap();
  }
}

// The words form: no blank at either end or twice, nothing else between words.
void check_words_form(const char (&words)[80]) {
  check_text(words);
  const std::string_view form(words);
  if (!form.empty() && (form.front() == ' ' || form.back() == ' ')) __builtin_trap();
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == ' ' ? form[i + 1] == ' ' : !is_search_word_char(form[i])) __builtin_trap();
  }
}

void check_lists(const OB_SERVICE* s) {
  for (const SearchSite* a = s->search_sites; a != nullptr; a = a->next) {
    check_text(a->site);
    check_text(a->param);
    if (a->mode != 1 || a->site[0] == '\0' || a->param[0] == '\0') __builtin_trap();
    for (const SearchSite* b = a->next; b != nullptr; b = b->next) {
      if (equals_nocase(a->site, b->site)) __builtin_trap();
    }
  }
  for (const RestrictedWord* w = s->words; w != nullptr; w = w->next) {
    check_text(w->word);
    check_words_form(w->words);
    if (w->word[0] == '\0' || w->types.control != 0x2) __builtin_trap();
    if (std::memcmp(w->types.tag, "OBTP", 4) != 0) __builtin_trap();
  }
  if (s->exempt_domains != nullptr || s->phrases != nullptr) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = input_as_file(data, size).c_str();
  OB_SERVICE* service = OB_Init();
  if (service == nullptr) std::abort();
  char status[64] = "";
  if (OB_ProcessSearchFile(service, path, status, sizeof status) != 1) {
    __builtin_trap();
  }
  if (status[0] != '\0') __builtin_trap();
  check_lists(service);
  OB_FreeService(service);
  return 0;
}
