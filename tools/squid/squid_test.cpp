// vetter-squid's line protocol without processes: request lines, result
// mappings, reply lines and the line assembler.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "daemon_child.h"
#include "squid_bridge.h"
#include "squid_protocol.h"
#include "squid_verdict.h"
#include "toolkit.h"

namespace vetter {
namespace {

// Both modes go through the same parser but order their fields differently. An acl line is client,
// URL, referrer; a rewrite line is URL, client/name, user, method, then key=value pairs, of which
// `referer=` gives the referrer. A "-" as the referrer comes out as an empty string.
TEST(SquidLine, Parses) {
  struct Row {
    SquidMode mode;
    const char* line;
    const char* channel;
    const char* url;
    const char* client;
    const char* referrer;
    // The acl rows carry no method, so there a CONNECT has to be told from the URL's HOST:PORT
    // form.
    bool connect;
  };
  const Row rows[] = {
      {SquidMode::acl, "10.0.0.1 http://a.example/ -", "", "http://a.example/", "10.0.0.1", "",
       false},
      {SquidMode::acl, "7 10.0.0.1 http://a.example/x%20y%2541 http://r.example/a%20b -", "7",
       "http://a.example/x%20y%2541", "10.0.0.1", "http://r.example/a b", false},
      {SquidMode::acl, "12 ::ffff:10.0.0.2 a.example:443 -", "12", "a.example:443",
       "::ffff:10.0.0.2", "", true},
      {SquidMode::acl, "0 10.0.0.1 http://a.example/%00x", "0", "http://a.example/%00x", "10.0.0.1",
       "", false},
      {SquidMode::rewrite, "3 http://a.example/%20 10.0.0.3/- - GET myip=1.2.3.4 myport=3128", "3",
       "http://a.example/%20", "10.0.0.3", "", false},
      {SquidMode::rewrite, "a.example:443 10.0.0.3/host.lan alice CONNECT", "", "a.example:443",
       "10.0.0.3", "", true},
      {SquidMode::rewrite, "1 http://a.example/ 10.0.0.3/- - GET referer=http%3A//r.example/", "1",
       "http://a.example/", "10.0.0.3", "http://r.example/", false},
      {SquidMode::rewrite, "1 http://a.example/ 10.0.0.3/- - GET referer=-", "1",
       "http://a.example/", "10.0.0.3", "", false},
      // Squid's %/ quoting: quotes group, backslashes escape, a tab is no
      // separator. What it wrote is undone, so the URL is the one fetched.
      {SquidMode::acl, R"(2 10.0.0.1 http://a.example/~u/q\"x\\y/%7E "http://r.example/a b" -)",
       "2", "http://a.example/~u/q\"x\\y/%7E", "10.0.0.1", "http://r.example/a b", false},
      {SquidMode::acl, "2 10.0.0.1 http://a.example/b\xc3\xbc r.example/a\tb -", "2",
       "http://a.example/b\xc3\xbc", "10.0.0.1", "r.example/a\tb", false},
      {SquidMode::acl, R"(2 "10.0.0.1" "http://a.example/\r" -)", "2", "http://a.example/\r",
       "10.0.0.1", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // A fresh request for each row, so that a field the parser fails to set cannot pass on a value
    // left by the row before.
    SquidRequest r;
    std::string error;
    // A line that does not parse ends the test here, since its fields would mean nothing; the
    // comparisons below go on after a mismatch and report each wrong field.
    ASSERT_TRUE(parse_squid_line(row.line, row.mode, &r, &error)) << error;
    EXPECT_EQ(r.channel, row.channel);
    EXPECT_EQ(r.url, row.url);
    EXPECT_EQ(r.client, row.client);
    EXPECT_EQ(r.referrer, row.referrer);
    EXPECT_EQ(r.connect, row.connect);
  }
}

TEST(SquidLine, RefusesLinesWithoutTheirFieldsButKeepsTheChannel) {
  // The rows stop at different fields: nothing after the channel, a client without a URL, a URL
  // without a client. A "-" where the URL belongs counts as no URL, in either mode.
  const std::pair<SquidMode, const char*> rows[] = {
      {SquidMode::acl, "5"},
      {SquidMode::acl, "5 10.0.0.1"},
      {SquidMode::acl, "5 10.0.0.1 -"},
      {SquidMode::rewrite, "5 http://a.example/"},
      {SquidMode::rewrite, "5 - 10.0.0.1/-"},
  };
  for (const auto& [mode, line] : rows) {
    SquidRequest r;
    std::string error;
    EXPECT_FALSE(parse_squid_line(line, mode, &r, &error)) << line;
    // The channel has to be stored before the parser finds a field missing; without it a refusal
    // could not be matched to its request when several are under way.
    EXPECT_EQ(r.channel, "5") << line;
    EXPECT_FALSE(error.empty());
  }
}

// A CONNECT with an SNI field is judged by its target and, when the engine
// reads the name as another host, by SNI:PORT too; a field that is no host
// name leaves the CONNECT to its target alone.
TEST(SquidLine, AConnectIsJudgedByItsTargetAndItsSni) {
  struct Row {
    SquidMode mode;
    const char* line;
    const char* url;
    const char* sni;
    const char* sni_url;  // "": no request of its own
    bool address_target;
  };
  const Row rows[] = {
      {SquidMode::acl, "1 10.0.0.1 127.0.0.1:8443 - casino.example.net -", "127.0.0.1:8443",
       "casino.example.net", "casino.example.net:8443", true},
      {SquidMode::acl, "1 10.0.0.1 [::1]:443 - Casino.Example.NET. -", "[::1]:443",
       "Casino.Example.NET", "Casino.Example.NET:443", true},
      {SquidMode::acl, "1 10.0.0.1 127.0.0.1:443 - a.example.. -", "127.0.0.1:443", "a.example",
       "a.example:443", true},
      {SquidMode::acl, "1 10.0.0.1 127.0.0.1 - a.example", "127.0.0.1", "a.example", "a.example",
       true},
      {SquidMode::acl, "1 10.0.0.1 casino.example.net:443 - news.example.org",
       "casino.example.net:443", "news.example.org", "news.example.org:443", false},
      // The name of the target itself, however spelled, is asked about once.
      {SquidMode::acl, "1 10.0.0.1 A.Example:443 - a.example.", "A.Example:443", "a.example", "",
       false},
      {SquidMode::acl, "1 10.0.0.1 2130706433:443 - 127.0.0.1", "2130706433:443", "127.0.0.1", "",
       false},
      {SquidMode::acl, "1 10.0.0.1 127.0.0.1:443 - - -", "127.0.0.1:443", "", "", false},
      {SquidMode::acl, "1 10.0.0.1 127.0.0.1:443 -", "127.0.0.1:443", "", "", false},
      {SquidMode::acl, R"(1 10.0.0.1 127.0.0.1:443 - "a.example x")", "127.0.0.1:443", "", "",
       false},
      {SquidMode::acl, "1 10.0.0.1 127.0.0.1:443 - a.example/x", "127.0.0.1:443", "", "", false},
      {SquidMode::acl, "1 10.0.0.1 127.0.0.1:443 - a.example%3A1", "127.0.0.1:443", "", "", false},
      // Not a CONNECT: its URL names its host itself.
      {SquidMode::acl, "1 10.0.0.1 http://b.example/ - a.example", "http://b.example/", "a.example",
       "", false},
      {SquidMode::rewrite, "1 127.0.0.1:443 10.0.0.3/- - CONNECT myip=127.0.0.1 sni=a.example",
       "127.0.0.1:443", "a.example", "a.example:443", true},
      {SquidMode::rewrite, "1 127.0.0.1:443 10.0.0.3/- - CONNECT sni=- referer=-", "127.0.0.1:443",
       "", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    SquidRequest r;
    std::string error;
    ASSERT_TRUE(parse_squid_line(row.line, row.mode, &r, &error)) << error;
    EXPECT_TRUE(r.connect || r.url.find("://") != std::string::npos);
    EXPECT_EQ(r.url, row.url);
    EXPECT_EQ(r.sni, row.sni);
    EXPECT_EQ(r.sni_url, row.sni_url);
    EXPECT_EQ(r.address_target, row.address_target);
  }
}

// Policies name IPv4 addresses: an IPv6 client has one only through
// --ipv6-client, and a client field that is no address never has one.
TEST(SquidLine, OnlyIpv4ClientsAndMappedIpv6OnesHaveAPolicyAddress) {
  SquidOptions mapped;
  // Only this option set has an address for IPv6 clients; the default options used beside it have
  // none.
  mapped.ipv6_client = parse_ipv4("10.9.9.9");
  struct Row {
    const char* client;
    SquidClient kind;
    const char* address;  // with no mapping; nullptr: none
    const char* mapped;   // with --ipv6-client 10.9.9.9
  };
  const Row rows[] = {
      {"10.0.0.1", SquidClient::ipv4, "10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.2", SquidClient::ipv4, "10.0.0.2", "10.0.0.2"},
      {"::FFFF:10.0.0.3", SquidClient::ipv4, "10.0.0.3", "10.0.0.3"},
      {"::1", SquidClient::ipv6, nullptr, "10.9.9.9"},
      {"2001:db8::5", SquidClient::ipv6, nullptr, "10.9.9.9"},
      {"::10.0.0.4", SquidClient::ipv6, nullptr, "10.9.9.9"},  // IPv4-compatible: not mapped
      {"-", SquidClient::other, nullptr, nullptr},
      {"host.lan", SquidClient::other, nullptr, nullptr},
      {"10.0.0.256", SquidClient::other, nullptr, nullptr},
      {"::1%25lo", SquidClient::other, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.client);
    SquidRequest r;
    std::string error;
    // Client and URL are enough in acl mode; the referrer may be left out. None of the clients is
    // made of digits only, so none is mistaken for a channel-ID.
    ASSERT_TRUE(parse_squid_line(std::string(row.client) + " http://a.example/", SquidMode::acl, &r,
                                 &error));
    EXPECT_EQ(r.client_kind, row.kind);
    // Both sides are optionals, so a row without an address demands an empty result and not merely
    // a zero one.
    EXPECT_EQ(policy_address(r, {}), row.address ? parse_ipv4(row.address) : std::nullopt);
    EXPECT_EQ(policy_address(r, mapped), row.mapped ? parse_ipv4(row.mapped) : std::nullopt);
  }
}

TEST(SquidText, EscapesAndQuotes) {
  // Hex digits count in either case. A percent sign without two hex digits after it stays as text,
  // be it "%zz" or a "%4" cut off by the end.
  EXPECT_EQ(url_unescape("a%2fb%2Fc%zz%4"), "a/b/c%zz%4");
  // The separators of a URL are escaped too, so that a whole URL can be one query value inside a
  // block URL without ending it at its own "&".
  EXPECT_EQ(url_escape("http://a.b/x y?q=1&r=\"~\""),
            "http%3A%2F%2Fa.b%2Fx%20y%3Fq%3D1%26r%3D%22~%22");
  // CR and LF turn into two-character escapes, which keeps the reply on one line, while the tab
  // becomes the single blank before the dot.
  EXPECT_EQ(quoted("say \"hi\"\\ \r\n\t."), R"("say \"hi\"\\ \r\n .")");
}

// A long answer as vetterd writes it for vetter-squid.
LongAnswer answer(uint32_t result, uint32_t cat_lo, std::string text = "", uint32_t flags = 0,
                  int32_t delay = 0, int32_t type = 0) {
  LongAnswer a;
  // decide() reads neither the length nor the id, so the 20 and the 1 have no effect on a verdict;
  // framing has a test of its own.
  a.record = ur_resp{20, 1, result, cat_lo, 0};
  // The size has to be taken before the text is moved away below. A type of 1 marks the text as a
  // block URL, the default 0 as a message.
  a.more = ur_resp_more{delay, type, flags, static_cast<int32_t>(text.size())};
  a.text = std::move(text);
  return a;
}

TEST(SquidVerdict, ResultsMapAsTheOptionsSay) {
  const uint32_t gb = 0x100;  // Gambling
  // Each set departs from the defaults in one option. The defaults, used by rows with {}, warn on
  // coach, hold on delay and block on errors.
  SquidOptions coach_blocks, coach_allows, delay_allows, delay_blocks, error_allows;
  coach_blocks.coach = SquidOptions::Coach::block;
  coach_allows.coach = SquidOptions::Coach::allow;
  delay_allows.delay = SquidOptions::Delay::allow;
  delay_blocks.delay = SquidOptions::Delay::block;
  error_allows.error_allows = true;
  const std::string said = "No gambling: http://c.example/ (Gambling)";
  // As long as an answer's text may be, to show that the "..." is added after a cut text and not
  // squeezed into it.
  const std::string full(kMaxAnswerText, 'm');
  struct Row {
    const char* what;
    LongAnswer answer;
    SquidOptions options;
    bool connect;
    bool block;
    bool coach;
    // Set for requests that pass as well, where the reply leaves it out: a coached page that needs
    // no warning still carries "Sure?". Only a plain allow leaves it empty.
    std::string message;  // what the page shows
    // Nonzero only when the delay option is to hold: 30 stays 30 by default and becomes 0 when
    // delays are allowed or blocked.
    int hold;
  };
  // A coach answer blocks if the request is a CONNECT or the warning flag is set, and is a coach
  // page only if it blocks and is no CONNECT. So a flagged page gives block and coach, an
  // unflagged page neither, and an unflagged CONNECT block alone. Deny-all ignores the text sent
  // with it and shows its own wording.
  const Row rows[] = {
      {"allow", answer(UR_ALLOW, gb), {}, false, false, false, "", 0},
      {"deny without a message", answer(UR_DENY, gb), {}, false, true, false, "Gambling", 0},
      {"deny with its message", answer(UR_DENY, gb, said), {}, false, true, false, said, 0},
      {"deny by a rule",
       answer(UR_DENY, 0),
       {},
       false,
       true,
       false,
       "A rule of the filter policy",
       0},
      {"a cut message says so",
       answer(UR_DENY, gb, full, kAnswerCut),
       {},
       false,
       true,
       false,
       full + "...",
       0},
      {"deny-all keeps its text",
       answer(UR_DENY_ALL, 0, "All HTTP Traffic Denied"),
       {},
       false,
       true,
       false,
       "All traffic is denied for this client",
       0},
      {"coach, warned",
       answer(UR_COACH, gb, "Sure?", kAnswerWarns),
       {},
       false,
       true,
       true,
       "Sure?",
       0},
      {"coach, no warning needed",
       answer(UR_COACH, gb, "Sure?"),
       {},
       false,
       false,
       false,
       "Sure?",
       0},
      {"coach, a CONNECT shows no page",
       answer(UR_COACH, gb, "Sure?"),
       {},
       true,
       true,
       false,
       "Sure?",
       0},
      {"coach, --coach block", answer(UR_COACH, gb, "Sure?"), coach_blocks, false, true, false,
       "Sure?", 0},
      {"coach, --coach allow", answer(UR_COACH, gb, "Sure?", kAnswerWarns), coach_allows, false,
       false, false, "Sure?", 0},
      {"delay, held",
       answer(UR_DELAY, gb, "", 0, 30),
       {},
       false,
       false,
       false,
       "Gambling (delayed)",
       30},
      {"delay, a CONNECT held too",
       answer(UR_DELAY, gb, "", 0, 30),
       {},
       true,
       false,
       false,
       "Gambling (delayed)",
       30},
      {"delay, --delay allow", answer(UR_DELAY, gb, "", 0, 30), delay_allows, false, false, false,
       "Gambling (delayed)", 0},
      {"delay, --delay block", answer(UR_DELAY, gb, "", 0, 30), delay_blocks, false, true, false,
       "Gambling (delayed)", 0},
      {"configuration failed",
       answer(UR_CTLERR, 0),
       {},
       false,
       true,
       false,
       "The filter's configuration failed",
       0},
      {"configuration failed, let pass", answer(UR_CTLERR, 0), error_allows, false, false, false,
       "The filter's configuration failed", 0},
      {"engine error", answer(1007, 0), {}, false, true, false, "Filter error 1007", 0},
      {"engine error, let pass", answer(1007, 0), error_allows, false, false, false,
       "Filter error 1007", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const SquidDecision d = decide(row.answer, row.connect, row.options);
    EXPECT_EQ(d.block, row.block);
    EXPECT_EQ(d.coach, row.coach);
    EXPECT_EQ(d.message, row.message);
    EXPECT_EQ(d.hold_seconds, row.hold);
    EXPECT_FALSE(d.message_is_url);
  }
  // The expected codes come from category_codes() itself, so this checks how the log entry is put
  // together and not how two codes are spelled or ordered.
  EXPECT_EQ(decide(answer(UR_DENY, gb | 0x4), false, {}).log,
            "deny " + category_codes(gb | 0x4, 0));
  // The reason keeps its "(coached)" ending; with no text in the answer, the message is the same.
  EXPECT_EQ(decide(answer(UR_COACH, gb), false, {}).reason, "Gambling (coached)");

  // A block URL (err_url) is where the browser goes; cut short it would lead
  // nowhere, and the block page takes its place.
  const SquidDecision url =
      decide(answer(UR_DENY, gb, "http://b.example/?u=x", 0, 0, 1), false, {});
  EXPECT_TRUE(url.message_is_url);
  EXPECT_EQ(url.message, "http://b.example/?u=x");
  const SquidDecision cut_url =
      decide(answer(UR_DENY, gb, "http://b.example/?u=x", kAnswerCut, 0, 1), false, {});
  // The message is first set to the reason, and a cut URL returns before replacing it, so no "..."
  // is added either.
  EXPECT_FALSE(cut_url.message_is_url);
  EXPECT_EQ(cut_url.message, "Gambling");
}

// What vetterd's long answers look like on the pipe, read back whole or in
// pieces, and the lengths that cannot be framed.
TEST(SquidAnswers, LongAnswersAreFramedByTheirLengths) {
  // The lengths are given apart from the text, so that frames whose lengths contradict each other
  // can be built. The bytes are the two structs as they lie in memory, 20 and 16 bytes, followed
  // by the text.
  auto encoded = [](int32_t len, int32_t text_len, const std::string& text) {
    const ur_resp record{len, 7, UR_COACH, 0x100, 0};
    const ur_resp_more more{12, 0, kAnswerWarns, text_len};
    std::string out(reinterpret_cast<const char*>(&record), sizeof record);
    out.append(reinterpret_cast<const char*>(&more), sizeof more);
    return out + text;
  };
  const std::string text = "Think twice about %URL";  // no placeholder is filled here
  // The length counts the whole answer: 36 bytes of structs and 22 of text make 58.
  const std::string one = encoded(36 + text.size(), text.size(), text);
  const std::string two = one + encoded(36, 0, "");
  LongAnswer a;
  size_t used = 0;
  ASSERT_EQ(read_long_answer(two, &a, &used), AnswerRead::answer);
  // The second answer is in the buffer already, so the reader must report only the first one's 58
  // bytes of the 94; a caller skipping more would lose the start of the next.
  EXPECT_EQ(used, one.size());
  EXPECT_EQ(a.record.id, 7u);
  EXPECT_EQ(a.more.delay, 12);
  EXPECT_EQ(a.more.flags, kAnswerWarns);
  EXPECT_EQ(a.text, text);
  // The view is cut with the old `used` before the call overwrites it.
  ASSERT_EQ(read_long_answer(std::string_view(two).substr(used), &a, &used), AnswerRead::answer);
  EXPECT_EQ(used, 36u);
  // The same LongAnswer is used again, so an empty text has to replace the earlier one.
  EXPECT_EQ(a.text, "");
  // Each shorter prefix is tried, from no bytes to 57, so cuts inside either struct and inside the
  // text all ask for more instead of failing.
  for (size_t cut = 0; cut < one.size(); ++cut) {
    EXPECT_EQ(read_long_answer(std::string_view(one).substr(0, cut), &a, &used),
              AnswerRead::need_more)
        << cut;
  }
  const std::string longest(kMaxAnswerText, 'x');
  EXPECT_EQ(read_long_answer(encoded(kMaxLongAnswer, kMaxAnswerText, longest), &a, &used),
            AnswerRead::answer);
  struct Bad {
    const char* what;
    int32_t len;
    int32_t text_len;
  };
  // With a length of 40 there is room for exactly 4 bytes of text, so 5 and 3 are both wrong. A
  // length of 20 covers the first struct but not the second.
  const Bad bad[] = {{"a short answer", 20, 0},
                     {"longer than any", kMaxLongAnswer + 1, kMaxAnswerText + 1},
                     {"text longer than the answer", 40, 5},
                     {"text shorter than the answer", 40, 3},
                     {"negative text", 36, -1}};
  for (const Bad& b : bad) {
    // The 64 bytes of text are more than the lengths 20, 36 and 40 ask for, so those rows cannot
    // end in a wait for more input.
    EXPECT_EQ(read_long_answer(encoded(b.len, b.text_len, std::string(64, 'x')), &a, &used),
              AnswerRead::malformed)
        << b.what;
  }
}

// A CONNECT's target and its server name: refused when either is, except
// that an address no list holds leaves the decision to the name.
TEST(SquidVerdict, AConnectIsRefusedWhenItsTargetOrItsNameIs) {
  const uint32_t gb = 0x100, nw = 0x100000;  // Gambling, Gen. News
  SquidOptions error_allows;
  error_allows.error_allows = true;
  struct Row {
    const char* what;
    LongAnswer target;
    LongAnswer name;
    bool address_target;
    SquidOptions options;
    bool block;
    // Which answer the decision came from. True also when both let the request pass, because the
    // name is asked last.
    bool by_name;
  };
  // An address target is skipped only if its result is a plain allow or deny and it has no
  // categories. A deny with 0 on an address therefore gives way to the name's allow, while the
  // same deny on a name target blocks. Result 1007 is not skipped: it blocks by default, and with
  // errors allowed it passes on to the name.
  const Row rows[] = {
      {"listed target, unlisted name",
       answer(UR_DENY, gb),
       answer(UR_ALLOW, 0),
       false,
       {},
       true,
       false},
      {"listed address, unlisted name",
       answer(UR_DENY, gb),
       answer(UR_ALLOW, 0),
       true,
       {},
       true,
       false},
      {"unlisted target, listed name",
       answer(UR_ALLOW, 0),
       answer(UR_DENY, gb),
       false,
       {},
       true,
       true},
      {"both unlisted", answer(UR_ALLOW, 0), answer(UR_ALLOW, 0), false, {}, false, true},
      {"both refused: the target's reason",
       answer(UR_DENY, nw),
       answer(UR_DENY, gb),
       false,
       {},
       true,
       false},
      {"unlisted address refused by rule, unlisted name",
       answer(UR_DENY, 0),
       answer(UR_ALLOW, 0),
       true,
       {},
       false,
       true},
      {"unlisted address refused by rule, listed name",
       answer(UR_DENY, 0),
       answer(UR_DENY, gb),
       true,
       {},
       true,
       true},
      {"address allowed with categories, listed name",
       answer(UR_ALLOW, nw),
       answer(UR_DENY, gb),
       true,
       {},
       true,
       true},
      // A name target refused without categories (a search word, say) stays refused.
      {"name target refused by rule",
       answer(UR_DENY, 0),
       answer(UR_ALLOW, 0),
       false,
       {},
       true,
       false},
      // An error or a deny-all says nothing of the address: it stands.
      {"address, engine error", answer(1007, 0), answer(UR_ALLOW, 0), true, {}, true, false},
      {"address, engine error let pass", answer(1007, 0), answer(UR_ALLOW, 0), true, error_allows,
       false, true},
      {"address, configuration failed",
       answer(UR_CTLERR, 0),
       answer(UR_ALLOW, 0),
       true,
       {},
       true,
       false},
      {"address, deny-all", answer(UR_DENY_ALL, 0), answer(UR_ALLOW, 0), true, {}, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Starts as the opposite of what is expected, so a call that forgets to set it fails.
    bool by_name = !row.by_name;
    const SquidDecision d =
        decide_connect(row.target, row.name, row.address_target, row.options, &by_name);
    EXPECT_EQ(d.block, row.block);
    EXPECT_EQ(by_name, row.by_name);
    // The log entry must belong to the answer that decided, or the log would give another cause
    // than the one acted on.
    EXPECT_EQ(d.log, decide(row.by_name ? row.name : row.target, true, row.options).log);
  }
}

TEST(SquidVerdict, ReplyLines) {
  SquidRequest plain;
  plain.channel = "4";
  // The blank makes the escaping visible in the block URLs below, where it becomes %20.
  plain.url = "http://c.example/a b";
  plain.client = "10.0.0.1";
  SquidRequest connect;
  // No channel is set here, so replies to this request start directly with OK.
  connect.url = "c.example:443";
  connect.client = "10.0.0.1";
  connect.connect = true;
  const SquidDecision deny = decide(answer(UR_DENY, 0x100), false, {});
  const SquidDecision allow = decide(answer(UR_ALLOW, 0), false, {});
  const SquidDecision said = decide(answer(UR_DENY, 0x100, "Not \"here\": <b>"), false, {});
  const SquidDecision coach =
      decide(answer(UR_COACH, 0x100, "Sure? 100%", kAnswerWarns), false, {});
  const SquidDecision err_url =
      decide(answer(UR_DENY, 0x100, "http://b.example/?u=http://c.example/a b&r=\"x\"", 0, 0, 1),
             false, {});
  SquidOptions acl;
  SquidOptions rewrite;
  rewrite.mode = SquidMode::rewrite;
  // Holds known placeholders, a doubled percent sign and an unknown %x. "100%%" comes out as
  // "100%", and %x stays as written.
  rewrite.block_url = "http://block.example/?u=%u&r=%r&c=%c&a=%a&n=%n&p=100%%&x=%x";
  SquidOptions rewrite_host = rewrite;
  rewrite_host.block_host = "block.example:443";

  // In acl mode OK means that the ACL matches, so a blocked request gets OK and an allowed one
  // ERR.
  EXPECT_EQ(reply_line(plain, deny, acl), "4 OK tag=block message=\"Gambling\" log=\"deny gb\"");
  EXPECT_EQ(reply_line(plain, allow, acl), "4 ERR log=\"allow -\"");
  EXPECT_EQ(reply_line(plain, said, acl),
            R"(4 OK tag=block message="Not \"here\": <b>" log="deny gb")");
  EXPECT_EQ(reply_line(plain, coach, acl), R"(4 OK tag=coach message="Sure? 100%" log="coach gb")");
  // The message in the block URL (%m); a coach warning's page in place of the page.
  SquidOptions with_message = rewrite;
  // Values are escaped as they are filled in, so the "?", the blank and the "%" of "Sure? 100%"
  // become %3F, %20 and %25 and cannot change the URL around them.
  with_message.block_url = "http://block.example/?m=%m&u=%u";
  EXPECT_EQ(reply_line(plain, coach, with_message),
            "4 OK rewrite-url=\"http://block.example/?m=Sure%3F%20100%25"
            "&u=http%3A%2F%2Fc.example%2Fa%20b\"");
  // An err_url keeps its structure; only what no URL holds is escaped.
  EXPECT_EQ(reply_line(plain, err_url, rewrite),
            "4 OK status=302 url=\"http://b.example/?u=http://c.example/a%20b&r=%22x%22\"");
  EXPECT_EQ(reply_line(plain, allow, rewrite), "4 ERR");
  // The client and the codes are filled in beside the URL; %r and %n agree here because a deny
  // with categories takes their names as its reason.
  EXPECT_EQ(reply_line(plain, deny, rewrite),
            "4 OK status=302 url=\"http://block.example/?u=http%3A%2F%2Fc.example%2Fa%20b"
            "&r=Gambling&c=gb&a=10.0.0.1&n=Gambling&p=100%&x=%x\"");
  // A CONNECT with a block host is answered before the template is looked at, and the host goes
  // out as HOST:PORT, not as a URL.
  EXPECT_EQ(reply_line(connect, deny, rewrite_host), "OK rewrite-url=\"block.example:443\"");
  // Without a block host a CONNECT gets the same redirect as other requests; the first 16
  // characters are enough to tell the two replies apart.
  EXPECT_EQ(reply_line(connect, deny, rewrite).substr(0, 16), "OK status=302 ur");
  EXPECT_EQ(bh_line("9", "it \"broke\""), R"(9 BH message="it \"broke\"")");

  // A refusal without a verdict: BH is a refusal to http_access but lets a
  // rewriter's request through, so rewrite mode answers with the block.
  EXPECT_EQ(refusal_line(plain, "no policy", acl), R"(4 BH message="no policy")");
  // No answer lies behind this decision, so the codes are "-" and the names empty; only the reason
  // has text to show.
  EXPECT_EQ(refusal_line(plain, "no policy", rewrite),
            "4 OK status=302 url=\"http://block.example/?u=http%3A%2F%2Fc.example%2Fa%20b"
            "&r=no%20policy&c=-&a=10.0.0.1&n=&p=100%&x=%x\"");
  EXPECT_EQ(refusal_line(connect, "no policy", rewrite_host),
            "OK rewrite-url=\"block.example:443\"");
}

TEST(SquidLines, AssemblesSplitCrLfAndOverLongLines) {
  // The lines are copied into strings, so they can be compared after the feeding is done, whatever
  // becomes of the assembler's buffer.
  std::vector<std::pair<std::string, bool>> got;
  LineAssembler lines(
      [&](std::string_view line, bool too_long) { got.emplace_back(std::string(line), too_long); });
  // Three characters over the limit, with the channel at the very start.
  const std::string huge = "17 " + std::string(kMaxSquidLine, 'x');
  // The piece ends in the middle of a line: "2 c" has to be kept until the next piece brings " d"
  // and the line end.
  lines.feed("1 a b\r\n2 c");
  lines.feed(" d\n\n");
  lines.feed(huge.substr(0, 1000));
  lines.feed(huge.substr(1000));
  // The first line end closes the over-long line. "3 exact" has 7 characters, so 7 fewer "y" bring
  // that line to the limit exactly.
  lines.feed("\n3 exact" + std::string(kMaxSquidLine - 7, 'y') + "\n4 last");
  // The last line has no line end, so only this call can deliver it.
  lines.finish();
  // Stops the test on a wrong count, since the indexes below would otherwise reach past the end.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], std::make_pair(std::string("1 a b"), false));
  EXPECT_EQ(got[1], std::make_pair(std::string("2 c d"), false));
  // An empty line is handed on like any other and not dropped.
  EXPECT_EQ(got[2], std::make_pair(std::string(), false));
  EXPECT_TRUE(got[3].second);
  // Enough of an over-long line's start is handed over to read its channel, so that it can still
  // be answered.
  EXPECT_EQ(line_channel(got[3].first), "17");
  EXPECT_FALSE(got[4].second);  // exactly the limit is still a line
  EXPECT_EQ(got[4].first.size(), kMaxSquidLine);
  EXPECT_EQ(got[5], std::make_pair(std::string("4 last"), false));
}

}  // namespace
}  // namespace vetter
