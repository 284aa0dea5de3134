// `vetter config check`: whether the engine reads the configuration as it is
// written, before a daemon is started or reloaded on it.
//
// The engine goes on through lines it cannot use, by design: a daemon keeps
// serving with the rest of its rules. So a mistyped line does not stop it; it
// silently weakens a rule or widens one. This command loads the engine
// configuration the daemon configuration names, and the files that names,
// through the engine's own readers, and prints every line they take otherwise
// than written, as FILE:LINE: what happened. The readers say it themselves,
// so the check cannot disagree with the engine about a line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "option_walk.h"
#include "paths.h"
#include "toolkit.h"
#include "vetter_commands.h"

namespace vetter {
namespace {

constexpr char kHelp[] = R"help(
Options:
  --config DAEMON_CONF  the daemon configuration (the file vetterd is given):
                        its url_obrixconfig names the engine configuration.
                        Without it, the engine configuration at the daemon's
                        fixed path is checked.

Loads the engine configuration and the control list, site, search and user
files it names, exactly as vetterd does, and prints each line the engine
ignores or reads more widely than written, as FILE:LINE: what happened; for
example hours such as "25-3", a category code it does not know or written in
capitals, an address range that runs to 255.255.255.255, a second policy of
one name replacing the first, a site entry deeper than 20 path segments.
Prints one line "OK ..." when there is none.

Exit status: 0 the engine reads every line as written; 1 a line was noted,
or a file could not be read or loaded; 2 bad command line.
)help";

bool parse(const Command& self, CommandArgs args, std::string* daemon_conf) {
  std::vector<std::string> positional;
  std::string error;
  // walk_options reads argv[1...]: the command's last word stands in for argv[0].
  const bool ok = walk_options(
      static_cast<int>(args.size()) + 1, const_cast<char**>(args.data() - 1), {{}, {"--config"}},
      [daemon_conf](std::string_view, const std::string* value, std::string* why) {
        if (value->empty()) {
          *why = "--config: the file name is empty";
          return false;
        }
        *daemon_conf = *value;
        return true;
      },
      &positional, &error);
  if (ok && !positional.empty()) error = "unexpected argument " + positional[0];
  if (!error.empty()) {
    complain(self, "%s", error.c_str());
    return false;
  }
  return true;
}

// Whether the daemon configuration can be read: the daemon would not start
// on one that cannot, and the engine configuration it names is unknown.
bool readable(const Command& self, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    complain(self, "%s: cannot read the daemon configuration: %s", path.c_str(),
             std::strerror(errno));
    return false;
  }
  std::fclose(file);
  return true;
}

int run_config_check(const Command& self, CommandArgs args) {
  std::string daemon_conf;
  if (!parse(self, args, &daemon_conf)) return kExitUsage;
  if (!daemon_conf.empty() && !readable(self, daemon_conf)) return kExitFailed;
  const std::string engine_conf =
      daemon_conf.empty() ? fixed_path(kEngineConfigFixed) : engine_config_of(daemon_conf);

  const ConfigCheck check = check_engine_config(engine_conf);
  for (const ConfigNote& note : check.notes) {
    std::printf("%s:%ld: %s\n", note.file.c_str(), note.line, note.text.c_str());
  }
  if (!check.loaded) {
    complain(self, "%s: the engine would not start on it: %s", engine_conf.c_str(),
             check.status.c_str());
    return kExitFailed;
  }
  if (!check.notes.empty()) {
    complain(self, "%s: %zu line%s not read as written", engine_conf.c_str(), check.notes.size(),
             check.notes.size() == 1 ? "" : "s");
    return kExitFailed;
  }
  std::printf("OK %s and the files it names are read as written\n", engine_conf.c_str());
  return kExitOk;
}

}  // namespace

const Command kConfigCheck{
    "config check",
    "[--config DAEMON_CONF]",
    "report the lines the engine ignores or reads more widely than written",
    kHelp,
    run_config_check,
};

}  // namespace vetter
