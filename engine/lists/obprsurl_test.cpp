// The URL parser: one table of URL texts and what they become, small tables
// for the string routines, the engine log lines of OB_ParseUrl, and a run over
// every real URL in the shared data checking that no record leaves its limits.
//
// Every text is parsed from a heap copy of exactly its own size, so a build
// with AddressSanitizer catches any read past its terminator.
#include "obprsurl.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "json_members.h"
#include "oblog.h"

namespace obrix {

namespace {

// A terminated heap copy of exactly the text's size.
std::unique_ptr<char[]> exact_copy(const std::string& text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// "/1/2/.../n" after `host`.
std::string numbered_path(const std::string& host, int n) {
  std::string out = host;
  for (int i = 1; i <= n; ++i) out += "/" + std::to_string(i);
  return out;
}

std::vector<std::string> numbers(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(std::to_string(i));
  return out;
}

constexpr int kAny = 0;  // the OB_ParseUrl result is not what the row is about

struct ParseCase {
  std::string name;
  std::string url;
  std::string host;
  std::vector<std::string> segments;
  uint8_t flags = 0;
  int personal = -1;  // checked when OB_URL_PERSONAL is expected
  int result = kAny;  // OB_ParseUrl's result
};

std::vector<ParseCase> parse_cases() {
  const std::string a300(300, 'a'), A255(255, 'A');
  return {
      // Scheme, user information, port, query.
      {"full",
       "http://u:user@host.dom:8080/a/b.html?x=1",
       "HOST.DOM",
       {"A", "B.HTML"},
       OB_URL_QUERY,
       -1,
       OB_CONTROL_URL},
      {"site only", "host.dom", "HOST.DOM", {}, 0, -1, OB_CONTROL_SITE},
      {"trailing slash adds no segment",
       "host.dom/dir/",
       "HOST.DOM",
       {"DIR"},
       0,
       -1,
       OB_CONTROL_PATH},
      {"site with slash", "http://host.dom/", "HOST.DOM", {}, 0, -1, OB_CONTROL_SITE},
      {"any scheme", "S://Host.Dom/x", "HOST.DOM", {"X"}, 0, -1, OB_CONTROL_PATH},
      {"port", "http://host.dom:8080/x", "HOST.DOM", {"X"}},
      {"port without path", "host.dom:80", "HOST.DOM", {}},
      {"user then port", "http://user@host.dom:81/", "HOST.DOM", {}},
      {"user and password, no port", "http://u:p@host.dom/", "HOST.DOM", {}},
      {"several @", "http://x@y@z", "Z", {}},
      {"several @ with password and port", "http://u:p@x@host.dom:80/", "HOST.DOM", {}},
      {"query cut from the path", "http://h/a?b/c", "H", {"A"}, OB_URL_QUERY, -1, OB_CONTROL_PATH},
      {"query right after the slash", "http://h/?x", "H", {}, OB_URL_QUERY, -1, OB_CONTROL_SITE},
      {"query right after the host", "host?x", "HOST", {}, 0, -1, OB_CONTROL_SITE},
      {"query holding a URL, own scheme",
       "http://a.dom/r?u=http://b.dom/c",
       "A.DOM",
       {"R"},
       OB_URL_QUERY,
       -1,
       OB_CONTROL_PATH},
      // A scheme counts only at the start of the text.
      {"query holding a URL, no scheme of its own",
       "a.dom/r?u=http://b.dom/c",
       "A.DOM",
       {"R"},
       OB_URL_QUERY,
       -1,
       OB_CONTROL_PATH},
      {"space ends the host", "http://host.dom x/y", "HOST.DOM", {"X", "Y"}},
      // Browsers drop TAB, CR and LF wherever they are.
      {"line end dropped", "http://host.dom\r\n/x", "HOST.DOM", {"X"}},
      {"line feed inside the host", "http://blocked.exa\nmple/x", "BLOCKED.EXAMPLE", {"X"}},
      {"TAB inside the host", "http://blocked.\texample", "BLOCKED.EXAMPLE", {}},
      {"TAB in the scheme", "ht\ttp://h/a\tb", "H", {"AB"}},

      // Where the authority ends, and how browsers read the slashes.
      {"backslash ends the host",
       "http://blocked.example\\@other.test/",
       "BLOCKED.EXAMPLE",
       {"@OTHER.TEST"}},
      {"# ends the host", "http://blocked.example#@other.test/", "BLOCKED.EXAMPLE", {}},
      {"backslashes after the scheme", "http:\\\\host.dom\\a", "HOST.DOM", {"A"}},
      {"one slash after the scheme", "http:/host.dom/a", "HOST.DOM", {"A"}},
      {"three slashes after the scheme", "https:///host.dom/a", "HOST.DOM", {"A"}},
      {"slashes ahead of an embedded URL",
       "http:\\\\a.dom/r?u=http://b.dom/c",
       "A.DOM",
       {"R"},
       OB_URL_QUERY},
      {"other scheme keeps its text", "foo:/bar/x", "FOO", {"BAR", "X"}},

      // Host normalisation.
      {"%-escape decoded", "http://%41bc.dom/", "ABC.DOM", {}},
      {"%-escape of a lower-case letter", "http://%61%62.dom", "AB.DOM", {}},
      {"%-escape not printable", "http://a%0Ab.dom", "A%B.DOM", {}},
      {"%-escape of DEL", "http://a%7fb", "A%B", {}},
      {"%-escape not hexadecimal", "http://a%zzb", "A%B", {}},
      {"decoded @ is no user information", "http://a%40b", "A@B", {}},
      {"decoded backslash stays", "http://a%5cb", "A\\B", {}},
      {"% at the end", "http://ab%", "AB%", {}},
      {"% and one character at the end", "http://ab%4", "AB%", {}},
      {"% and one character before the path", "http://ab%4/x", "AB%", {"X"}},
      {"host longer than the record keeps its rightmost labels",
       "http://" + std::string(200, 'a') + "." + std::string(100, 'b') + ".example/x",
       std::string(100, 'B') + ".EXAMPLE",
       {"X"}},
      {"Unicode name in its ASCII form",
       "http://b\xc3\xbc"
       "cher.example/",
       "XN--BCHER-KVA.EXAMPLE",
       {}},
      {"escaped Unicode name", "http://B%C3%BCcher.example/", "XN--BCHER-KVA.EXAMPLE", {}},
      {"text that is not UTF-8 stays",
       "http://a\xff.example/",
       "A\xff"
       ".EXAMPLE",
       {}},
      {"backslash in the path stays", "http://h/a\\b", "H", {"A\\B"}},
      {"trailing dot", "host.dom.", "HOST.DOM", {}},
      {"trailing dots", "host.dom...", "HOST.DOM", {}},
      {"a single dot stays", ".", ".", {}},
      {"dots only keep the first", "http://.../x", ".", {"X"}},
      {"empty text", "", "", {}, 0, -1, OB_CONTROL_SITE},
      {"scheme only", "://", "", {}, 0, -1, OB_CONTROL_SITE},

      // Dotted addresses.
      {"address", "http://1.2.3.4/", "1.2.3.4", {}, OB_URL_IPADDR},
      {"address out of range", "http://1.2.3.256/", "1.2.3.256", {}},
      {"address octal and hex", "http://010.0X10.1.1/", "8.16.1.1", {}, OB_URL_IPADDR},
      {"address with letters after", "http://1.2.3.4abc", "1.2.3.4", {}, OB_URL_IPADDR},
      {"address with a doubled dot", "http://1..2.3.4/", "1.2.3.4", {}, OB_URL_IPADDR},
      {"address with a trailing dot", "http://1.2.3.4./", "1.2.3.4", {}, OB_URL_IPADDR},
      {"three parts, the last filling two bytes",
       "http://10.1.515/",
       "10.1.2.3",
       {},
       OB_URL_IPADDR},
      {"one decimal number", "http://167838211/", "10.1.2.3", {}, OB_URL_IPADDR},
      {"one hexadecimal number", "http://0xa010203/", "10.1.2.3", {}, OB_URL_IPADDR},
      {"two parts, octal", "http://012.0201003/", "10.1.2.3", {}, OB_URL_IPADDR},
      {"three parts", "http://1.2.3/", "1.2.0.3", {}, OB_URL_IPADDR},
      {"short form out of range", "http://1.2.65536/", "1.2.65536", {}},
      {"number too large", "http://4294967296/", "4294967296", {}},
      {"a name ending in a number is no address", "http://a.1/", "A.1", {}},
      {"IPv6 literal",
       "http://[2001:DB8:0:0:0:0:0:1]:8080/x",
       "[2001:DB8::1]",
       {"X"},
       OB_URL_IPADDR},
      {"IPv6 literals differ past their first group",
       "http://[2001:db8::2]/",
       "[2001:DB8::2]",
       {},
       OB_URL_IPADDR},
      {"IPv6 one zero group stays",
       "http://[1:0:2:3:4:5:6:7]",
       "[1:0:2:3:4:5:6:7]",
       {},
       OB_URL_IPADDR},
      {"IPv6 first longest zero run",
       "http://[1:0:0:2:0:0:3:4]",
       "[1::2:0:0:3:4]",
       {},
       OB_URL_IPADDR},
      {"IPv6 loopback", "http://[::1]/", "[::1]", {}, OB_URL_IPADDR},
      {"IPv4-mapped IPv6", "http://[::ffff:10.1.2.3]/", "10.1.2.3", {}, OB_URL_IPADDR},
      {"IPv6 with user and port", "http://u:p@[::ffff:a01:203]:443", "10.1.2.3", {}, OB_URL_IPADDR},
      {"IPv6 in the form a proxy sends for HTTPS",
       "[2001:db8::1]:443",
       "[2001:DB8::1]",
       {},
       OB_URL_IPADDR},
      {"IPv6 literal without its bracket", "http://[2001:db8::1/", "[2001:DB8::1", {}},
      {"not an address in brackets", "http://[abc]/", "[ABC]", {}},
      {"address too long", "http://1.2.3.4.5/", "1.2.3.4.5", {}},
      {"address after user and before port",
       "http://u@0177.0.0.1:80/",
       "127.0.0.1",
       {},
       OB_URL_IPADDR},

      // Path segments.
      {"escaped tilde",
       "http://h/%7euser/page",
       "H",
       {"~USER", "PAGE"},
       OB_URL_PERSONAL,
       0,
       OB_CONTROL_PATH},
      {"tilde",
       "http://h/a/~b/c.htm",
       "H",
       {"A", "~B", "C.HTM"},
       OB_URL_PERSONAL,
       1,
       OB_CONTROL_URL},
      {"last tilde wins", "http://h/~a/b/~c/d", "H", {"~A", "B", "~C", "D"}, OB_URL_PERSONAL, 2},
      {"tilde escape inside a segment stays", "http://h/a%7Eb", "H", {"A%7EB"}},
      {"other escapes in the path stay", "http://h/%41", "H", {"%41"}},
      {"empty segments", "http://h/a//b/", "H", {"A", "", "B"}},
      {"leading empty segment", "http://h//a", "H", {"", "A"}},
      {"25 segments keep 20", numbered_path("http://h", 25), "H", numbers(20)},
      {"20 segments", numbered_path("http://h", 20), "H", numbers(20)},
      {"news", "news:comp.lang.c", "COMP", {"LANG", "C"}, 0, -1, OB_CONTROL_PATH},
      {"news without a dot", "NEWS:comp", "COMP", {}, 0, -1, OB_CONTROL_SITE},
      {"news with a query", "news:a.b?c.d", "A", {"B"}, OB_URL_QUERY},
      {"news alone", "news:", "", {}},

      // Cuts at the limits.
      {"host cut to 255", "http://" + a300 + "/x", A255, {"X"}},
      {"host of 255", "http://" + std::string(255, 'a'), A255, {}},
      {"work text cut at 511: the slash is out",
       "http://" + std::string(511, 'a') + "/x",
       A255,
       {}},
      {"work text cut at 511: the slash is last",
       "http://" + std::string(510, 'a') + "/x",
       A255,
       {}},
      {"work text cut at 511: one path character",
       "http://" + std::string(509, 'a') + "/x",
       A255,
       {"X"}},
      {"work text cut without a scheme", std::string(509, 'a') + "/xy", A255, {"X"}},
      {"segment of 127", "http://h/" + std::string(127, 'b'), "H", {std::string(127, 'B')}},
      {"segment cut to 127", "http://h/" + std::string(200, 'b'), "H", {std::string(127, 'B')}},
      {"path beyond the work text", "h/" + repeat("abcdefghi/", 60), "H",
       std::vector<std::string>(20, "ABCDEFGHI")},
      {"escape at the work text's end",
       "http://" + std::string(509, 'a') + "%4",
       std::string(254, 'A') + "%",
       {}},
  };
}

TEST(ParseUrl, Table) {
  for (const ParseCase& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    auto url = exact_copy(c.url);
    OB_URLPARTS parts{};
    ASSERT_EQ(parse_url(&parts, url.get()), 1);
    EXPECT_EQ(std::string(parts.host), c.host);
    EXPECT_EQ(static_cast<int>(parts.flags), static_cast<int>(c.flags));
    ASSERT_EQ(parts.segment_count, static_cast<int>(c.segments.size()));
    for (size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ(std::string(parts.segments[i]), c.segments[i]) << "segment " << i;
    }
    if (c.flags & OB_URL_PERSONAL) {
      EXPECT_EQ(parts.personal_segment, c.personal);
    }
    EXPECT_EQ(std::string(url.get()), c.url) << "the URL text is not written";

    char host[OB_HOST_SIZE];
    std::memset(host, 'x', sizeof host);
    const OB_RC rc = OB_ParseUrl(url.get(), host);
    EXPECT_EQ(std::string(host), c.host) << "OB_ParseUrl's host";
    if (c.result != kAny) {
      EXPECT_EQ(rc, static_cast<OB_RC>(c.result));
    }
  }
}

// Writings of one host that browsers (or a proxy before the engine) treat as
// the same: every spelling of a cause must reach the same host and flags, or
// a list entry and the request miss each other.
struct SpellingCase {
  std::string cause;
  std::string host;
  uint8_t flags;
  std::vector<std::string> spellings;
};

TEST(ParseUrl, SpellingsOfOneHost) {
  const SpellingCase cases[] = {
      {"symbols and emoji: allowed by browsers, refused by strict IDNA 2008",
       "XN--LS8H.EXAMPLE",
       0,
       {"http://\xf0\x9f\x92\xa9.example/", "http://%F0%9F%92%A9.Example/",
        "http://xn--ls8h.example/"}},
      {"a symbol beside a Unicode label",
       "XN--N3H.XN--BCHER-KVA.NET",
       0,
       {"http://\xe2\x98\x83.b\xc3\xbc"
        "cher.net/",
        "http://xn--n3h.xn--bcher-kva.net/"}},
      {"hyphens in places strict IDNA refuses",
       "XN--AA---3RA.AB--CD.XN----EHA.XN--BCHER-KVA.EXAMPLE",
       0,
       {"http://aa--\xc3\xbc.ab--cd.-\xc3\xbc.b\xc3\xbc"
        "cher.example/",
        "http://AA--%C3%9C.ab--cd.-%C3%BC.B%C3%BC"
        "cher.example/",
        "http://xn--aa---3ra.ab--cd.xn----eha.xn--bcher-kva.example/"}},
      {"hyphens around a piece that maps to ASCII",
       "XN--BCHER-KVA.A--B.EXAMPLE",
       0,
       {"http://b\xc3\xbc"
        "cher.\xef\xbd\x81--b.example/",  // fullwidth "a"
        "http://xn--bcher-kva.a--b.example/"}},
      {"full stops that map to a dot, trailing ones included",
       "XN--BCHER-KVA.EXAMPLE",
       0,
       {"http://b\xc3\xbc"
        "cher\xe3\x80\x82"
        "example\xe3\x80\x82/",
        "http://b\xc3\xbc"
        "cher\xef\xbc\x8e"
        "example\xef\xbd\xa1.",
        "http://b\xc3\xbc"
        "cher.example./",
        "http://xn--bcher-kva.example/"}},
      {"a special scheme without slashes",
       "HOST.DOM",
       0,
       {"http:host.dom/", "HTTPS:host.dom", "ws:u:p@host.dom:80/", "http://host.dom/"}},
      {"an embedded URL after a scheme without slashes",
       "A.DOM",
       OB_URL_QUERY,
       {"http:a.dom/r?u=http://b.dom/c", "http://a.dom/r?u=http://b.dom/c"}},
      {"controls and blanks around the URL",
       "HOST.DOM",
       0,
       {" http://host.dom/", "\x01\x1f http://host.dom", "http://host.dom \x7f",
        "\t http://host.dom/\x01 \x02", "http://host.dom\x0b"}},
      {"an IPv6 zone",
       "[FE80::1]",
       OB_URL_IPADDR,
       {"http://[fe80::1%25eth0]/", "http://[fe80::1%eth0]:8080/", "[fe80::1%25eth0]:443",
        "http://[FE80:0::1]/"}},
      {"escaped IPv6 brackets, as a proxy logs them",
       "[FE80::1]",
       OB_URL_IPADDR,
       {"http://%5Bfe80::1%5D/", "http://u@%5bfe80::1%5d:80/x", "%5Bfe80::1%5D:443",
        "http://%5Bfe80::1%25eth0%5D/", "http://[fe80::1]/"}},
      {"escaped brackets around an IPv4-mapped address",
       "10.1.2.3",
       OB_URL_IPADDR,
       {"http://%5B::ffff:10.1.2.3%5D/", "http://10.1.2.3/"}},
  };
  for (const SpellingCase& c : cases) {
    SCOPED_TRACE(c.cause);
    for (const std::string& spelling : c.spellings) {
      SCOPED_TRACE(spelling);
      auto url = exact_copy(spelling);
      OB_URLPARTS parts{};
      parse_url(&parts, url.get());
      EXPECT_EQ(std::string(parts.host), c.host);
      EXPECT_EQ(static_cast<int>(parts.flags), static_cast<int>(c.flags));
    }
  }
}

// Names IDNA cannot convert stay as written rather than losing labels.
TEST(ParseUrl, UnicodeNamesNoConversionAccepts) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://xn--\xc3\xbc.example/", "XN--\xc3\xbc.EXAMPLE"},  // "xn--" before Unicode
      {"http://\xcc\x88"
       "a.example/",
       "\xcc\x88"
       "A.EXAMPLE"},  // a leading combining mark
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    OB_URLPARTS parts{};
    auto extras = std::make_unique<UrlExtras>();
    parse_url(&parts, c.url, extras.get());
    EXPECT_STREQ(parts.host, c.host);
    EXPECT_FALSE(extras->host_converted);
  }
}

TEST(ParseUrl, OnlyTheParsedFieldsAreWritten) {
  // The record also carries the lookup's result; parsing leaves it alone.
  OB_URLPARTS parts{};
  parts.kind = 3;
  parts.matched_depth = 7;
  parts.cat_lo = 0x11;
  parts.cat_hi = 0x22;
  parts.entry_flags = 1;
  std::memset(parts.key, 0xAB, sizeof parts.key);
  parts.flags = 0xFF;
  parse_url(&parts, "http://h/a");
  EXPECT_EQ(parts.flags, 0) << "flags are cleared first";
  EXPECT_EQ(parts.kind, 3);
  EXPECT_EQ(parts.matched_depth, 7);
  EXPECT_EQ(parts.cat_lo, 0x11u);
  EXPECT_EQ(parts.cat_hi, 0x22u);
  EXPECT_EQ(parts.entry_flags, 1u);
  for (uint8_t b : parts.key) EXPECT_EQ(b, 0xAB);
}

TEST(ParseUrl, AMissingTextParsesAsEmpty) {
  OB_URLPARTS parts{};
  EXPECT_EQ(parse_url(&parts, nullptr), 1);
  EXPECT_STREQ(parts.host, "");
  EXPECT_EQ(parts.segment_count, 0);
  char host[OB_HOST_SIZE] = "old";
  EXPECT_EQ(OB_ParseUrl(nullptr, host), static_cast<OB_RC>(OB_CONTROL_SITE));
  EXPECT_STREQ(host, "");
  EXPECT_EQ(OB_ParseUrl("http://h/a.b", nullptr), static_cast<OB_RC>(OB_CONTROL_URL))
      << "no host output: the result still comes back";
}

struct DottedIpv4Case {
  const char* text;
  int result;
  const char* after;  // the text afterwards
};

TEST(CanonicalizeDottedIpv4, Table) {
  const DottedIpv4Case cases[] = {
      {"1.2.3.4", 1, "1.2.3.4"},
      {"010.0X10.1.1", 1, "8.16.1.1"},
      {"0x0A.0xff.0377.00", 1, "10.255.255.0"},
      {"1.2.3.4ABC", 1, "1.2.3.4"},
      {"1..2.3.4", 1, "1.2.3.4"},
      {".1.2.3.4.", 1, "1.2.3.4"},
      {"0x.0xG.0.0", 1, "0.0.0.0"},  // a "0x" without a hexadecimal digit reads as 0
      {"08.09.1.1", 1, "0.0.1.1"},   // octal digits end at 8 and 9
      {"255.255.255.255", 1, "255.255.255.255"},
      {"000000000000000000001.2.3.4", 1, "1.2.3.4"},
      {"1.2.3", 0, "1.2.3"},
      {"1.2.3.4.5", 0, "1.2.3.4.5"},
      {"1.2.3.4.a", 0, "1.2.3.4.a"},
      {"1.2.3.256", 0, "1.2.3.256"},
      {"0x100.1.1.1", 0, "0x100.1.1.1"},
      {"99999999999999999999999.1.1.1", 0, "99999999999999999999999.1.1.1"},
      {"a.2.3.4", 0, "a.2.3.4"},
      {"1.2.3.x", 0, "1.2.3.x"},
      {"-1.2.3.4", 0, "-1.2.3.4"},
      {" 1.2.3.4", 0, " 1.2.3.4"},
      {"+1.2.3.4", 0, "+1.2.3.4"},
      {"HOST.DOM", 0, "HOST.DOM"},
      {"", 0, ""},
      {".", 0, "."},
      {"....", 0, "...."},
  };
  for (const DottedIpv4Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = exact_copy(c.text);
    EXPECT_EQ(canonicalize_dotted_ipv4(text.get()), c.result);
    EXPECT_STREQ(text.get(), c.after);
  }
  EXPECT_EQ(canonicalize_dotted_ipv4(nullptr), 0);
}

struct StrSepCase {
  const char* text;
  const char* delims;
  std::vector<std::string> tokens;
};

TEST(NextToken, Table) {
  const StrSepCase cases[] = {
      {"a/b", "/", {"a", "b"}},
      {"a", "/", {"a"}},
      {"", "/", {""}},
      {"/", "/", {"", ""}},
      {"a//b/", "/", {"a", "", "b", ""}},
      {"a,b;c", ",;", {"a", "b", "c"}},
      {"abc", "", {"abc"}},
  };
  for (const StrSepCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = exact_copy(c.text);
    char* cursor = text.get();
    std::vector<std::string> tokens;
    while (cursor != nullptr) {
      char* before = cursor;
      char* token = next_token(&cursor, c.delims);
      ASSERT_EQ(token, before) << "the token starts at the cursor";
      tokens.push_back(token);
    }
    EXPECT_EQ(tokens, c.tokens);
    EXPECT_EQ(next_token(&cursor, c.delims), nullptr) << "no cursor, no token";
    EXPECT_EQ(cursor, nullptr);
  }
}

struct StriStrCase {
  const char* text;
  const char* needle;
  int at;  // -1: not found
};

TEST(FindIgnoringCase, Table) {
  const StriStrCase cases[] = {
      {"Hello World", "WORLD", 6},
      {"Hello World", "o w", 4},
      {"abc", "", 0},
      {"", "", 0},
      {"", "a", -1},
      {"abc", "abcd", -1},
      {"aaab", "AAB", 1},
      {"http://x", "://", 4},
      {"ab", "B", 1},
      {"news:", "NEWS:", 0},
      {"a[b", "A{B", -1},  // only letters fold
  };
  for (const StriStrCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.needle);
    auto text = exact_copy(c.text);
    const char* found = find_ignoring_case(text.get(), c.needle);
    if (c.at < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, text.get() + c.at);
    }
  }
}

