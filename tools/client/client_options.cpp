// Parsing vetter-client's command line, and its help text.
//
// The help text is the contract that scripts and tests are written against, so
// it states the input syntax, every output format and every exit status.
#include "client_options.h"

#include <arpa/inet.h>

#include <optional>
#include <string_view>
#include <vector>

#include "daemon_child.h"
#include "option_walk.h"

namespace vetter {

namespace {

// A window beyond this would only cost memory: the daemon starts one thread per request.
constexpr uint64_t kMaxWindow = 1u << 20;

// Printed by both print_usage and print_help, so the synopsis is the same in an error and in the
// full help.
constexpr char kUsage[] = "usage: vetter-client [options] DAEMON_CONF [INPUT]\n";

// The line break right after the opening parenthesis is part of the text: print_help writes kUsage
// first, and this break becomes the blank line between the two. Several figures here repeat values
// held elsewhere and must change with them: the window default of 64 in ClientOptions, the
// 72-character URL column in kMaxUrlColumn and the 30 s wait in kExitGrace.
constexpr char kHelp[] = R"(
Starts vetterd with DAEMON_CONF as its only argument, as a caching proxy does,
sends it one request record per input line, and prints the answers in input
order. Used to try a configuration, and by the tests, demo and benchmarks.

Input (the file INPUT, or standard input when INPUT is absent or "-"):
  One request per line:  URL [CLIENT [REFERRER]]  separated by blanks or tabs.
  CLIENT is the client's IPv4 address in dotted form (default: --client) and
  REFERRER the referring URL (default: --referrer). Blank lines and lines
  whose first non-blank character is '#' are skipped. All input is read and
  checked before vetterd is started: a bad client address or a line with more
  than three fields is reported on standard error with its line number, and
  nothing is sent (exit status 1).

Options:
  --daemon PATH     the vetterd program to start
                    (default: vetterd in the directory of vetter-client)
  --client ADDR     client IPv4 address for lines without one
                    (default 127.0.0.1)
  --referrer URL    referrer for lines without one (default: empty)
  --window N        keep at most N requests outstanding (default 64)
  --format FORMAT   text, tsv or json (default text)
  --bench           print throughput and latency figures instead of the answers
  --repeat N        with --bench: send the whole input N times (default 1)
  -h, --help        print this help and exit
  Options may also be written --name=value; "--" ends the options.

Output: one line per request, in input order (a line is printed as soon as it
and every line before it are answered).
  text   URL CLIENT RESULT CATEGORIES CODES in columns separated by two or
         more blanks and aligned (the URL column is as wide as the longest URL,
         up to 72 characters); no header line
  tsv    the header line "url<TAB>result<TAB>categories<TAB>codes", then one
         line url<TAB>result<TAB>categories<TAB>codes per request
  json   one JSON object per line (JSON Lines) with exactly the keys
         url, client, result, code, categories, codes; for example
         {"url":"http://a.example/","client":"127.0.0.1","result":"deny","code":1,"categories":"0x0000000000000100","codes":"gb"}
  RESULT is the result's name: allow (0), deny (1), deny-all (4),
  config-error (5), coach (6), delay (7); any other code is the engine's own
  code, printed as its decimal number (in json, "result" is then that number
  as a string). "code" is the result as a number.
  CATEGORIES is the 64-bit category set, cat_hi << 32 | cat_lo, written "0x"
  and 16 lower-case hex digits, for example 0x0000000000000004.
  CODES are the categories' two-letter codes, comma-separated ("-" for none).

Output with --bench (the input is sent --repeat times, as fast as the window
allows): requests sent, answers received, elapsed seconds (from the first
write to the last answer), answers per second, and the p50, p99 and maximum
latency in microseconds, each request timed from the moment the client writes
it to the moment its answer is read. Percentiles are rounded up to within 2%.
  text   one "name: value" line per figure
  tsv    the header line sent, answered, elapsed_s, answers_per_s, p50_us,
         p99_us, max_us (tab-separated), then one line of values
  json   one JSON object with those keys
Progress is shown on standard error a few times a second when it is a terminal.

Exit status:
  0  every request got exactly one answer and vetterd exited with status 0
  1  bad usage or input, or the output could not be written
  2  vetterd failed to start; its failure text is printed on standard error
  3  vetterd's output ended before every request was answered, an answer was
     malformed, unknown or repeated, or vetterd did not exit with status 0
     within 30 s after the end of its input (it is then killed). Standard
     error says what happened, how many requests got no answer, the first few
     of them (line and URL) and vetterd's exit status.
)";

// Matching is exact and case-sensitive, so "JSON" gives nullopt, which apply_valued turns into a
// usage error.
std::optional<OutputFormat> parse_format(std::string_view text) {
  if (text == "text") return OutputFormat::text;
  if (text == "tsv") return OutputFormat::tsv;
  if (text == "json") return OutputFormat::json;
  return std::nullopt;
}

// Writes the text and binary forms of the address together, so the two fields cannot disagree. The
// text is produced from the parsed address rather than copied from the argument, which keeps it
// canonical. On a bad address it returns false before touching either field.
bool set_client(const std::string& text, ClientOptions* options) {
  auto addr = parse_ipv4(text);
  if (!addr) return false;
  char buf[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = *addr;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  options->client = buf;
  options->client_addr = *addr;
  return true;
}

// Applies one option that takes a value; false with `error` set when the value is bad.
bool apply_valued(std::string_view name, const std::string& value, ClientOptions* options,
                  std::string* error) {
  if (name == "--daemon") {
    // The path is stored unchecked; start_daemon tests that it is executable, and treats an empty
    // value like an absent option.
    options->daemon_path = value;
  } else if (name == "--client") {
    if (!set_client(value, options)) {
      *error = "--client: \"" + value + "\" is not an IPv4 address";
      return false;
    }
  } else if (name == "--referrer") {
    options->referrer = value;
  } else if (name == "--window") {
    auto n = parse_count(value, kMaxWindow);
    if (!n) {
      *error = "--window: expected a number from 1 to " + std::to_string(kMaxWindow);
      return false;
    }
    // The cast loses nothing, since parse_count was given kMaxWindow, 1048576, as its limit.
    options->window = static_cast<size_t>(*n);
  } else if (name == "--repeat") {
    // This bounds the factor alone, because the number of input lines is not known yet. The
    // product is checked in run once the input is loaded: with 3 lines, --repeat 2000000000 passes
    // here but is refused there, as UINT32_MAX / 3 is 1431655765.
    auto n = parse_count(value, UINT32_MAX);
    if (!n) {
      *error = "--repeat: expected a positive number";
      return false;
    }
    options->repeat = *n;
  } else if (name == "--format") {
    auto f = parse_format(value);
    if (!f) {
      *error = "--format: expected text, tsv or json";
      return false;
    }
    options->format = *f;
  }
  // A name that matches no branch also ends up here and counts as applied, so a valued option
  // added to the table in parse_options needs its own branch above.
  return true;
}

// Checks what the options say together, once all are known.
ParseOutcome finish(const std::vector<std::string>& positional, ClientOptions* options,
                    std::string* error) {
  if (positional.empty()) {
    *error = "missing DAEMON_CONF";
    return ParseOutcome::usage_error;
  }
  if (positional.size() > 2) {
    *error = "too many arguments";
    return ParseOutcome::usage_error;
  }
  options->daemon_conf = positional[0];
  // With one positional argument the input keeps its default "-", which load_input reads as
  // standard input.
  if (positional.size() == 2) options->input = positional[1];
  // Tested after the walk so that --repeat may come before --bench. The value is tested, not the
  // option's presence, so an explicit --repeat 1 is accepted without --bench.
  if (options->repeat != 1 && !options->bench) {
    *error = "--repeat needs --bench";
    return ParseOutcome::usage_error;
  }
  return ParseOutcome::run;
}

}  // namespace

ParseOutcome parse_options(int argc, char** argv, ClientOptions* options, std::string* error) {
  // Runs before the walk so that a --client option replaces the default. The result can be ignored
  // because the literal is a valid address.
  set_client("127.0.0.1", options);
  std::vector<std::string> positional;
  bool help = false;
  // Names in the first list take no value and those in the second need one; the callback below
  // tells them apart by whether its value pointer is null.
  const OptionNames names{
      {"-h", "--help", "--bench"},
      {"--daemon", "--client", "--referrer", "--window", "--repeat", "--format"}};
  const bool walked = walk_options(
      argc, argv, names,
      [&](std::string_view name, const std::string* value, std::string* why) {
        if (value != nullptr) return apply_valued(name, *value, options, why);
        if (name == "--bench") {
          options->bench = true;
        } else {
          // Only -h and --help can reach this branch, so a new option without a value needs a test
          // of its own before it.
          help = true;
        }
        return true;
      },
      &positional, error);
  // Help is decided before the walk's result and the positional arguments are looked at, so --help
  // works without DAEMON_CONF and still wins when a later option is bad, as in "--help --window
  // 0".
  if (help) return ParseOutcome::help;
  if (!walked) return ParseOutcome::usage_error;
  return finish(positional, options, error);
}

// The caller prints the specific error first; run sends both to standard error, leaving standard
// output free for answers.
void print_usage(std::FILE* out) {
  std::fputs(kUsage, out);
  std::fputs("Try 'vetter-client --help' for more information.\n", out);
}

// Write failures are not reported from here; run finds them by flushing standard output afterwards
// and then exits with status 1.
void print_help(std::FILE* out) {
  std::fputs(kUsage, out);
  std::fputs(kHelp, out);
}

}  // namespace vetter
