// The parser's host against the web platform's URL table: for every absolute
// http, https, ws and wss URL a browser accepts there, the host the engine
// keys by is the host the browser sends (the engine writes it in upper case).
// A list entry keyed from one writing must meet the request a browser makes
// from another, so every difference is a way around a list; those the
// engine makes on purpose are listed below with their reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json_members.h"
#include "obprsurl.h"
#include "text.h"

namespace obrix {

namespace {

struct TableUrl {
  std::string input;
  std::string base;  // "" when the table gives none (null)
  std::string hostname;
  bool accepted = false;  // the table gives a hostname: no failure
};

std::vector<TableUrl> read_table(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<TableUrl> urls;
  json_members::for_each_string_member(text.str(),
                                       [&](const std::string& name, std::string& value) {
                                         if (name == "input") {
                                           urls.emplace_back();
                                           urls.back().input = std::move(value);
                                         } else if (!urls.empty() && name == "base") {
                                           urls.back().base = std::move(value);
                                         } else if (!urls.empty() && name == "hostname") {
                                           urls.back().hostname = std::move(value);
                                           urls.back().accepted = true;
                                         }
                                       });
  return urls;
}

// The scheme of a URL as browsers find it: after the controls and blanks at
// its ends are stripped and TAB, CR and LF dropped, the text before the
// first ":" when that is a scheme; `rest` gets what follows the ":".
std::string scheme_of(const std::string& url, std::string* rest) {
  std::string clean;
  for (char c : url) {
    if (c != '\t' && c != '\r' && c != '\n') clean += c;
  }
  size_t start = 0;
  while (start < clean.size() && static_cast<unsigned char>(clean[start]) <= 0x20) ++start;
  const size_t colon = clean.find(':', start);
  if (colon == std::string::npos) return {};
  std::string scheme = clean.substr(start, colon - start);
  for (char& c : scheme) c = ascii_lower(c);
  if (rest != nullptr) *rest = clean.substr(colon + 1);
  return scheme;
}

bool web_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// Whether the table's result for the URL does not depend on its base: a
// base of the same scheme makes "http:host" and "http:/host" relative, and
// only two slashes (either way) before the host make it absolute again.
bool absolute_web_url(const TableUrl& url) {
  std::string rest;
  const std::string scheme = scheme_of(url.input, &rest);
  if (!web_scheme(scheme)) return false;
  if (url.base.empty() || scheme_of(url.base, nullptr) != scheme) return true;
  return rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') &&
         (rest[1] == '/' || rest[1] == '\\');
}

// Table URLs whose host the engine reads otherwise on purpose, and why.
struct Deliberate {
  const char* input;
  const char* reason;
};
constexpr Deliberate kDeliberate[] = {
    {"http://0x7f.0.0.0x7g",
     "a dotted address part is read up to its first non-digit (\"1.2.3.4ABC\" is 1.2.3.4), "
     "as the classic parser reads it, so a name built to look like an address is keyed as one"},
    {"http://0X7F.0.0.0X7G", "the same in upper case"},
    {"wss:// !\"$%&'()*+,-.;<=>@[]^_`{|}~@host/",
     "a blank ends the host: the proxy hands URLs on in blank-separated lines, and a blank "
     "in user information is never sent unescaped"},
    {"wss://joe: !\"$%&'()*+,-.:;<=>@[]^_`{|}~@host/", "the same with a user name"},
};

const char* deliberate_reason(const std::string& input) {
  for (const Deliberate& d : kDeliberate) {
    if (input == d.input) return d.reason;
  }
  return nullptr;
}

// The host the engine should key a browser's hostname by, after the
// differences it makes on purpose.
std::string expected_host(std::string hostname) {
  // Trailing dots go, so that "a.example." and "a.example" share one key.
  while (hostname.size() > 1 && hostname.back() == '.') hostname.pop_back();
  for (char& c : hostname) c = ascii_upper(c);
  return hostname;
}

TEST(UrlConformance, HostsOfAbsoluteWebUrlsMatchTheBrowsers) {
  const std::filesystem::path path =
      std::filesystem::path(SHARED_DATA_DIR) / "urls" / "wpt-urltestdata.json";
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "no web platform URL table at " << path << ": conformance run skipped";
  }
  const std::vector<TableUrl> table = read_table(path);
  ASSERT_FALSE(table.empty()) << "no URL read from " << path;
  int compared = 0;
  for (const TableUrl& url : table) {
    if (!url.accepted || !absolute_web_url(url)) continue;
    // A URL reaches the engine as a C string, which cannot hold a NUL.
    if (url.input.find('\0') != std::string::npos) continue;
    ++compared;
    OB_URLPARTS parts{};
    parse_url(&parts, url.input.c_str());
    const std::string expected = expected_host(url.hostname);
    if (const char* reason = deliberate_reason(url.input); reason != nullptr) {
      EXPECT_NE(std::string(parts.host), expected)
          << "listed as a deliberate difference, yet the same: " << url.input;
      continue;
    }
    EXPECT_EQ(std::string(parts.host), expected) << "for " << url.input;
  }
  EXPECT_GT(compared, 100) << "the selection lost most of the table";
}

}  // namespace

}  // namespace obrix
