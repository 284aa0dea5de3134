// `vetter reload --config CONFIG`: asks every running vetterd started from
// one daemon configuration to load its files anew, and no other process.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "option_walk.h"
#include "vetter_commands.h"
#include "vetterd_finder.h"

namespace vetter {
namespace {

// Turns one `--config` path into a reload request for the daemons started from that file. The
// dispatcher in `run` answers `--help` itself, so run_reload sees the remaining command lines. It
// parses and checks the arguments, then takes the file's stat data, and hands both path and stat
// to reload_daemons, so a bad command line or a missing file ends the command before any daemon is
// looked for.
constexpr char kHelp[] = R"(
Asks every running vetterd started from the daemon configuration CONFIG to
reload: each is sent SIGHUP and loads its engine configuration, control
list, site, search and user files anew while it goes on answering. Under
Squid every vetter-squid helper runs a vetterd of its own, and all of them
are found: processes are looked up by name and argument (the same file,
however the path was written), not through the pid file, which names one
daemon only. Nothing else is signalled: not the helpers, not a vetterd of
another configuration. Run it as root or as the user the daemons run as.

Whether a reload worked is told by each daemon: a line in its trace log,
and, when it failed, a line on standard error (the proxy's log).

Options:
  --config CONFIG  the daemon configuration, e.g. /etc/vetterd.conf (required)
  -h, --help       print this help

Exit status:
  0  every vetterd started from CONFIG was asked to reload
  2  bad command line, or CONFIG cannot be found
  4  no running vetterd was started from CONFIG: none reloaded
  5  a vetterd could not be asked to reload (not permitted); it is named on
     standard error
)";

// `args` must be a view into the full argv, because the element before its first one is read. For
// `vetter reload --config F`, args holds 2 items and the walk gets 3, starting at "reload".
int run_reload(const Command& self, CommandArgs args) {
  std::string config;
  std::vector<std::string> positional;
  std::string error;
  // walk_options reads argv[1...]: the command's word stands in for argv[0].
  const bool ok = walk_options(
      static_cast<int>(args.size()) + 1, const_cast<char**>(args.data() - 1), {{}, {"--config"}},
      [&config](std::string_view, const std::string* value, std::string* why) {
        // Refusing an empty value here lets an empty `config` after the walk mean just one thing:
        // the option was not given.
        if (value->empty()) {
          *why = "--config: the file name is empty";
          return false;
        }
        config = *value;
        return true;
      },
      &positional, &error);
  if (!ok) {
    complain(self, "%s", error.c_str());
    return kExitUsage;
  }
  if (!positional.empty()) {
    complain(self, "unexpected argument %s", positional[0].c_str());
    return kExitUsage;
  }
  if (config.empty()) {
    complain(self, "missing --config CONFIG (the daemon configuration)");
    return kExitUsage;
  }
  // stat follows symbolic links, so config_st describes the file itself, whichever path led to it.
  struct stat config_st {};
  if (::stat(config.c_str(), &config_st) != 0) {
    complain(self, "cannot find the daemon configuration %s: %s", config.c_str(),
             std::strerror(errno));
    // Returning kExitUsage also makes `run` print the usage line after this message.
    return kExitUsage;
  }
  return reload_daemons(self, config, config_st);
}

}  // namespace

const Command kReload{
    "reload",
    "--config CONFIG",
    "ask every running vetterd of one daemon configuration to load its files anew",
    kHelp,
    run_reload,
};

}  // namespace vetter
