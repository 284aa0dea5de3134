// The configuration settings the tools show: category display names and the
// status mail's settings from an engine configuration, and which engine
// configuration a daemon configuration makes vetterd load.
//
// The engine keeps its mail settings in the service, which hosts cannot see;
// they are copied out here. The daemon configuration is read with the line
// syntax and fixed-path rule vetterd itself uses (from the wire library), so
// a tool never finds another file than the daemon does.
#include <strings.h>

#include <cstdio>

#include "config_line.h"
#include "linereader.h"
#include "obconfig.h"
#include "paths.h"
#include "service.h"
#include "toolkit.h"

using namespace obrix;

namespace vetter {
namespace {

std::string text_of(const char* setting) { return setting != nullptr ? setting : ""; }

}  // namespace

bool read_category_names(const std::string& path) {
  return ob_read_category_names(path.c_str()) == OBERROK;
}

MailSettings mail_settings(const OB_SERVICE& service) {
  return {text_of(service.mail_server), text_of(service.from_email), text_of(service.primary_email),
          text_of(service.secondary_email)};
}

std::string engine_config_of(const std::string& daemon_conf) {
  std::string path;
  UniqueFile file = ob_open_text(daemon_conf.c_str());
  static char line[kConfigLineSize];
  char* values[kMaxConfigValues + 1];
  while (file && ob_read_line(file.get(), line, kFgetsLines)) {
    char* key = nullptr;
    if (split_config_line(line, &key, values) == 1 && strcasecmp(key, "url_obrixconfig") == 0) {
      path = values[0];
    }
  }
  return path.empty() ? fixed_path(kEngineConfigFixed) : path;
}

}  // namespace vetter
