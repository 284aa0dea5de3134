// vetterd's answers against the engine's public interface, over real URLs.
//
// The daemon is a host of the engine like any other. However it spreads,
// shares or shortens the work of a request, its answer must be exactly what a
// host gets from the interface for the same request: the result the daemon
// makes of OB_Filter_URL's verdict (a coach verdict stands whatever the coach
// check says, so the check has no part in it), and the category bits of
// OB_CategorizeUrl on the same URL text. The test asks both and compares
// every answer.
//
// The requests are drawn, the same way on every run, from the real data of
// ../shared/data: phishing URLs as they were reported, hosts and URLs of real
// blacklists (listed ones, and ones of folders the control list leaves out),
// and requests made to reach the site list, the search file, personal pages,
// file types and address hosts. The engine configuration loads a control
// list built from those blacklists by `vetter list build`, a site list, a
// search file and policies chosen by client address range (one range has two
// groups, so their policies are merged; one has none, one is exempt, one is
// denied all). The data are strings only: the configuration refuses address
// URLs instead of resolving them, so nothing here looks a name up.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon_child.h"
#include "daemon_probe.h"
#include "example_root.h"
#include "obrix.h"
#include "verdict.h"

#ifndef EQUIVALENCE_REQUESTS
#define EQUIVALENCE_REQUESTS 8000
#endif

namespace vetter {
namespace {

const std::string kData = SHARED_DATA_DIR;
const std::string kUt1 = kData + "/lists/ut1";

// The UT1 folders the control list is built from, with their categories, and
// the folders whose hosts stand for traffic the list does not know.
constexpr const char* kListMap =
    "gambling=gb,games=gm,drogue=dr,dating=mm,sports=sp,audio-video=et,celebrity=et,press=nw,"
    "adult=sx,phishing=u0,malware=u1,webmail=wm,chat=ch,shopping=os";
const char* const kListedFolders[] = {"gambling", "games",       "drogue",    "dating",
                                      "sports",   "audio-video", "celebrity", "press",
                                      "malware",  "webmail",     "chat",      "shopping"};
const char* const kListedUrlFolders[] = {"adult", "phishing", "games", "drogue", "malware"};
const char* const kUnlistedFolders[] = {"bank",   "blog",     "radio",         "financial",
                                        "forums", "download", "liste_blanche", "jobsearch"};

constexpr char kEngineConfig[] = R"cfg(debug off
controlfile "@ROOT@/etc/obrix/real.list"
sitefile "@ROOT@/etc/obrix/real-sites.txt"
searchfile "@ROOT@/etc/obrix/real-search.txt"
userfile "@ROOT@/etc/obrix/real-users.txt"
control_list_access memory
log_option all_categorized
categoryname u0 "Phishing"
categoryname u1 "Malware"
err_message gb "Gambling sites are not allowed: %URL (%REASON)"
coach_message sp "Sports pages are for breaks. Continue to %URL?"

start_policy
Name default
Deny sx,dr,gb,u0,u1 "0-23" "SUN-SAT"
Coach sp,gm "0-23" "SUN-SAT"
Delay et "0-23" "SUN-SAT"
delay_time et 30
forbid_files exe,msi "0-23" "SUN-SAT"
end_Policy

start_policy
Name staff
Deny sx,u0,u1 "0-23" "SUN-SAT"
Deny gb "8-17" "MON-FRI"
Coach mm "0-23" "SUN-SAT"
uncat_personal "0-23" "SUN-SAT"
end_Policy

start_policy
Name kids
Deny sx,dr,gb,mm,ch,wm,u0,u1 "0-23" "SUN-SAT"
Coach nw "7-19" "MON-FRI"
Delay os "0-23" "SUN-SAT"
delay_time os 10
forbid_files zip,exe "0-23" "SUN-SAT"
end_Policy

start_policy
Name guest
deny_all
end_Policy

start_policy
Name open
exempt
end_Policy
)cfg";

constexpr char kUsers[] = R"(group staff staff
group students default
group kids kids
group guests guest
group open open
group quarantine quarantine
ipaddr 192.0.2.0-192.0.2.127 staff
ipaddr 192.0.2.128-192.0.2.255 students
ipaddr 198.51.100.0-198.51.100.127 students,kids
ipaddr 198.51.100.128-198.51.100.191 open
ipaddr 198.51.100.192-198.51.100.255 staff,guests
ipaddr 203.0.113.0-203.0.113.63 guests
ipaddr 203.0.113.64-203.0.113.127 quarantine
)";

