// `vetter categorize`: which categories the engine gives a URL, and why.
//
// The URLs go through OB_CategorizeUrl on a service holding the given control
// list (and site list), exactly as the daemon's workers categorise, so the
// answer shows the form of the URL that matched and which list answered.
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
#include "toolkit.h"
#include "vetter_commands.h"
#include "vetter_engine.h"

namespace vetter {
namespace {

// The raw string opens just before a line break, so the text itself starts with a line end.
// kCategorize keeps only a string_view of it, which stays valid because this array lives as long
// as the program.
constexpr char kHelp[] = R"help(
Options:
  --list FILE    the control list to look URLs up in (required)
  --site FILE    a site file whose entries are looked up first
  --dns          resolve address hosts that no list holds, and look the
                 name up instead (this queries the system's resolver)
  --input FILE   read the URLs from FILE, one a line ("-": standard input),
                 after any given on the command line

Prints a header line, then one tab-separated line per URL:
  url  result  codes  names  hit  source
result is the engine's code (OBFOUND, OBFOUNDTRUNC, OBNOTFOUND, ...); codes
and names the categories ("-" and "" for none); hit the form of the URL that
matched; source "site list", "site list, exempt", "control list" or "-".
When a reverse look-up replaced the host, " (as NAME)" follows the url.

Exit status: 0 printed; 1 a list or file cannot be loaded; 2 bad command line.
)help";

// unique_ptr calls its deleter only for a non-null pointer, so a failed OB_AllocateTypes never
// reaches OB_FreeTypes.
struct TypesDeleter {
  void operator()(OB_TYPES* t) const { OB_FreeTypes(t); }
};

struct Options {
  std::string list, site, input;
  bool dns = false;
  std::vector<std::string> urls;
};

// Nothing on success; else the exit status (the problem is reported).
std::optional<int> parse(const Command& self, CommandArgs args, Options* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Reads the word after the option and leaves i on it, so that the loop's own ++i steps past
    // both: with {"--list", "a", "u"}, i goes from 0 to 1 here and then to 2. The word is taken as
    // it stands, even if it starts with a dash.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) {
        complain(self, "%s needs a value", args[i]);
        return false;
      }
      *out = args[++i];
      return true;
    };
    if (a == "--list" || a == "--site" || a == "--input") {
      if (!value(a == "--list" ? &o->list : a == "--site" ? &o->site : &o->input))
        return kExitUsage;
    } else if (a == "--dns") {
      o->dns = true;
    } else if (auto status = take_url_argument(self, args, &i, &o->urls)) {
      return status;
    }
  }
  // An empty value counts as missing too, so --list "" also ends here.
  if (o->list.empty()) {
    complain(self, "--list FILE is required");
    return kExitUsage;
  }
  // Called after the loop, when the command line's URLs are already in o->urls; its status becomes
  // the result of parse.
  return gather_urls(self, o->input, &o->urls);
}

// The result is tested first because only a found URL has a list to name. The exempt mark is asked
// for only once the site list is known to have answered, so a control list match is never shown as
// exempt.
std::string_view source_of(OB_TYPES* types, OB_RC rc) {
  if (rc != OBFOUND && rc != OBFOUNDTRUNC) return "-";
  if (OB_TestThisControl(types, OB_CONTROL_SITELIST) != OBISSET) return "control list";
  return OB_TestThisControl(types, OB_CONTROL_EXEMPT) == OBISSET ? "site list, exempt"
                                                                 : "site list";
}

int run_categorize(const Command& self, CommandArgs args) {
  Options o;
  if (auto status = parse(self, args, &o)) return *status;
  std::unique_ptr<OB_SERVICE, ServiceDeleter> service(OB_Init());
  // Declared after the service, so it is freed before the service on every return.
  std::unique_ptr<OB_TYPES, TypesDeleter> types(OB_AllocateTypes());
  if (!service || !types) {
    complain(self, "out of memory");
    return kExitFailed;
  }
  if (OB_RC rc = OB_LoadControlList(service.get(), nullptr, o.list.c_str()); rc != OBERROK) {
    complain(self, "%s: the engine cannot load it: %s", o.list.c_str(), OBLogRtnCodes(rc));
    return kExitFailed;
  }
  if (!o.site.empty()) {
    OB_RC rc = OB_ProcessSiteFile(service.get(), o.site.c_str());
    // Only a site file that cannot be opened ends the run. After any other error the look-ups go
    // on, and the exit status can still be 0.
    if (rc == OBERROPEN) {
      complain(self, "cannot open site file %s", o.site.c_str());
      return kExitFailed;
    }
    if (rc != OBERROK)
      complain(self, "%s: some lines were not taken (%s)", o.site.c_str(), OBLogRtnCodes(rc));
  }
  if (o.dns) OB_EnableDNS(service.get(), 1);

  std::printf("url\tresult\tcodes\tnames\thit\tsource\n");
  std::vector<char> buffer;
  auto parts = std::make_unique<OB_URLPARTS>();
  for (const std::string& url : o.urls) {
    // The engine may write a resolved name of up to 255 characters back.
    buffer.assign(std::max<size_t>(url.size() + 1, 256), '\0');
    // Copies no terminator: the buffer was just filled with zeros and is at least one byte longer
    // than the URL. A URL of 20 characters gets 256 bytes, one of 300 gets 301.
    std::memcpy(buffer.data(), url.data(), url.size());
    char hit[1024] = "";
    OB_RC rc = OB_CategorizeUrl(service.get(), buffer.data(), types.get(), hit,
                                static_cast<int>(sizeof hit - 1), parts.get());
    std::string shown = url;
    // The buffer is compared as a C string, so the note appears just when the engine left
    // different text in it.
    if (url != buffer.data()) shown += " (as " + std::string(buffer.data()) + ")";
    // Codes, names and source are read from types, which the next turn hands to the engine again,
    // so each line is printed before the loop goes on.
    std::printf("%s\t%s\t%s\t%s\t%s\t%.*s\n", shown.c_str(), OBLogRtnCodes(rc),
                category_codes(types->cat_lo, types->cat_hi).c_str(),
                category_names(types->cat_lo, types->cat_hi).c_str(), hit,
                static_cast<int>(source_of(types.get(), rc).size()),
                source_of(types.get(), rc).data());
  }
  return kExitOk;
}

}  // namespace

const Command kCategorize{
    "categorize",
    "--list FILE [--site FILE] [--dns] [--input FILE] [URL...]",
    "show the categories the engine gives URLs, and the form that matched",
    kHelp,
    run_categorize,
};

}  // namespace vetter
