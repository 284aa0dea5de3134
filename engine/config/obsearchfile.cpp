// The search file ("./obsearchfile"): the denied search sites and the
// restricted words and phrases that the search-word rule looks for.
//
// Two kinds of line count, chosen by their first character; every other line
// (blank, comment, anything else) is skipped:
//
//   S <site pattern> <parameter prefix> [ignored]
//   B <category codes> "<word or phrase>" [ignored]
//
// Each field is taken by hand from its own line, up to the next blank (the
// quoted text up to its closing quote or the line's end), so no field can
// outgrow its buffer and none can carry text over from an earlier line: a
// line that lacks a field is skipped, with a line in the engine log. The
// first line whose entry cannot be stored ends the reading, with its line
// number in the status text.
//
// A site is read as a request's host is read (escapes decoded, a scheme,
// user, port, path, query or "#" fragment dropped, addresses and Unicode
// names in their one form) and the parameter as a request's field name is
// (decoded once), so that an entry meets the requests it names however
// either side spells them. A site that leaves no host is a missing field.
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include "category.h"
#include "linereader.h"
#include "notes.h"
#include "oblog.h"
#include "obprsurl.h"
#include "obsearchwords.h"
#include "service.h"
#include "text.h"

namespace obrix {

namespace {

constexpr char kUnit[] = "./obsearchfile";

// Lines are read with room for 4095 characters; a longer line is read in
// pieces, each counted and read as a line of its own (kFgetsLines), and a
// line keeps its line end, which ends a word or a quoted text.
constexpr int kLineSize = 4096;

// "S site param ...": false when the site or the parameter is missing.
[[nodiscard]] bool read_site_line(std::string_view line, std::string_view* site,
                                  std::string_view* param) {
  (void)next_word(line);  // the kind letter's word
  *site = next_word(line);
  *param = next_word(line);
  return !site->empty() && !param->empty();
}

// `B codes "text" ...`: false when the codes, the opening quote or the text
// is missing. The text ends at its closing quote, or at the line's end when
// the quote is not closed.
[[nodiscard]] bool read_word_line(std::string_view line, std::string_view* codes,
                                  std::string_view* text) {
  (void)next_word(line);
  *codes = next_word(line);
  if (codes->empty()) return false;
  const std::optional<std::string_view> quoted = next_quoted(line, Unclosed::kRunsToEnd, "\"\r\n");
  if (!quoted) return false;
  *text = *quoted;
  return !text->empty();
}

// A line that lacks a field adds nothing; the log says which one it was.
OB_RC skipped(OB_SERVICE* service, long number, const char* needs) {
  log_detail_unsigned("Search File: line lacks a field, skipped: ", static_cast<uint32_t>(number));
  ob_note(service, "the line lacks a field (%s): it is ignored", needs);
  return OBERROK;
}

constexpr char kSiteFields[] = "S site parameter, the site naming a host";
constexpr char kWordFields[] = "B codes \"word or phrase\"";

// One line: OBERROK when it was stored or skipped, else the failing code with
// the line's text in `status`.
[[nodiscard]] OB_RC process_line(OB_SERVICE* service, std::string_view line, long number,
                                 OB_TYPES* types, char* status, size_t status_size) {
  const char kind = line.empty() ? '\0' : line.front();
  char field1[kLineSize], field2[kLineSize];
  std::string_view first, second;
  OB_RC rc;
  const char* what;
  if (kind == 'S' || kind == 's') {
    if (!read_site_line(line, &first, &second)) return skipped(service, number, kSiteFields);
    copy_truncated(field1, first);
    OB_URLPARTS site{};
    parse_url(&site, field1);
    if (site.host[0] == '\0') return skipped(service, number, kSiteFields);
    (void)decode_query_text(second, field2, sizeof field2);
    rc = OB_Env_SearchSite(service, site.host, field2, OBDISALLOW);
    what = "Search Site";
  } else if (kind == 'B' || kind == 'b') {
    if (!read_word_line(line, &first, &second)) return skipped(service, number, kWordFields);
    copy_truncated(field1, first);
    copy_truncated(field2, second);
    if (ob_notes_wanted(service)) {
      const CategoryListProblem problem = ob_category_list_problem(first);
      if (problem.any()) ob_note(service, "categories \"%s\": %s", field1, problem.text);
    }
    (void)OB_SetCategories(types, field1);
    rc = OB_Env_RestrictedSearchWord(service, field2, types, OBDISALLOW);
    what = "Restricted Word";
  } else {
    return OBERROK;
  }
  if (rc != OBERROK && status != nullptr) {
    std::snprintf(status, status_size, "Edit - Line %ld - %s Failed %d", number, what,
                  static_cast<int>(rc));
  }
  return rc;
}

[[nodiscard]] OB_RC process_search_file(OB_SERVICE* service, const char* path, char* status,
                                        size_t status_size) {
  OB_TYPES types;
  OB_InitTypeArea(&types);
  auto unreadable = [&] {
    if (status != nullptr) {
      std::snprintf(status, status_size, "Edit - Unable to open edit file %d", errno);
    }
    return OBERROPEN;
  };
  errno = EINVAL;  // what a missing path reports
  UniqueFile file = ob_open_text(path);
  if (!file) return unreadable();
  const NotesFile notes(service, path);
  char line[kLineSize];
  long number = 0;
  while (ob_read_line(file.get(), line, kFgetsLines)) {
    ++number;
    ob_notes_line(service);
    (void)OB_ClearTypes(&types);
    const OB_RC rc = process_line(service, line, number, &types, status, status_size);
    if (rc != OBERROK) return rc;
  }
  // A file that opens but cannot be read (a directory, an I/O error) would
  // otherwise pass for an empty or shorter one, and the engine would run
  // without the rules it was given.
  if (std::ferror(file.get())) return unreadable();
  return OBERROK;
}

}  // namespace

}  // namespace obrix

using namespace obrix;

int OB_ProcessSearchFile(OB_SERVICE* service, const char* path, char* status,
                         size_t status_size) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  log_unit_line(kUnit, "OB_ProcessSearchFile");
  if (rc == OBERROK) rc = process_search_file(service, path, status, status_size);
  return ob_returned(kUnit, "OB_ProcessSearchFile", rc) == OBERROK ? 1 : 0;
}