// One client of each kind of range above; 203.0.113.201 is in none.
const char* const kClients[] = {"192.0.2.17",     "192.0.2.200",  "198.51.100.9", "198.51.100.150",
                                "198.51.100.222", "203.0.113.30", "203.0.113.99", "203.0.113.201"};

constexpr char kSearch[] = R"(S *.SEARCH.EXAMPLE q= x
S WWW.FINDER.EXAMPLE query= x
B gbsp "online casino"
B sxnd "xxx"
B gb "poker"
B mm "dating"
B dr "cannabis"
)";
const char* const kSearchWords[] = {"online+casino",   "poker",  "weather+today", "dating+tips",
                                    "cannabis+seeds",  "xxx",    "train+times",   "casino",
                                    "Online%20Casino", "recipes"};

// A fixed sequence of numbers (SplitMix64), so every run draws the same requests.
class Draw {
 public:
  explicit Draw(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }
  template <class T, size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(N)];
  }

 private:
  uint64_t state_;
};

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#' && line.find_first_of(" \t") == std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The path and query of a full URL, "/" when it has none.
std::string path_of(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

struct Request {
  std::string url, client, referrer;
};

struct Answer {
  uint32_t result = ~0u;  // none yet
  uint64_t bits = 0;
  bool operator==(const Answer&) const = default;
};

// The real data the requests are drawn from.
struct Sources {
  std::vector<std::string> phishing;                     // full URLs as reported
  std::vector<std::vector<std::string>> listed_domains;  // per listed folder
  std::vector<std::string> listed_urls;                  // "host/path" entries
  std::vector<std::string> unlisted_hosts;
  std::vector<std::string> site_entries;  // what the site list holds, without the verdict

  bool load() {
    phishing = lines_of(kData + "/urls/openphish-2024-2025.urls");
    for (const char* f : kListedFolders) {
      listed_domains.push_back(lines_of(kUt1 + "/" + f + "/domains"));
    }
    for (const char* f : kListedUrlFolders) {
      for (std::string& u : lines_of(kUt1 + "/" + f + "/urls")) listed_urls.push_back(std::move(u));
    }
    for (const char* f : kUnlistedFolders) {
      for (std::string& h : lines_of(kUt1 + "/" + f + "/domains")) {
        unlisted_hosts.push_back(std::move(h));
      }
    }
    return !phishing.empty() && !listed_urls.empty() && !unlisted_hosts.empty() &&
           std::none_of(listed_domains.begin(), listed_domains.end(),
                        [](const auto& d) { return d.empty(); });
  }

  const std::vector<std::string>& listed(std::string_view folder) const {
    const auto at = std::find(std::begin(kListedFolders), std::end(kListedFolders), folder);
    return listed_domains[static_cast<size_t>(at - std::begin(kListedFolders))];
  }

  // The site file: real hosts exempted, real hosts given other categories,
  // and paths under real hosts; every entry also becomes a request target.
  std::string site_file() {
    std::string text =
        "# Drawn from the real lists: exemptions and the administrator's own categories.\n";
    const std::vector<std::string>& gambling = listed("gambling");
    const std::vector<std::string>& shopping = listed("shopping");
    for (size_t i = 0; i < 12; ++i) {
      const std::string& exempt = gambling[(i * 2654435761u) % gambling.size()];
      const std::string& recategorised = shopping[(i * 40503u + 7) % shopping.size()];
      const std::string& unlisted = unlisted_hosts[(i * 97u + 3) % unlisted_hosts.size()];
      text += exempt + " exempt\n" + recategorised + " gb\n" + unlisted + "/members/ mm,ch\n";
      site_entries.insert(site_entries.end(), {exempt, recategorised, unlisted + "/members/"});
    }
    return text;
  }
};

// One URL: 30 % real phishing URLs, 30 % hosts of listed domains (with a
// real path and query, or "/"), 10 % listed URL entries, 10 % hosts the list
// does not know, and 5 % each of site-list entries, search-engine queries,
// personal pages and file types or address hosts.
std::string draw_url(Draw& d, const Sources& s) {
  const std::string scheme = d.below(3) == 0 ? "https://" : "http://";
  const std::string path = d.below(5) < 3 ? path_of(d.pick(s.phishing)) : "/";
  const std::string www = d.below(5) < 2 ? "www." : "";
  const size_t kind = d.below(20);
  if (kind < 6) return d.pick(s.phishing);
  if (kind < 12) return scheme + www + d.pick(d.pick(s.listed_domains)) + path;
  if (kind < 14) return "http://" + d.pick(s.listed_urls);
  if (kind < 16) return scheme + www + d.pick(s.unlisted_hosts) + path;
  if (kind == 16) return scheme + d.pick(s.site_entries) + (d.below(2) == 0 ? "index.html" : "");
  if (kind == 17) {
    const std::string words = d.pick(kSearchWords);
    return d.below(3) == 0 ? "http://www.finder.example/s?lang=en&query=" + words
                           : "http://web.search.example/results?q=" + words + "&n=10";
  }
  if (kind == 18) {
    const std::string host =
        d.below(2) == 0 ? d.pick(d.pick(s.listed_domains)) : d.pick(s.unlisted_hosts);
    return scheme + host + "/~" + std::to_string(d.below(1000)) + "/page.html";
  }
  const char* const files[] = {"setup.exe", "installer.msi", "photos.zip", "report.pdf"};
  if (d.below(2) == 0) return scheme + d.pick(s.unlisted_hosts) + "/files/" + d.pick(files);
  return "http://" + std::to_string(d.below(223) + 1) + "." + std::to_string(d.below(256)) + "." +
         std::to_string(d.below(256)) + "." + std::to_string(d.below(256)) + path;
}

// A host of the engine through its public interface, judging a request as
// the daemon answers it.
class EngineHost {
 public:
  explicit EngineHost(const std::string& config) : service_(OB_Init()) {
    char status[1024] = "";
    ready_ = service_ != nullptr &&
             OB_ProcessConfigFile(service_, config.c_str(), status, sizeof status) == 0;
    status_ = status;
  }
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;
  ~EngineHost() {
    if (service_ != nullptr) (void)OB_FreeService(service_);
  }
  bool ready() const { return ready_; }
  const std::string& status() const { return status_; }

  Answer judge(const Request& r) {
    // The URL is a buffer the engine may write a resolved name into, and the
    // categories are those of the text it holds after the verdict.
    std::vector<char> url(std::max<size_t>(r.url.size() + 1, 256), '\0');
    std::memcpy(url.data(), r.url.data(), r.url.size());
    int32_t action = 0, delay = 0, type = 0;
    char message[1024] = "URL forbidden", log[1024] = "";
    uint32_t flags = 0;
    const OB_RC rc = OB_Filter_URL_Categorized(service_, nullptr, r.client.c_str(), url.data(),
                                               &action, &delay, &type, message, sizeof message, log,
                                               sizeof log, nullptr, nullptr, 0, nullptr, &flags);
    OB_TYPES types;
    OB_InitTypeArea(&types);
    char hit[1024];
    OB_URLPARTS parts{};
    (void)OB_CategorizeUrl(service_, url.data(), &types, hit, sizeof hit, &parts);
    return {result_of_verdict(action, rc, flags), OB_TypeToBit(&types)};
  }

 private:
  OB_SERVICE* service_;
  bool ready_ = false;
  std::string status_;
};

// The hour of the week that the policies' hours tables read.
int hour_of_week() {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return local.tm_wday * 24 + local.tm_hour;
}

class Equivalence : public ::testing::Test {
 protected:
  void SetUp() override {
    // A daemon that ends early fails a write instead of ending the test program.
    signal(SIGPIPE, SIG_IGN);
    if (!std::filesystem::is_directory(kUt1) ||
        !std::filesystem::exists(kData + "/urls/openphish-2024-2025.urls")) {
      GTEST_SKIP() << kData << " is absent: no real URLs to compare on";
    }
    ASSERT_TRUE(root_.ok()) << "the example root could not be made";
    ASSERT_TRUE(sources_.load()) << "the real lists under " << kData << " could not be read";
    const std::string dir = root_.path() + "/etc/obrix/";
    const std::string build = std::string(VETTER_BIN) + " list build -o " + dir +
                              "real.list --dir --map " + kListMap + " " + kUt1 + " 2>/dev/null";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;
    std::ofstream(dir + "real-sites.txt") << sources_.site_file();
    std::ofstream(dir + "real-search.txt") << kSearch;
    std::ofstream(dir + "real-users.txt") << kUsers;
    std::ofstream(root_.path() + ExampleRoot::kEngineConfig)
        << std::regex_replace(std::string(kEngineConfig), std::regex("@ROOT@"), root_.path());
  }

  std::vector<Request> draw_requests(size_t n) {
    Draw d(20260101);
    std::vector<Request> requests;
    for (size_t i = 0; i < n; ++i) {
      Request r;
      r.url = draw_url(d, sources_);
      r.client = d.pick(kClients);
      if (d.below(5) == 0) r.referrer = draw_url(d, sources_);
      requests.push_back(std::move(r));
    }
    return requests;
  }

  // Every request written at once from another thread, every answer read
  // here, indexed by request (a request's id is its index + 1).
  void ask_daemon(const std::vector<Request>& requests, std::vector<Answer>* answers) {
    DaemonChild child;
    std::string error, text;
    ASSERT_TRUE(
        child.start(VETTERD_BIN, {root_.daemon_conf()}, {"VETTERD_ROOT=" + root_.path()}, &error))
        << error;
    ASSERT_TRUE(child.read_confirmation(&text)) << text;
    std::vector<char> all;
    for (size_t i = 0; i < requests.size(); ++i) {
      const Request& r = requests[i];
      append_request(&all, static_cast<uint32_t>(i + 1), *parse_ipv4(r.client), r.url, r.referrer);
    }
    std::thread writer([&] { EXPECT_TRUE(child.write_all(all.data(), all.size())); });
    answers->assign(requests.size(), Answer{});
    AnswerReader reader(child.output_fd());
    const bool all_answered =
        read_each_once(reader, static_cast<uint32_t>(requests.size()), [&](const ur_resp& a) {
          (*answers)[a.id - 1] = {a.result, bits_of(a)};
        });
    if (!all_answered) kill(child.pid(), SIGKILL);  // lets the writer go
    writer.join();
    ASSERT_TRUE(all_answered);
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
  }

  ExampleRoot root_;
  Sources sources_;
};

TEST_F(Equivalence, EveryAnswerIsWhatTheEngineInterfaceGivesForTheSameRequest) {
  const std::vector<Request> requests = draw_requests(EQUIVALENCE_REQUESTS);
  EngineHost host(root_.path() + ExampleRoot::kEngineConfig);
  ASSERT_TRUE(host.ready()) << host.status();

  std::vector<Answer> expected, got;
  // Some rules hold only at certain hours: a run that an hour boundary falls
  // into may have been judged under two tables, so it is made again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int hour = hour_of_week();
    expected.clear();
    for (const Request& r : requests) expected.push_back(host.judge(r));
    ASSERT_NO_FATAL_FAILURE(ask_daemon(requests, &got));
    if (hour_of_week() == hour) break;
  }

  // The drawn requests must reach every kind of verdict, or the comparison
  // would prove less than it seems to.
  std::set<uint32_t> results;
  size_t categorised = 0;
  for (const Answer& e : expected) {
    results.insert(e.result);
    categorised += e.bits != 0;
  }
  for (uint32_t r : {UR_ALLOW, UR_DENY, UR_DENY_ALL, UR_COACH, UR_DELAY}) {
    EXPECT_TRUE(results.count(r)) << "no request is judged " << r;
  }
  EXPECT_GT(categorised, requests.size() / 4);

  size_t differ = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (got[i] == expected[i]) continue;
    if (++differ <= 20) {
      ADD_FAILURE() << "id " << i + 1 << " " << requests[i].url << " from " << requests[i].client
                    << ": daemon " << got[i].result << "/0x" << std::hex << got[i].bits
                    << ", engine " << std::dec << expected[i].result << "/0x" << std::hex
                    << expected[i].bits;
    }
  }
  EXPECT_EQ(differ, 0u) << "answers differ from the engine's of " << requests.size();
}

}  // namespace
}  // namespace vetter
