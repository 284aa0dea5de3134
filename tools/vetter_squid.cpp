// vetter-squid: a Squid helper that lets Squid ask vetterd.
//
// It starts vetterd as its child exactly as a caching proxy does, then turns
// Squid's helper request lines into request records and vetterd's answers
// into reply lines (squid_bridge). Category display names come from the
// engine configuration that vetterd's own configuration names, so the reasons
// Squid shows use the names vetterd's engine uses.
#include <strings.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "config.h"
#include "daemon_child.h"
#include "linereader.h"
#include "obconfig.h"
#include "paths.h"
#include "squid_bridge.h"
#include "squid_options.h"

namespace {

using vetter::SquidOptions;

// The engine configuration vetterd loads: its "url_obrixconfig" value, read
// with vetterd's own line syntax, else the one at the fixed path.
std::string engine_config_of(const std::string& daemon_conf) {
  std::string path;
  ObFile file = ob_open_text(daemon_conf.c_str());
  static char line[vetter::kConfigLineSize];
  char* values[vetter::kMaxConfigValues + 1];
  while (file && std::fgets(line, sizeof line, file.get()) != nullptr) {
    char* key = nullptr;
    if (vetter::config_analize(line, &key, values) == 1 &&
        strcasecmp(key, "url_obrixconfig") == 0) {
      path = values[0];
    }
  }
  return path.empty() ? vetter::fixed_path(vetter::kEngineConfigFixed) : path;
}

// vetterd could not be started: Squid gets BH for what it already sent, and a
// new helper once this one has gone.
int did_not_start(const std::string& why) {
  std::fprintf(stderr, "vetter-squid: vetterd did not start: %s\n", why.c_str());
  vetter::refuse_waiting_lines(0, 1, "vetterd did not start: " + why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A Squid that went away shows as a failed write, not a killed helper.
  std::signal(SIGPIPE, SIG_IGN);

  SquidOptions options;
  std::string error;
  switch (vetter::parse_squid_options(argc, argv, &options, &error)) {
    case vetter::SquidParse::help:
      vetter::print_squid_help(stdout);
      return 0;
    case vetter::SquidParse::usage_error:
      std::fprintf(stderr, "vetter-squid: %s\n", error.c_str());
      vetter::print_squid_usage(stderr);
      return 1;
    case vetter::SquidParse::run:
      break;
  }

  const std::string engine_config = engine_config_of(options.daemon_conf);
  if (ob_read_category_names(engine_config.c_str()) != OBERROK) {
    std::fprintf(stderr, "vetter-squid: %s: cannot be read; categories keep their own names\n",
                 engine_config.c_str());
  }

  const std::string binary =
      options.daemon_path.empty() ? vetter::own_directory() + "/vetterd" : options.daemon_path;
  vetter::DaemonChild daemon;
  if (!daemon.start(binary, {options.daemon_conf}, {}, &error)) return did_not_start(error);
  std::string failure;
  if (!daemon.read_confirmation(&failure)) return did_not_start(failure);
  return vetter::run_squid_bridge(daemon, options, 0, 1);
}