// Runs a body with the engine log on, in a fresh working directory, and
// returns what it wrote to "ob.log".
template <typename Body>
std::string logged(Body body) {
  char dir[] = "/tmp/obprsurl_test.XXXXXX";
  if (mkdtemp(dir) == nullptr) return "mkdtemp failed";
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  g_engine_log_on = 1;
  open_engine_log();
  body();
  close_engine_log();
  g_engine_log_on = 0;
  std::filesystem::current_path(previous);
  std::ifstream in(std::string(dir) + "/ob.log");
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove_all(dir);
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The canonical path beside the written one: what lookups try as the second
// form. "" stands for "the same as written" (no second form).
TEST(ParseUrl, CanonicalPath) {
  const struct {
    const char* url;
    std::vector<std::string> canonical;  // empty: no second form
    int port = -1;
  } cases[] = {
      {"http://h/a/b.html", {}},
      {"http://h:8080/a/", {}, 8080},
      {"[::1]:443", {}, 443},
      {"http://h:99999/", {}},
      {"http://h//a/", {"A"}},
      {"http://h/./a/.", {"A"}},
      {"http://h/x/../a", {"A"}},
      {"http://h/../../a", {"A"}},
      {"http://h/x/%2e%2E/a", {"A"}},
      {"http://h/x/.%2e/a", {"A"}},
      {"http://h/%70ath/", {"PATH"}},
      {"http://h/a%7Cb/%7euser", {"A|B", "~USER"}},
      {"http://h/b%C3%BCcher",
       {"B\xc3\xbc"
        "CHER"}},
      {"http://h/a%2Fb/%3F/%25%37%30", {"A%2FB", "%3F", "%2570"}},  // delimiters stay escaped
      {"http://h/%%37%30", {"P"}},
      {"http://h\\a\\b", {"A", "B"}},
      {"http://h/a/b?x=/../..", {}},
      {"http://h/a/../b?x=1", {"B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    OB_URLPARTS parts{};
    auto extras = std::make_unique<UrlExtras>();
    parse_url(&parts, c.url, extras.get());
    EXPECT_EQ(extras->port, c.port);
    ASSERT_EQ(extras->canonical_differs, !c.canonical.empty());
    if (c.canonical.empty()) continue;
    const OB_URLPARTS& canonical = extras->canonical;
    EXPECT_STREQ(canonical.host, parts.host);
    ASSERT_EQ(canonical.segment_count, static_cast<int>(c.canonical.size()));
    for (size_t i = 0; i < c.canonical.size(); ++i) {
      EXPECT_EQ(std::string(canonical.segments[i]), c.canonical[i]) << "segment " << i;
    }
  }
  // A ".." past the twentieth segment still takes its segment away.
  OB_URLPARTS parts{};
  auto extras = std::make_unique<UrlExtras>();
  const std::string long_path = numbered_path("http://h", 25) + "/../../../../../../x";
  parse_url(&parts, long_path.c_str(), extras.get());
  ASSERT_TRUE(extras->canonical_differs);
  ASSERT_EQ(extras->canonical.segment_count, 20);
  EXPECT_STREQ(extras->canonical.segments[18], "19");
  EXPECT_STREQ(extras->canonical.segments[19], "X");
}

struct LogCase {
  const char* url;
  const char* work_area;
  const char* result_name;
};

TEST(OB_ParseUrl, LogsEntryTextWorkAreaAndTheResultsName) {
  const LogCase cases[] = {
      {"http://u:secret@host.dom:80/a.html", "host.dom", "OB_CONTROL_URL"},
      {"host.dom/dir/", "host.dom", "OB_CONTROL_PATH"},
      {"host.dom", "host.dom", "OB_CONTROL_SITE"},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.url);
    char host[OB_HOST_SIZE];
    const std::vector<std::string> lines = lines_of(logged([&] { OB_ParseUrl(c.url, host); }));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(" - ./obprsurl, Ln# "), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(", OB_ParseUrl")) << lines[0];
    EXPECT_EQ(lines[1], std::string("  Url=") + c.url);
    EXPECT_EQ(lines[2], std::string("WorkAREA = ") + c.work_area);
    EXPECT_NE(lines[3].find(" - ./obprsurl, Ln# "), std::string::npos) << lines[3];
    EXPECT_TRUE(lines[3].ends_with(std::string(", OB_ParseUrl returned:") + c.result_name))
        << lines[3];
  }
}

// What must hold of every parsed record, whatever the text: "" or what broke.
std::string limits_broken(const OB_URLPARTS& p) {
  const void* host_end = std::memchr(p.host, '\0', sizeof p.host);
  if (host_end == nullptr || std::strlen(p.host) > OB_HOST_SIZE - 1) return "host unterminated";
  if (p.segment_count < 0 || p.segment_count > OB_MAX_SEGMENTS) return "segment count";
  if (p.flags & ~(OB_URL_PERSONAL | OB_URL_IPADDR | OB_URL_QUERY)) return "unknown flag";
  if ((p.flags & OB_URL_PERSONAL) &&
      (p.personal_segment < 0 || p.personal_segment >= p.segment_count)) {
    return "personal segment out of range";
  }
  for (const char* c = p.host; *c != '\0'; ++c) {
    if (*c >= 'a' && *c <= 'z') return "lower case in the host";
  }
  for (int i = 0; i < p.segment_count; ++i) {
    if (std::memchr(p.segments[i], '\0', OB_SEGMENT_SIZE) == nullptr) {
      return "segment " + std::to_string(i) + " unterminated";
    }
    for (const char* c = p.segments[i]; *c != '\0'; ++c) {
      if (*c >= 'a' && *c <= 'z') return "lower case in segment " + std::to_string(i);
    }
  }
  if ((p.flags & OB_URL_IPADDR) && p.host[0] != '[') {
    char again[OB_HOST_SIZE];
    std::memcpy(again, p.host, sizeof again);
    if (canonicalize_dotted_ipv4(again) != 1 || std::strcmp(again, p.host) != 0)
      return "address not canonical";
  }
  return "";
}

// The whole content of a file, gunzipped when it is compressed (zlib reads
// plain files unchanged).
std::string read_file(const std::filesystem::path& path) {
  std::unique_ptr<gzFile_s, int (*)(gzFile)> in(gzopen(path.c_str(), "rb"), gzclose);
  std::string text;
  if (!in) return text;
  char buf[1 << 16];
  for (int n; (n = gzread(in.get(), buf, sizeof buf)) > 0;) text.append(buf, n);
  return text;
}

void append_lines(const std::string& text, std::vector<std::string>& out) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
}

