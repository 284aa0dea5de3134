// The daemon configuration's keys as the documents give them: README.md's
// table of keys, vetterd(8)'s CONFIGURATION section and the example file
// each list exactly the keys the daemon reads, so that a key added, renamed
// or dropped in the table shows where the documents fall behind.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "config.h"

namespace vetter {
namespace {

using Keys = std::set<std::string, std::less<>>;

Keys table_keys() {
  Keys keys;
  for (const ConfigKey& key : kConfigKeys) keys.emplace(key.name);
  return keys;
}

// Each line of the file at `path` under the source tree, to `take`.
template <typename Take>
void for_each_line(const char* path, Take take) {
  std::ifstream in(std::string(VETTER_SOURCE_DIR) + "/" + path);
  ASSERT_TRUE(in.good()) << path;
  for (std::string line; std::getline(in, line);) take(std::string_view(line));
}

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" `");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" `") - first + 1);
}

// The first cell of each row of the tables whose first heading is "key".
Keys readme_keys() {
  Keys keys;
  bool in_table = false;
  for_each_line("README.md", [&](std::string_view line) {
    if (!line.starts_with("|")) {
      in_table = false;
      return;
    }
    const std::string_view cell = trimmed(line.substr(1, line.find('|', 1) - 1));
    if (cell == "key") in_table = true;
    if (in_table && cell.starts_with("url_")) keys.emplace(cell);
  });
  return keys;
}

// The tags of the CONFIGURATION section's list (".TP", then ".B", ".BR" or
// ".BI" with the key first).
Keys man_keys() {
  Keys keys;
  bool in_section = false;
  bool tag_next = false;
  for_each_line("man/vetterd.8", [&](std::string_view line) {
    if (line.starts_with(".SH")) in_section = line == ".SH CONFIGURATION";
    if (!in_section) return;
    if (tag_next) {
      const size_t start = line.find(' ') + 1;
      const std::string_view word = line.substr(start, line.find(' ', start) - start);
      if (word.starts_with("url_")) keys.emplace(word);
    }
    tag_next = line == ".TP";
  });
  return keys;
}

// The lines of the example file that set a key, written out or left in a
// comment ("#url_...").
Keys example_keys() {
  Keys keys;
  for_each_line("examples/vetterd.conf", [&](std::string_view line) {
    if (line.starts_with("#")) line.remove_prefix(1);
    if (line.starts_with("url_")) keys.emplace(line.substr(0, line.find(' ')));
  });
  return keys;
}

TEST(DaemonConfigDocs, ListExactlyTheKeysTheDaemonReads) {
  const Keys keys = table_keys();
  ASSERT_EQ(keys.size(), kConfigKeys.size()) << "a key is in the table twice";
  EXPECT_EQ(readme_keys(), keys) << "README.md's table of daemon keys";
  EXPECT_EQ(man_keys(), keys) << "man/vetterd.8, CONFIGURATION";
  EXPECT_EQ(example_keys(), keys) << "examples/vetterd.conf";
}

}  // namespace
}  // namespace vetter
