// `vetter stats`: a short summary of one or more vetterd statistics files.
//
// Each daemon of a proxy's helpers writes its own file (url_stats_file with
// "%p"), so the files given are read as one: the counters are summed over
// the daemons (whose series differ by their daemon and pid labels), and the
// gauges, which are each daemon's own, are shown per list and load. The files are in the Prometheus
// text exposition format; a line that is not (a sample, a comment or blank) stops the command with
// the file and line named, since a summary of half a file would mislead. Answer-time percentiles
// are estimated from the histogram's buckets, by linear interpolation within the bucket that holds
// the rank, as a metrics server estimates them.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "obrix.h"
#include "protocol.h"
#include "result_names.h"
#include "toolkit.h"
#include "vetter_commands.h"
#include "vetter_engine.h"

namespace vetter {
namespace {

constexpr char kHelp[] = R"help(
Reads the statistics files vetterd writes (the url_stats_file key), sums
them, and prints: the requests, the answers by result, the most denied
categories, category-server and reverse look-up failures, reloads, the
control lists in use (serial, date, entries, and how many daemons hold
each), how many daemons' last load failed, and the answer time's 50th, 90th
and 99th percentiles estimated from the histogram.

Options:
  --config FILE    an engine configuration file: categories are shown with
                   their display names as it sets them (else by code alone)

Exit status: 0 printed; 1 a file cannot be read or is not a statistics file
(the file and line are named); 2 bad command line.
)help";

constexpr size_t kTopCategories = 10;
constexpr double kPercentiles[] = {0.5, 0.9, 0.99};

using Labels = std::map<std::string, std::string, std::less<>>;
// Summed samples: metric name, then labels.
using Samples = std::map<std::string, std::map<Labels, double>, std::less<>>;

// One line of the format, taken apart.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : rest_(line) {}

  // "name{label="value",...} value [timestamp]"; false on anything else.
  bool sample(std::string* name, Labels* labels, double* value) {
    if (!metric_name(name)) return false;
    if (take('{')) {
      while (!take('}')) {
        std::string label, text;
        if (!metric_name(&label) || !take('=') || !quoted(&text)) return false;
        (*labels)[label] = text;
        if (!take(',') && (rest_.empty() || rest_[0] != '}')) return false;
      }
    }
    if (!blanks()) return false;
    if (!number(value)) return false;
    if (blanks() && !rest_.empty()) {
      double timestamp;
      if (!number(&timestamp)) return false;
      blanks();
    }
    return rest_.empty();
  }

 private:
  bool take(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  bool blanks() {
    const size_t n = std::min(rest_.find_first_not_of(" \t"), rest_.size());
    rest_.remove_prefix(n);
    return n > 0;
  }
  static bool name_char(char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
           (!first && c >= '0' && c <= '9');
  }
  bool metric_name(std::string* out) {
    size_t n = 0;
    while (n < rest_.size() && name_char(rest_[n], n == 0)) ++n;
    if (n == 0) return false;
    out->assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }
  bool quoted(std::string* out) {
    if (!take('"')) return false;
    while (!rest_.empty() && rest_[0] != '"') {
      char c = rest_[0];
      rest_.remove_prefix(1);
      if (c == '\\') {
        if (rest_.empty()) return false;
        c = rest_[0] == 'n' ? '\n' : rest_[0];
        rest_.remove_prefix(1);
      }
      *out += c;
    }
    return take('"');
  }
  bool number(double* out) {
    const size_t n = std::min(rest_.find_first_of(" \t"), rest_.size());
    const std::string text(rest_.substr(0, n));
    if (text == "+Inf" || text == "Inf") {
      *out = HUGE_VAL;
    } else if (text == "-Inf") {
      *out = -HUGE_VAL;
    } else if (text == "NaN") {
      *out = std::nan("");
    } else {
      char* end = nullptr;
      errno = 0;
      *out = std::strtod(text.c_str(), &end);
      if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(*out)) return false;
    }
    rest_.remove_prefix(n);
    return true;
  }

  std::string_view rest_;
};

// A comment line: "# HELP name text", "# TYPE name kind" (a kind the format
// knows) or any other comment.
bool comment_ok(std::string_view line) {
  if (!line.starts_with("# HELP ") && !line.starts_with("# TYPE ")) return true;
  const bool type = line.starts_with("# TYPE ");
  line.remove_prefix(7);
  const size_t end = line.find(' ');
  if (end == 0 || end == std::string_view::npos) return false;
  if (!type) return true;
  const std::string_view kind = line.substr(end + 1);
  for (std::string_view k : {"counter", "gauge", "histogram", "summary", "untyped"}) {
    if (kind == k) return true;
  }
  return false;
}

