// vetter-squid's command line: the options, their defaults and the help text.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace vetter {

// Which of Squid's helper protocols is spoken.
enum class SquidMode { acl, rewrite };

struct SquidOptions {
  std::string daemon_conf;  // vetterd's configuration, its last argument
  std::string daemon_path;  // empty: vetterd in vetter-squid's own directory
  SquidMode mode = SquidMode::acl;
  std::string block_url;   // rewrite mode: the redirect template
  std::string block_host;  // rewrite mode: HOST:PORT a refused CONNECT is sent to
  // Coached requests: warned with a page that lets the person go on (a
  // CONNECT, which cannot show one, is refused), refused, or let pass.
  enum class Coach { warn, block, allow } coach = Coach::warn;
  // Delayed requests: held for their delay time, let pass at once, or refused.
  enum class Delay { hold, allow, block } delay = Delay::hold;
  bool error_allows = false;  // result 5 and engine codes: fail open instead of closed
  // The IPv4 address (network order) whose policy IPv6 clients get; without
  // it they are refused, since no policy names them.
  std::optional<uint32_t> ipv6_client;
  // How long vetterd may take to confirm its start (a list of ten million
  // entries loads in seconds; a file that never delivers takes forever).
  std::chrono::seconds start_timeout{60};
  // How long vetterd may stay silent while a request waits on it, and take to
  // end once its input is closed. Well above its own waits (a category
  // server's 5 s, its 10 s drain at end of input): a daemon silent this long
  // is hung.
  std::chrono::seconds answer_timeout{30};
};

enum class SquidParse { run, help, usage_error };

SquidParse parse_squid_options(int argc, char** argv, SquidOptions* options, std::string* error);

void print_squid_usage(std::FILE* out);
void print_squid_help(std::FILE* out);

}  // namespace vetter