// The URL texts of a URL test-data file: the values of its "input", "base"
// and "href" members.
void append_json_urls(const std::string& text, std::vector<std::string>& out) {
  json_members::for_each_string_member(text, [&](const std::string& name, std::string& value) {
    if (name == "input" || name == "base" || name == "href") out.push_back(std::move(value));
  });
}

TEST(ParseUrlRobustness, EveryUrlOfTheSharedDataStaysInsideTheRecord) {
  const std::filesystem::path dir = std::filesystem::path(SHARED_DATA_DIR) / "urls";
  if (!std::filesystem::is_directory(dir)) {
    GTEST_SKIP() << "no shared URL data at " << dir << ": robustness run skipped";
  }
  int failures = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::vector<std::string> urls;
    if (name.ends_with(".json")) {
      append_json_urls(read_file(entry.path()), urls);
    } else if (name.ends_with(".urls") || name.ends_with(".urls.gz")) {
      append_lines(read_file(entry.path()), urls);
    } else {
      continue;
    }
    EXPECT_FALSE(urls.empty()) << "no URL read from " << name;
    for (const std::string& text : urls) {
      auto url = exact_copy(text);
      OB_URLPARTS parts{};
      parse_url(&parts, url.get());
      std::string broken = limits_broken(parts);
      char host[OB_HOST_SIZE];
      const OB_RC rc = OB_ParseUrl(url.get(), host);
      if (broken.empty() && std::strcmp(host, parts.host) != 0) broken = "OB_ParseUrl's host";
      if (broken.empty() && (rc < OB_CONTROL_SITE || rc > OB_CONTROL_URL)) broken = "result";
      if (!broken.empty()) {
        ADD_FAILURE() << name << ": " << broken << " for " << text;
        if (++failures == 10) return;  // enough to go on; the rest would repeat them
      }
    }
  }
}

}  // namespace

}  // namespace obrix