// Adds the samples of `path` to `samples`; false, reported, when it cannot
// be read or a line is not of the format.
bool read_file(const Command& self, const std::string& path, Samples* samples) {
  std::ifstream in(path);
  if (!in) {
    complain(self, "cannot read %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.empty()) continue;
    bool ok;
    if (line[0] == '#') {
      ok = comment_ok(line);
    } else {
      std::string name;
      Labels labels;
      double value = 0;
      ok = LineReader(line).sample(&name, &labels, &value);
      if (ok) (*samples)[name][labels] += value;
    }
    if (!ok) {
      complain(self, "%s:%d: not a line of a statistics file: %.80s", path.c_str(), number,
               line.c_str());
      return false;
    }
  }
  if (in.bad()) {
    complain(self, "cannot read %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

double total(const Samples& s, std::string_view name) {
  const auto it = s.find(name);
  if (it == s.end()) return 0;
  double sum = 0;
  for (const auto& [labels, value] : it->second) sum += value;
  return sum;
}

// The values of `name` by the value of its label `label`.
std::vector<std::pair<std::string, double>> by_label(const Samples& s, std::string_view name,
                                                     const std::string& label) {
  std::map<std::string, double> out;
  if (const auto it = s.find(name); it != s.end()) {
    for (const auto& [labels, value] : it->second) {
      const auto l = labels.find(label);
      out[l == labels.end() ? "" : l->second] += value;
    }
  }
  return {out.begin(), out.end()};
}

double value_of(const std::vector<std::pair<std::string, double>>& values, std::string_view key) {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return 0;
}

std::string count_text(double n) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", n);
  return text;
}

std::string seconds_text(double s) {
  char text[32];
  if (s < 0.001) {
    std::snprintf(text, sizeof text, "%.0f us", s * 1e6);
  } else if (s < 1) {
    std::snprintf(text, sizeof text, "%.2f ms", s * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", s);
  }
  return text;
}

// The answers: the daemon's named results in their order, then any other.
void print_answers(const Samples& s) {
  auto results = by_label(s, "vetterd_answers_total", "result");
  std::string line;
  for (uint32_t code : {UR_ALLOW, UR_DENY, UR_DENY_ALL, UR_CTLERR, UR_COACH, UR_DELAY}) {
    const std::string name = result_name(code);
    line += (line.empty() ? "" : ", ") + name + " " + count_text(value_of(results, name));
    std::erase_if(results, [&](const auto& r) { return r.first == name; });
  }
  for (const auto& [name, n] : results) line += ", " + name + " " + count_text(n);
  std::printf("answers      %s (%s)\n", count_text(total(s, "vetterd_answers_total")).c_str(),
              line.c_str());
}

// The display name of the category with `code`, as the loaded configuration names it.
std::string display_name(const std::string& code) {
  OB_TYPES types;
  OB_InitTypeArea(&types);
  if (OB_SetCategories(&types, code.c_str()) != OBERROK) return "";
  return category_names(types.cat_lo, types.cat_hi);
}

void print_denials(const Samples& s, bool names) {
  auto denials = by_label(s, "vetterd_denials_total", "category");
  std::erase_if(denials, [](const auto& d) { return d.second <= 0; });
  std::stable_sort(denials.begin(), denials.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (denials.empty()) {
    std::printf("denied       no category\n");
    return;
  }
  std::printf("denied       by category, most first%s\n",
              denials.size() > kTopCategories ? " (the first 10)" : "");
  if (denials.size() > kTopCategories) denials.resize(kTopCategories);
  for (const auto& [code, n] : denials) {
    std::printf("  %-4s %10s", code.c_str(), count_text(n).c_str());
    if (names) std::printf("  %s", display_name(code).c_str());
    std::printf("\n");
  }
}

// The q-th quantile of the summed histogram `name`; nullopt without answers.
// One beyond the last finite bound is given as that bound, `beyond` set.
std::optional<double> quantile(const Samples& s, std::string_view name, double q, bool* beyond) {
  std::vector<std::pair<double, double>> buckets;  // bound, cumulative count
  for (const auto& [le, n] : by_label(s, name, "le")) {
    double bound = 0;
    if (le == "+Inf") {
      bound = HUGE_VAL;
    } else {
      char* end = nullptr;
      bound = std::strtod(le.c_str(), &end);
      if (le.empty() || *end != '\0') continue;
    }
    buckets.emplace_back(bound, n);
  }
  std::sort(buckets.begin(), buckets.end());
  if (buckets.empty() || buckets.back().second <= 0) return std::nullopt;
  const double rank = q * buckets.back().second;
  double lower = 0, below = 0;
  for (const auto& [bound, cumulative] : buckets) {
    if (cumulative >= rank && cumulative > below) {
      *beyond = std::isinf(bound);
      if (*beyond) return lower;
      return lower + (bound - lower) * (rank - below) / (cumulative - below);
    }
    lower = bound;
    below = cumulative;
  }
  return std::nullopt;
}

// A gauge of one daemon (its series' labels); 0 when it has none.
double gauge_of(const Samples& s, std::string_view name, const Labels& daemon) {
  const auto it = s.find(name);
  if (it == s.end()) return 0;
  const auto v = it->second.find(daemon);
  return v == it->second.end() ? 0 : v->second;
}

// The gauges are each daemon's own, never summed: the lists in use (the
// daemons that hold each) and how many daemons' last load failed.
void print_lists_and_loads(const Samples& s) {
  const auto serials = s.find("vetterd_control_list_serial");
  if (serials == s.end()) return;  // a file of a daemon that had no gauges yet
  std::map<std::string, int> lists;
  int failed = 0;
  for (const auto& [daemon, serial] : serials->second) {
    const auto date = static_cast<time_t>(gauge_of(s, "vetterd_control_list_date_seconds", daemon));
    char dated[32] = "undated";
    struct tm utc;
    if (date != 0 && gmtime_r(&date, &utc) != nullptr) {
      std::strftime(dated, sizeof dated, "%F %T UTC", &utc);
    }
    ++lists["serial " + count_text(serial) + ", " + dated + ", " +
            count_text(gauge_of(s, "vetterd_control_list_entries", daemon)) + " entries"];
    failed += gauge_of(s, "vetterd_last_reload_successful", daemon) == 0;
  }
  for (const auto& [list, daemons] : lists) {
    std::printf("list         %s (%d daemon%s)\n", list.c_str(), daemons, daemons == 1 ? "" : "s");
  }
  const size_t daemons = serials->second.size();
  if (failed == 0) {
    std::printf("last load    succeeded in every daemon (%zu)\n", daemons);
  } else {
    std::printf("last load    FAILED in %d of %zu daemons: they answer config-error\n", failed,
                daemons);
  }
}

void print_answer_times(const Samples& s) {
  std::string line;
  for (double q : kPercentiles) {
    bool beyond = false;
    const std::optional<double> v = quantile(s, "vetterd_answer_seconds_bucket", q, &beyond);
    if (!v) {
      std::printf("answer time  no answers\n");
      return;
    }
    char label[16];
    std::snprintf(label, sizeof label, "p%g ", q * 100);
    line += (line.empty() ? "" : ", ") + std::string(label) + (beyond ? "over " : "") +
            seconds_text(*v);
  }
  std::printf("answer time  %s\n", line.c_str());
}

int run_stats(const Command& self, CommandArgs args) {
  std::string config;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      files.insert(files.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a == "--config") {
      if (i + 1 >= args.size()) {
        complain(self, "--config needs a value");
        return kExitUsage;
      }
      config = args[++i];
    } else if (a.starts_with("-") && a.size() > 1) {
      complain(self, "unknown option %s", args[i]);
      return kExitUsage;
    } else {
      files.emplace_back(a);
    }
  }
  if (files.empty()) {
    complain(self, "missing FILE");
    return kExitUsage;
  }
  Samples samples;
  for (const std::string& f : files) {
    if (!read_file(self, f, &samples)) return kExitFailed;
  }
  // The configuration is read for the names it gives categories. Its lists
  // are loaded with it, as its reader does; one that fails to load (a list
  // kept elsewhere) leaves the names it read before in place.
  std::unique_ptr<OB_SERVICE, ServiceDeleter> service;
  if (!config.empty()) {
    service.reset(OB_Init());
    char status[1024] = "";
    if (!service) {
      complain(self, "out of memory");
      return kExitFailed;
    }
    if (OB_ProcessConfigFile(service.get(), config.c_str(), status, sizeof status) < 0) {
      complain(self, "note: %s did not load whole (%s); names as far as it was read",
               config.c_str(), status);
    }
  }

  std::printf("files        %zu\n", files.size());
  std::printf("requests     %s\n", count_text(total(samples, "vetterd_requests_total")).c_str());
  print_answers(samples);
  print_denials(samples, service != nullptr);
  std::printf("failures     category server %s, reverse look-up %s\n",
              count_text(total(samples, "vetterd_category_server_failures_total")).c_str(),
              count_text(total(samples, "vetterd_dns_failures_total")).c_str());
  const auto reloads = by_label(samples, "vetterd_reloads_total", "outcome");
  std::printf("reloads      succeeded %s, failed %s\n",
              count_text(value_of(reloads, "succeeded")).c_str(),
              count_text(value_of(reloads, "failed")).c_str());
  print_lists_and_loads(samples);
  print_answer_times(samples);
  return kExitOk;
}

}  // namespace

const Command kStats{
    "stats",
    "[--config FILE] FILE...",
    "summarise vetterd statistics files (summed): answers, denials, failures, answer times",
    kHelp,
    run_stats,
};

}  // namespace vetter
