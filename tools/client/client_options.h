// vetter-client's command line: the options, their defaults and the help text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vetter {

enum class OutputFormat { text, tsv, json };

struct ClientOptions {
  std::string daemon_path;  // empty: vetterd in vetter-client's own directory
  std::string daemon_conf;
  std::string input = "-";   // "-": standard input
  std::string client;        // canonical dotted form of the default client address
  uint32_t client_addr = 0;  // the same, in network byte order
  std::string referrer;      // default referrer; empty means an empty field
  size_t window = 64;
  uint64_t repeat = 1;
  bool bench = false;
  OutputFormat format = OutputFormat::text;
};

enum class ParseOutcome {
  run,          // options are complete and valid
  help,         // --help was given
  usage_error,  // `error` says what is wrong
};

ParseOutcome parse_options(int argc, char** argv, ClientOptions* options, std::string* error);

// The one-line synopsis, for usage errors.
void print_usage(std::FILE* out);
// The full help: usage, options, input and output formats, exit statuses.
void print_help(std::FILE* out);

}  // namespace vetter
