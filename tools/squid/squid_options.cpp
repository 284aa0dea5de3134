// Parsing vetter-squid's command line, and its help text.
#include "squid_options.h"

#include <string_view>
#include <vector>

#include "daemon_child.h"
#include "option_walk.h"

namespace vetter {

namespace {

// Ends in its own line end, since fputs adds none. Both printers write this line first, so the
// short usage and the full help cannot drift apart in their syntax line.
constexpr char kUsage[] = "usage: vetter-squid --config DAEMON_CONF [options]\n";

// Plain text for fputs, never a printf format: %u, %a, %% and the rest must reach the reader as
// written. It opens with a line end, which leaves a blank line after kUsage. The defaults and
// limits are repeated by hand from elsewhere (60 and 30 seconds from SquidOptions, 64 KiB from
// kMaxSquidLine, 5 s from kDaemonStopGrace), so a change there needs one here too.
constexpr char kHelp[] = R"(
A Squid helper. Starts vetterd with --messages and DAEMON_CONF, then reads Squid's helper request lines on standard input
and writes one reply line per request on standard output. Requests are
answered as vetterd answers them, in any order; a leading channel-ID (Squid's
concurrency=) is echoed at the start of its reply.

Options:
  --config FILE        vetterd's configuration (required)
  --mode acl|rewrite   the helper protocol (default acl)
      acl      for external_acl_type with the FORMAT  %>a %/>ru %>ha{Referer}
               (and %ssl::>sni after it where Squid peeks at TLS)
               Request: [CHANNEL] CLIENT URL REFERRER [SNI] ("-" is none)
               Values may be double-quoted with \" \\ \r \n escapes, as
               Squid's %/ quoting writes them; that is undone. The URL is
               then judged as it reads, the referrer is also unescaped.
               Plain %>ru escapes ~ ' | [ ] \ and non-ASCII bytes but not %,
               so "~" and "%7E" would reach the engine alike.
               Reply:   OK tag=block message="MESSAGE" log="RESULT CODES"
                        OK tag=coach message="MESSAGE" log=...  to block
                        ERR log="RESULT CODES"                   to let pass
               so that "http_access deny ACL" blocks; %o in a deny_info page
               shows MESSAGE (the engine configuration's err_message or
               coach_message, %URL and %REASON filled in, else the reason),
               and a "tag" ACL picks the coach page by its tag.
      rewrite  for url_rewrite_program with Squid's default url_rewrite_extras
               Request: [CHANNEL] URL CLIENT/FQDN USER METHOD [KEY=VALUE ...]
               (a referer=VALUE pair, if configured, gives the referrer, and
               a sni=VALUE pair the name a TLS client asked for)
               Reply:   ERR                           to let pass
                        OK status=302 url="BLOCK-URL" to block
                        OK rewrite-url="BLOCK-URL"    to warn (coach): the
                                                      block page in place
                        OK rewrite-url="HOST:PORT"    to block a CONNECT when
                                                      --block-host is given
  --block-url TEMPLATE rewrite mode (required there): where a blocked request
                       is redirected. %u the URL, %a the client address, %c the
                       category codes, %n the category names, %r the reason,
                       %m the message, each URL-escaped; %% a percent sign.
                       A category with an err_url is sent there instead.
  --block-host H:P     rewrite mode: send a refused CONNECT to H:P instead of
                       the redirect, which no browser shows for CONNECT and
                       Squid ignores once it has read the TLS client hello
  --coach warn|block|allow  coached requests (result 6): warn where the coach
                       check says so (a CONNECT, which shows no page, is
                       refused; default), block them all, or let them pass
  --delay hold|allow|block  delayed requests (result 7): hold each for its
                       delay time, then let it pass (default), let them pass
                       at once, or block them
  --on-error deny|allow  when the engine configuration failed (result 5) or the
                       engine answered with an error code: block (default) or
                       let pass
  --ipv6-client ADDR   the IPv4 address whose policy clients that reach Squid
                       over IPv6 get. Without it such requests are refused
                       (BH in acl mode, the block redirect in rewrite mode),
                       since vetterd's policies name IPv4 addresses only.
  --start-timeout S    seconds vetterd may take to confirm its start (default
                       60); past it, it is ended and the helper exits with 2
  --answer-timeout S   seconds vetterd may stay silent while a request waits
                       on it (default 30); past it, it is taken for hung:
                       ended (SIGTERM, SIGKILL 5 s later), every waiting
                       request answered BH, and the helper exits with 3. Also
                       how long vetterd may take to end once input has ended.
  --daemon PATH        the vetterd program (default: vetterd in the directory
                       of vetter-squid)
  -h, --help           print this help and exit
  Options may also be written --name=value.

Category names are the display names of the engine configuration named by
DAEMON_CONF's url_obrixconfig line (else the engine configuration at its fixed
path), with its "categoryname" lines applied, as vetterd shows them.

A CONNECT whose SNI field names a host (not "-") other than its target is
judged twice, by its target and by that host at the CONNECT's port, and is
refused when either is; a target address that no list holds (its answer
carries no categories) leaves the decision to the name.

A line that cannot be parsed, a line over 64 KiB and a URL too long for a
request record are answered BH message="..." and reading goes on. A client
field that is neither an IPv4 address nor an IPv6 one mapped by
--ipv6-client is refused as that option says, and said on standard error
(Squid's cache log), at most once every ten seconds with a count of the rest.

Exit status:
  0  standard input ended and every request was answered
  1  bad usage
  2  vetterd did not start, or did not confirm its start in time (lines
     already waiting are answered BH)
  3  vetterd ended, failed or hung while running; every outstanding request
     was answered BH so that Squid can start a new helper
)";

// Reads a two-word option as a flag. `*picks_second` is written only when the value matches, so an
// unknown word leaves the caller's setting as it was. With "deny" and "allow" as the words,
// "allow" stores true, "deny" stores false, and "maybe" returns false and stores nothing.
bool choose(std::string_view value, std::string_view first, std::string_view second,
            bool* picks_second) {
  if (value == first || value == second) {
    *picks_second = value == second;
    return true;
  }
  return false;
}

// Stores one option's value in `*o`, or returns false with `*error` set. Branches with a fixed set
// of words only clear `ok` and share the message at the end; numbers and addresses return early
// with their own. Some fields are written even when the value is refused, so `*o` must not be used
// after a failure. A name without a branch here falls through and counts as accepted, so each name
// added to the list in parse_squid_options needs its branch as well.
bool apply(std::string_view name, const std::string& value, SquidOptions* o, std::string* error) {
  bool ok = true;
  if (name == "--config") {
    // An empty value is stored like any other; parse_squid_options then reports it as a missing
    // --config.
    o->daemon_conf = value;
  } else if (name == "--daemon") {
    o->daemon_path = value;
  } else if (name == "--mode") {
    // choose() reports a bool, not a mode, hence the local. On an unknown word it stays false and
    // acl is stored, but `ok` is false by then and the parse fails.
    bool rewrite = false;
    ok = choose(value, "acl", "rewrite", &rewrite);
    o->mode = rewrite ? SquidMode::rewrite : SquidMode::acl;
  } else if (name == "--block-url") {
    o->block_url = value;
  } else if (name == "--block-host") {
    // The value goes into a double-quoted reply value, where a quote or backslash has a meaning of
    // its own. Refusing an empty value keeps the empty string free to mean that the option was not
    // given.
    ok = !value.empty() && value.find_first_of(" \t\"\\") == std::string::npos;
    o->block_host = value;
  } else if (name == "--coach") {
    ok = value == "warn" || value == "block" || value == "allow";
    // An unknown word also lands on the last arm, warn; only the test above turns it into an
    // error. A new choice must therefore be added in both places.
    o->coach = value == "block"   ? SquidOptions::Coach::block
               : value == "allow" ? SquidOptions::Coach::allow
                                  : SquidOptions::Coach::warn;
  } else if (name == "--delay") {
    ok = value == "hold" || value == "allow" || value == "block";
    // As for --coach, hold is the fallback arm, and the test above is what rejects other words.
    o->delay = value == "block"   ? SquidOptions::Delay::block
               : value == "allow" ? SquidOptions::Delay::allow
                                  : SquidOptions::Delay::hold;
  } else if (name == "--on-error") {
    // "deny" comes first so that it maps to false, the fail-closed default; swapping the words
    // would invert the option.
    ok = choose(value, "deny", "allow", &o->error_allows);
  } else if (name == "--start-timeout" || name == "--answer-timeout") {
    // A day at most: a bound that large is no bound an administrator wants.
    const std::optional<uint64_t> seconds = parse_count(value, 86400);
    // Tested before the value is dereferenced below. The 86400 in the message is a copy of the
    // limit passed to parse_count, so the two change together.
    if (!seconds) {
      *error = std::string(name) + ": \"" + value + "\" is not a number of seconds from 1 to 86400";
      return false;
    }
    (name == "--start-timeout" ? o->start_timeout : o->answer_timeout) =
        std::chrono::seconds(*seconds);
  } else if (name == "--ipv6-client") {
    o->ipv6_client = parse_ipv4(value);
    // An empty ipv6_client means that IPv6 clients are refused, so a mistyped address has to stop
    // the start here instead of passing for an option that was not given.
    if (!o->ipv6_client) {
      *error = "--ipv6-client: \"" + value + "\" is not an IPv4 address";
      return false;
    }
  }
  if (!ok) *error = std::string(name) + ": \"" + value + "\" is not one of its choices";
  return ok;
}

}  // namespace

