// `vetter mail`: sends a status notice with the mail settings of an engine
// configuration, so an administrator can see that the engine's status mail
// gets through before relying on it.
//
// Only the four mail settings matter here, and they are read while the file
// is read, before the lists it names are loaded; so a configuration whose
// lists fail still says where mail goes, and the notice is tried all the same.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "obrix.h"
#include "toolkit.h"
#include "vetter_commands.h"
#include "vetter_engine.h"

namespace vetter {
namespace {

constexpr char kHelp[] = R"help(
Options:
  --config FILE    the engine configuration file (required); its keys
                   mail_server, primary_email, from_email and, when given,
                   secondary_email say where the notice goes

Sends TEXT as a status notice through the configured SMTP server (port 25)
to the primary and, when set, the secondary address, and prints the server,
sender, recipients and the result. A configuration whose lists fail to load
is reported, and the notice is still sent with its mail settings.

Exit status: 0 sent; 1 a mail setting is missing or sending failed; 2 bad
command line.
)help";

int run_mail(const Command& self, CommandArgs args) {
  std::string config, text;
  bool have_text = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--config" && i + 1 < args.size()) {
      config = args[++i];
    } else if (a == "--config") {
      complain(self, "--config needs a value");
      return kExitUsage;
    } else if (a.starts_with("-") && a.size() > 1 && a != "--") {
      complain(self, "unknown option %s", args[i]);
      return kExitUsage;
    } else if (!have_text && (a != "--" || ++i < args.size())) {
      text = args[i];
      have_text = true;
    } else {
      complain(self, "expected one TEXT");
      return kExitUsage;
    }
  }
  if (config.empty() || !have_text) {
    complain(self, config.empty() ? "--config FILE is required" : "missing TEXT");
    return kExitUsage;
  }

  std::unique_ptr<OB_SERVICE, ServiceDeleter> service(OB_Init());
  if (!service) {
    complain(self, "out of memory");
    return kExitFailed;
  }
  char status[1024] = "";
  if (OB_ProcessConfigFile(service.get(), config.c_str(), status, sizeof status) < 0)
    complain(self, "%s: the engine configuration failed: %s", config.c_str(), status);

  const MailSettings m = mail_settings(*service);
  std::string missing;
  for (const auto& [key, value] :
       {std::pair{"mail_server", &m.server}, std::pair{"from_email", &m.from},
        std::pair{"primary_email", &m.primary}}) {
    if (value->empty()) missing += missing.empty() ? key : std::string(", ") + key;
  }
  if (!missing.empty()) {
    complain(self, "%s: not set: %s", config.c_str(), missing.c_str());
    return kExitFailed;
  }
  std::printf("server     %s\nsender     %s\nrecipient  %s\n", m.server.c_str(), m.from.c_str(),
              m.primary.c_str());
  if (!m.secondary.empty()) std::printf("recipient  %s\n", m.secondary.c_str());
  const char* cc = m.secondary.empty() ? nullptr : m.secondary.c_str();
  const bool sent =
      OB_SendMail(m.primary.c_str(), cc, m.from.c_str(), m.server.c_str(), text.c_str()) == 1;
  std::printf("result     %s\n", sent ? "sent" : "not sent");
  if (!sent) complain(self, "the mail server %s did not take the notice", m.server.c_str());
  return sent ? kExitOk : kExitFailed;
}

}  // namespace

const Command kMail{
    "mail",
    "--config FILE TEXT",
    "send a status notice through the configured mail server",
    kHelp,
    run_mail,
};

}  // namespace vetter
