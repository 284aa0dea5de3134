// vetter-squid: a Squid helper that lets Squid ask vetterd.
//
// It starts vetterd as its child as a caching proxy does, asking for the long
// answers (--messages) that carry each verdict's delay, coach check and
// message, then turns Squid's helper request lines into request records and
// vetterd's answers into reply lines (squid_bridge). Category display names
// come from the engine configuration that vetterd's own configuration names,
// so the reasons Squid shows use the names vetterd's engine uses.
#include <csignal>
#include <cstdio>
#include <string>

#include "daemon_child.h"
#include "squid_bridge.h"
#include "squid_options.h"
#include "toolkit.h"

namespace {

using vetter::SquidOptions;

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

  const std::string engine_config = vetter::engine_config_of(options.daemon_conf);
  if (!vetter::read_category_names(engine_config)) {
    std::fprintf(stderr, "vetter-squid: %s: cannot be read; categories keep their own names\n",
                 engine_config.c_str());
  }

  const std::string binary =
      options.daemon_path.empty() ? vetter::own_directory() + "/vetterd" : options.daemon_path;
  vetter::DaemonChild daemon;
  if (!daemon.start(binary, {"--messages", options.daemon_conf}, {}, &error))
    return did_not_start(error);
  std::string failure;
  if (!daemon.read_confirmation(&failure, options.start_timeout)) {
    // Squid's lines are answered first: ending the child may take its grace.
    const int status = did_not_start(failure);
    daemon.stop(vetter::kDaemonStopGrace);
    return status;
  }
  return vetter::run_squid_bridge(daemon, options, 0, 1);
}