// Fills `*options` by walking the arguments, then checks what depends on more than one option.
// Those checks wait for the end of the walk so that the order of options does not matter:
// --block-url may come before --mode rewrite. `*options` is fit for use only when the result is
// SquidParse::run.
SquidParse parse_squid_options(int argc, char** argv, SquidOptions* options, std::string* error) {
  std::vector<std::string> positional;
  bool help = false;
  // The first list holds the names that take no value, the second those that need one.
  const OptionNames names{
      {"-h", "--help"},
      {"--config", "--daemon", "--mode", "--block-url", "--block-host", "--coach", "--delay",
       "--on-error", "--ipv6-client", "--start-timeout", "--answer-timeout"}};
  const bool walked = walk_options(
      argc, argv, names,
      [&](std::string_view name, const std::string* value, std::string* why) {
        // A null value marks a name from the first list, and both names there ask for help.
        // Another option without a value would need its own test on `name` here.
        if (value == nullptr) {
          help = true;
          return true;
        }
        return apply(name, *value, options, why);
      },
      &positional, error);
  // Tested before `walked` and before the required options, so "vetter-squid --help" alone prints
  // the help instead of complaining about --config.
  if (help) return SquidParse::help;
  if (!walked) return SquidParse::usage_error;
  if (!positional.empty()) {
    *error = "unexpected argument \"" + positional[0] + "\"";
    return SquidParse::usage_error;
  }
  if (options->daemon_conf.empty()) {
    *error = "missing --config DAEMON_CONF";
    return SquidParse::usage_error;
  }
  // In this mode a block is answered with a redirect built from the template, so there is no reply
  // to give without one. --block-host does not replace it, as it serves refused CONNECTs only.
  if (options->mode == SquidMode::rewrite && options->block_url.empty()) {
    *error = "--mode rewrite needs --block-url";
    return SquidParse::usage_error;
  }
  // Refused rather than ignored, because acl replies carry no URL. As acl is the default mode, a
  // forgotten --mode rewrite shows up here: "--config F --block-url U" ends with this message.
  if (options->mode == SquidMode::acl &&
      (!options->block_url.empty() || !options->block_host.empty())) {
    *error = "--block-url and --block-host are for --mode rewrite";
    return SquidParse::usage_error;
  }
  return SquidParse::run;
}

void print_squid_usage(std::FILE* out) {
  std::fputs(kUsage, out);
  std::fputs("Try 'vetter-squid --help' for more information.\n", out);
}

void print_squid_help(std::FILE* out) {
  // The syntax line has to come first, as kHelp starts with the blank line that follows it.
  std::fputs(kUsage, out);
  std::fputs(kHelp, out);
}

}  // namespace vetter
