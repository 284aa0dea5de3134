// `vetter check`: the verdict the daemon would give, and why.
//
// Loads an engine configuration (policies, lists, users) and asks the engine
// about each URL exactly as the daemon's workers do: the filter decision for
// the client (or user), then the coach check for a coach verdict, and the
// daemon's result code. This is the administrator's answer to "why was this
// blocked?".
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "obrix.h"
#include "result_names.h"
#include "verdict.h"
#include "vetter_commands.h"
#include "vetter_engine.h"

namespace vetter {
namespace {

constexpr char kHelp[] = R"help(
Options:
  --config FILE    the engine configuration file (required); the files it
                   names are loaded as the daemon loads them
  --client ADDR    the client's address (default 127.0.0.1): it chooses the
                   address range, and so the groups and policies
  --user NAME      a user name, looked up before the address
  --referrer URL   the referring page, for the coach check
  --input FILE     read the URLs from FILE, one a line ("-": standard input),
                   after any given on the command line

For each URL prints a block of lines:
  url       the URL (and the name it was resolved to, if it was)
  verdict   the daemon's result code and name (allow, deny, deny-all,
            coach, delay, or the engine's own code)
  action    the engine's action (0 allow, 1 deny, 2 coach, 4 delay)
  coach     for a coach verdict, whether the coach check would warn here
  message   the block or coach message and its type (0 text, 1 URL)
  delay     the delay time, for a delay verdict
  log       the verdict's category text (as the log_option key says)

Exit status: 0 printed; 1 the configuration failed (its status text is
printed); 2 bad command line.
)help";

struct Options {
  std::string config, client = "127.0.0.1", user, referrer, input;
  // Tells --user "" from no --user at all: the first passes an empty name to the engine, the
  // second a null pointer. Testing user for emptiness could not keep the two apart.
  bool have_user = false;
  std::vector<std::string> urls;
};

// Returns nothing when the options are complete, else the status run_check exits with. As options
// only store their values, their order does not matter, and a repeated one replaces the earlier
// value.
std::optional<int> parse(const Command& self, CommandArgs args, Options* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Picks the field that the next word is stored in. Null means the word is none of this
    // command's own options, and take_url_argument then deals with it as a URL or an error. A new
    // option with a value needs one more row here.
    std::string* target = a == "--config"     ? &o->config
                          : a == "--client"   ? &o->client
                          : a == "--user"     ? &o->user
                          : a == "--referrer" ? &o->referrer
                          : a == "--input"    ? &o->input
                                              : nullptr;
    if (target != nullptr) {
      if (i + 1 >= args.size()) {
        complain(self, "%s needs a value", args[i]);
        return kExitUsage;
      }
      *target = args[++i];
      if (a == "--user") o->have_user = true;
    } else if (auto status = take_url_argument(self, args, &i, &o->urls)) {
      return status;
    }
  }
  if (o->config.empty()) {
    complain(self, "--config FILE is required");
    return kExitUsage;
  }
  return gather_urls(self, o->input, &o->urls);
}

// The message without the blanks the engine pads short messages with.
std::string_view trimmed(const char* message) {
  // A view into the caller's array, not a copy, so it must not outlive that array. Only blanks at
  // the end go: "Blocked   " becomes "Blocked", and a message of blanks alone becomes empty.
  std::string_view m = message;
  while (!m.empty() && m.back() == ' ') m.remove_suffix(1);
  return m;
}

void check_one(OB_SERVICE* service, const Options& o, const std::string& url) {
  // Writable and zero-filled, because the engine may put a resolved name in place of the URL. The
  // size is at least 1024 bytes and always leaves room for the terminator: a URL of 30 characters
  // gets 1024 bytes, one of 2000 gets 2001.
  std::vector<char> buffer(std::max<size_t>(url.size() + 1, 1024), '\0');
  std::memcpy(buffer.data(), url.data(), url.size());
  int32_t action = 0, delay = 0, type = 0;
  char message[1024] = "";
  char log[1024] = "";
  uint32_t flags = 0;
  // One call fills everything the block prints except the coach line. The output variables start
  // at zero or empty, so a value the engine leaves unset still prints as something defined.
  const OB_RC rc =
      OB_Filter_URL_Categorized(service, o.have_user ? o.user.c_str() : nullptr, o.client.c_str(),
                                buffer.data(), &action, &delay, &type, message, sizeof message, log,
                                sizeof log, nullptr, nullptr, 0, nullptr, &flags);
  // The action alone does not settle the daemon's code: the engine's return code and flags go in
  // as well, which is why the verdict and action lines are printed separately.
  const uint32_t result = result_of_verdict(action, rc, flags);
  std::printf("url      %s", url.c_str());
  if (url != buffer.data()) std::printf(" (as %s)", buffer.data());
  std::printf("\nverdict  %u %s\naction   %d\n", result, result_name(result).c_str(), action);
  if (action == OB_ACTION_COACH) {
    // Starts as the coach action, so the warning is reported as applying unless OB_Coach changes
    // it. The call's return value is dropped because the answer comes back through this variable.
    // The page is passed from the buffer, thus in its resolved form if the engine replaced it, and
    // the referrer is an empty string when none was given.
    int32_t coach = action;
    (void)OB_Coach(buffer.data(), o.referrer.c_str(), &coach);
    std::printf("coach    %s\n",
                coach == OB_ACTION_COACH ? "the warning applies here" : "no warning needed here");
  }
  // Other actions print no message line, even if the engine wrote text into the array.
  if (action == OB_ACTION_DENY || action == OB_ACTION_COACH) {
    const std::string_view m = trimmed(message);
    std::printf("message  [type %d] %.*s\n", type, static_cast<int>(m.size()), m.data());
  }
  if (action == OB_ACTION_DELAY) std::printf("delay    %d\n", delay);
  // The second line end leaves a blank line between the blocks of two URLs.
  std::printf("log      %s\n\n", log);
}

int run_check(const Command& self, CommandArgs args) {
  Options o;
  if (auto status = parse(self, args, &o)) return *status;
  // Owns the service for the whole run, so it is also released when the configuration fails to
  // load.
  std::unique_ptr<OB_SERVICE, ServiceDeleter> service(OB_Init());
  if (!service) {
    complain(self, "out of memory");
    return kExitFailed;
  }
  char status[1024] = "";
  // Only a negative return is a failure; zero and above let the checks go on. The status array
  // starts empty, so printing it is well defined even if nothing was written there.
  if (OB_ProcessConfigFile(service.get(), o.config.c_str(), status, sizeof status) < 0) {
    complain(self, "%s: the engine configuration failed: %s", o.config.c_str(), status);
    return kExitFailed;
  }
  // All URLs are judged on the one loaded configuration, in the order gathered. Verdicts do not
  // affect the exit status: a run in which every URL is denied still returns kExitOk.
  for (const std::string& url : o.urls) check_one(service.get(), o, url);
  return kExitOk;
}

}  // namespace

const Command kCheck{
    "check",
    "--config FILE [--client ADDR] [--user NAME] [--referrer URL] [--input FILE] [URL...]",
    "show the verdict the daemon would give a URL, with its message and reason",
    kHelp,
    run_check,
};

}  // namespace vetter
