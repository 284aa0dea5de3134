// Reads arbitrary bytes as what Squid writes to vetter-squid: the first byte
// picks the options, the rest is cut into lines by the bridge's own line
// assembler. Each line is parsed in both protocols, and every reply the
// bridge could give it is built: BH for a line it cannot parse or an
// over-long one, the refusal of an unmapped client, and the reply for each
// kind of vetterd answer. Squid reads one reply per line and matches it by
// its channel-ID, so a reply must be one line (no raw CR, LF or NUL), start
// with the request's channel-ID and then a result word. Values are quoted for
// Squid's reader, which is the acl parser's reader as well: a quoted value
// read back by the parser is the value, with the control characters that
// quoted() blanks out blanked.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol.h"
#include "squid_bridge.h"
#include "squid_options.h"
#include "squid_protocol.h"
#include "squid_verdict.h"

namespace vetter {
namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Every placeholder, a literal percent, one that is not ours and a last "%".
constexpr std::string_view kBlockUrl =
    "http://block.example/?u=%u&a=%a&c=%c&n=%n&r=%r&p=%%&x=%x&end=%";

// One answer of each kind vetterd gives and an engine code, each without
// categories and with two categories and a bit that is none.
constexpr uint32_t kResults[] = {UR_ALLOW, UR_DENY, UR_DENY_ALL, UR_CTLERR, UR_COACH, UR_DELAY, 42};
constexpr uint32_t kSomeLo = 0x5;
constexpr uint32_t kSomeHi = 0x80000000u;

void check_reply(std::string_view reply, std::string_view channel) {
  require(reply.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
  if (!channel.empty()) {
    require(reply.substr(0, channel.size()) == channel && reply.size() > channel.size() &&
            reply[channel.size()] == ' ');
    reply.remove_prefix(channel.size() + 1);
  }
  const std::string_view word = reply.substr(0, reply.find(' '));
  require(word == "OK" || word == "ERR" || word == "BH");
}

// What quoted() keeps of a text once Squid's reader has read it back.
std::string blanked(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (control && c != '\r' && c != '\n') c = ' ';
  }
  return out;
}

// quoted() round-trips through the acl reader: as the client field it comes
// back unescaped as a client is, as the URL field as it was.
void check_quoting(std::string_view text) {
  const std::string q = quoted(text);
  require(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  require(q.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  const std::string expected = blanked(text);
  SquidRequest request;
  std::string error;
  const bool ok = parse_squid_line("7 " + q + " " + q, SquidMode::acl, &request, &error);
  require(request.channel == "7");
  require(ok == (!expected.empty() && expected != "-"));
  if (!ok) return;
  require(request.url == expected);
  require(request.client == url_unescape(expected));
}

void check_block_url(const SquidRequest& request, const SquidDecision& decision) {
  // Every value is escaped: what is filled in is printable ASCII without blanks.
  for (char c : fill_block_url(kBlockUrl, request, decision)) {
    require(c > 0x20 && c < 0x7f);
  }
}

void check_line(std::string_view line, SquidOptions options) {
  for (const SquidMode mode : {SquidMode::acl, SquidMode::rewrite}) {
    options.mode = mode;
    SquidRequest request;
    std::string error;
    const bool ok = parse_squid_line(line, mode, &request, &error);
    require(request.channel.empty() || all_digits(request.channel));
    // The channel of a line as Squid writes it is the one an over-long
    // line's head gives.
    if (mode == SquidMode::rewrite || line.find_first_of("\t\"\\") == std::string_view::npos) {
      require(request.channel == line_channel(line));
    }
    if (!ok) {
      require(!error.empty());
      check_reply(bh_line(request.channel, error), request.channel);
      continue;
    }
    require(!request.url.empty() && request.url != "-");
    require(sni_host(request.sni) == request.sni);
    // Only a CONNECT's server name is asked about on its own, at its port.
    if (!request.sni_url.empty()) {
      require(request.connect && request.sni_url.substr(0, request.sni.size()) == request.sni);
    }
    require(!request.address_target || !request.sni_url.empty());
    check_reply(
        refusal_line(request, "client \"" + request.client + "\" is no IP address", options),
        request.channel);
    const auto check_answer = [&](const LongAnswer& answer) {
      const SquidDecision decision = decide(answer, request.connect, options);
      const uint32_t result = answer.record.result;
      if (result == UR_ALLOW) require(!decision.block);
      if (result == UR_DENY || result == UR_DENY_ALL) require(decision.block);
      const std::string reply = reply_line(request, decision, options);
      check_reply(reply, request.channel);
      // acl: the ACL matches when the request is blocked; rewrite: a request
      // let through is answered ERR.
      const size_t word = request.channel.empty() ? 0 : request.channel.size() + 1;
      require((reply.compare(word, 3, "OK ") == 0) == decision.block);
    };
    // Plain answers, and long ones whose message (with characters a page or
    // a URL must escape) warns or is cut, with a delay.
    for (const uint32_t result : kResults) {
      for (const uint32_t flags : {0u, kAnswerWarns, kAnswerWarns | kAnswerCut}) {
        LongAnswer answer;
        answer.record = {kRespSize, 0, result, kSomeLo, kSomeHi};
        answer.more = {3, 0, flags, 0};
        answer.text = flags == 0 ? "" : "Not <b>here</b> & \"now\": " + std::string(line);
        answer.more.text_len = static_cast<int32_t>(answer.text.size());
        check_answer(answer);
        answer.record.cat_lo = answer.record.cat_hi = 0;
        check_answer(answer);
      }
    }
    LongAnswer deny;
    deny.record = {kRespSize, 0, UR_DENY, kSomeLo, kSomeHi};
    check_block_url(request, decide(deny, request.connect, options));
  }
}

}  // namespace
}  // namespace vetter

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace vetter;
  SquidOptions options;
  options.block_url = std::string(kBlockUrl);
  options.coach = (data[0] & 1) != 0    ? SquidOptions::Coach::allow
                  : (data[0] & 32) != 0 ? SquidOptions::Coach::block
                                        : SquidOptions::Coach::warn;
  options.delay = (data[0] & 2) != 0    ? SquidOptions::Delay::block
                  : (data[0] & 64) != 0 ? SquidOptions::Delay::allow
                                        : SquidOptions::Delay::hold;
  options.error_allows = (data[0] & 4) != 0;
  if ((data[0] & 8) != 0) options.block_host = "block.example:443";
  if ((data[0] & 16) != 0) options.ipv6_client = 0x0100007fu;

  LineAssembler lines([&](std::string_view line, bool too_long) {
    if (too_long) {
      check_reply(bh_line(line_channel(line), "request line too long"), line_channel(line));
      return;
    }
    check_line(line, options);
    check_quoting(line);
  });
  lines.feed(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  lines.finish();
  return 0;
}
