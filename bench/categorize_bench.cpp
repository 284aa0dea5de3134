// Categorisation speed: OB_CategorizeUrl calls per second (items_per_second)
// on one and on two threads sharing one service, over
//  - a control list of 1,000,000 generated entries (hosts of two to four
//    labels, paths of zero to four segments, keyed through the engine's own
//    parser and key builder, encoded by the list writer, written to a
//    temporary file and loaded), with a URL mix of half listed and half
//    unlisted URLs;
//  - the same with a site list of 100,000 entries that none of the mix hits,
//    so every URL is tried against both tables;
//  - a list built from the real UT1 blacklist folders (each folder mapped to
//    one category) with the "mix50" stream of the shared bench data, made by
//    its generator at start-up (or read from CATEGORIZE_BENCH_STREAM, a file
//    whose lines each start with a URL: a list of URLs, or a request stream
//    such as bench/side_by_side's); skipped when the data is absent;
//  - the control list file CATEGORIZE_BENCH_LIST names, read into memory, with
//    the same stream: the engine's own rate on the list and requests a daemon
//    is measured with; skipped when the variable is unset.
// Counters, per URL: forms_tried, the forms tried in order up to the one that
// matched (over both tables); keys_searched, the keys actually searched (forms
// go in groups, so a group is searched whole); keys_built, the MD4 digests
// (a hit's text costs one more); found, the share of URLs found.
//
// The search benchmarks compare the table search, one key at a time and in
// groups of 2, 4 and 8 keys (items_per_second counts keys), with and without
// the list's key index, with a plain binary search on the million-entry
// table.
//
// Prints figures; asserts nothing. The URLs are only strings: DNS is off and
// nothing is resolved or contacted.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "category.h"
#include "listformat.h"
#include "listwriter.h"
#include "obcaturl.h"
#include "obdigest.h"
#include "obprsurl.h"
#include "obrix.h"
#include "service.h"
#include "text.h"

using namespace obrix;

namespace {

namespace fs = std::filesystem;

constexpr size_t kListEntries = 1'000'000;
constexpr size_t kSiteEntries = 100'000;
constexpr size_t kMixUrls = 100'000;
constexpr char kStreamLines[] = "20000";

// A scratch directory, removed with everything in it at exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "categorize_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

// The entry of a URL as the list builder makes it: parsed, keyed at full depth.
OB_LISTENTRY entry_of(std::string_view url, uint32_t cat_lo, uint32_t cat_hi) {
  static thread_local OB_URLPARTS parts;
  std::string text(url);
  std::memset(&parts, 0, sizeof parts);
  parse_url(&parts, text.c_str());
  build_key(&parts, OB_MAX_SEGMENTS, nullptr);
  OB_LISTENTRY e{};
  e.cat_lo = cat_lo;
  e.cat_hi = cat_hi;
  e.kind = parts.segment_count == 0 ? 1 : 3;
  std::memcpy(e.key, parts.key, kListKeySize);
  return e;
}

// A service holding the list `entries` (sorted and merged here), loaded from a file.
OB_SERVICE* service_with_list(std::vector<OB_LISTENTRY> entries, const char* name) {
  entries.push_back(date_entry(static_cast<uint32_t>(time(nullptr))));
  sort_and_merge_entries(&entries);
  const std::string path = scratch().file(name);
  std::string error;
  if (!write_file_atomically(path, encode_control_list(1, entries), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  OB_SERVICE* service = OB_Init();
  if (service == nullptr || OB_LoadControlList(service, nullptr, path.c_str()) != OBERROK) {
    std::fprintf(stderr, "cannot load %s\n", path.c_str());
    std::exit(1);
  }
  return service;
}

// ---- The generated list ----------------------------------------------------------

// Random URLs: hosts of two to four labels under the given top-level labels,
// paths of zero to four segments.
class UrlMaker {
 public:
  explicit UrlMaker(uint64_t seed) : random_(seed) {}

  std::string url(const std::vector<const char*>& tlds) {
    std::string text = "http://";
    const int labels = pick(2, 4);
    for (int i = 1; i < labels; ++i) text += word(3, 10) + ".";
    text += tlds[random_() % tlds.size()];
    const int segments = pick(0, 4);
    for (int i = 0; i < segments; ++i) {
      text += "/" + word(2, 8);
      if (i == segments - 1 && random_() % 2 == 0) text += ".html";
    }
    return text;
  }
  uint32_t category_bit() { return 0x4u << (random_() % 30); }
  bool coin() { return random_() % 2 == 0; }
  size_t below(size_t n) { return random_() % n; }

 private:
  int pick(int low, int high) { return low + static_cast<int>(random_() % (high - low + 1)); }
  std::string word(int low, int high) {
    std::string w(static_cast<size_t>(pick(low, high)), 'a');
    for (char& c : w) c = static_cast<char>('a' + random_() % 26);
    return w;
  }
  std::mt19937_64 random_;
};

// Listed URLs use these top-level labels; unlisted ones others, so that no
// unlisted URL is found under a listed parent domain by chance.
const std::vector<const char*> kListedTlds = {"com", "net", "org", "de", "fr", "ru", "info", "io"};
const std::vector<const char*> kUnlistedTlds = {"test", "example", "invalid"};

struct Workload {
  OB_SERVICE* service = nullptr;
  std::vector<std::string> urls;
  std::string skipped;  // why the workload cannot run, or empty
};

// Half listed URLs (a listed URL as it is, or under "www." and one segment
// deeper, so that more specific forms are tried first) and half unlisted.
struct GeneratedList {
  std::vector<OB_LISTENTRY> entries;
  std::vector<std::string> mix;

  GeneratedList() {
    UrlMaker maker(20261216);
    std::vector<std::string> listed;
    entries.reserve(kListEntries);
    for (size_t i = 0; i < kListEntries; ++i) {
      std::string url = maker.url(kListedTlds);
      entries.push_back(entry_of(url, maker.category_bit(), 0));
      if (i % 10 == 0) listed.push_back(std::move(url));
    }
    for (size_t i = 0; i < kMixUrls; ++i) {
      if (i % 2 == 0) {
        std::string url = listed[maker.below(listed.size())];
        if (maker.coin()) url = "http://www." + url.substr(7) + "/index.html";
        mix.push_back(std::move(url));
      } else {
        mix.push_back(maker.url(kUnlistedTlds));
      }
    }
  }
};

const GeneratedList& generated() {
  static const GeneratedList list;
  return list;
}

const Workload& control_list_workload() {
  static const Workload w{service_with_list(generated().entries, "generated.list"), generated().mix,
                          ""};
  return w;
}

// The same list, plus a site list that the mix never hits, set as the engine
// holds one: a sorted heap table.
const Workload& site_list_workload() {
  static const Workload w = [] {
    Workload out{service_with_list(generated().entries, "generated2.list"), generated().mix, ""};
    UrlMaker maker(777);
    std::vector<OB_LISTENTRY> site;
    for (size_t i = 0; i < kSiteEntries; ++i) {
      site.push_back(entry_of(maker.url({"site"}), maker.category_bit(), 0));
    }
    sort_and_merge_entries(&site);
    out.service->site_table = ob_table_alloc(out.service, "OBSITE", site.size());
    std::copy(site.begin(), site.end(), out.service->site_table);
    out.service->site_count = static_cast<int32_t>(site.size());
    return out;
  }();
  return w;
}

// ---- The UT1 list and the shared URL stream ------------------------------------

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line[0] != '#') lines.push_back(std::move(line));
  }
  return lines;
}

// The stream's URLs: the first word of each line of the file
// CATEGORIZE_BENCH_STREAM names, or the "mix50" stream made now by the shared
// data's generator into the scratch directory.
std::vector<std::string> stream_urls(const fs::path& data, std::string* why) {
  if (const char* given = std::getenv("CATEGORIZE_BENCH_STREAM"); given != nullptr && *given) {
    std::vector<std::string> urls = read_lines(given);
    for (std::string& url : urls) url.erase(std::min(url.find_first_of(" \t"), url.size()));
    return urls;
  }
  const fs::path script = data / "bench" / "make_streams.py";
  if (!fs::exists(script)) {
    *why = "no " + script.string();
    return {};
  }
  const std::string out = scratch().file("streams");
  const std::string command = "python3 '" + script.string() + "' --out '" + out + "' --lines " +
                              kStreamLines + " --streams mix50 --formats urls 2>&1";
  std::fprintf(stderr, "making the URL stream: %s\n", command.c_str());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *why = "cannot run python3";
    return {};
  }
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
  }
  if (::pclose(pipe) != 0) {
    *why = "the stream generator failed";
    return {};
  }
  return read_lines(fs::path(out) / "mix50.urls");
}

// Every line of every domains and urls file of the UT1 folders, keyed at full
// depth; folder i (in name order) gets category row i modulo the table.
const Workload& ut1_workload() {
  static const Workload w = [] {
    Workload out;
    const fs::path data = SHARED_DATA_DIR;
    const fs::path ut1 = data / "lists" / "ut1";
    if (!fs::is_directory(ut1)) {
      out.skipped = "no " + ut1.string();
      return out;
    }
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(ut1)) {
      if (entry.is_directory()) folders.push_back(entry.path());
    }
    std::sort(folders.begin(), folders.end());
    std::vector<OB_LISTENTRY> entries;
    for (size_t i = 0; i < folders.size(); ++i) {
      const CategoryRow& row = g_categories[i % OB_NUM_CATEGORIES];
      for (const char* file : {"domains", "urls"}) {
        for (const std::string& line : read_lines(folders[i] / file)) {
          entries.push_back(entry_of(line, row.cat_lo, row.cat_hi));
        }
      }
    }
    out.urls = stream_urls(data, &out.skipped);
    if (out.urls.empty()) {
      if (out.skipped.empty()) out.skipped = "the URL stream is empty";
      return out;
    }
    std::fprintf(stderr, "UT1 list: %zu lines from %zu folders; stream: %zu URLs\n", entries.size(),
                 folders.size(), out.urls.size());
    out.service = service_with_list(std::move(entries), "ut1.list");
    return out;
  }();
  return w;
}

// The list file CATEGORIZE_BENCH_LIST names, read into memory (as a daemon with
// `control_list_access memory` holds it).
const Workload& list_file_workload() {
  static const Workload w = [] {
    Workload out;
    const char* path = std::getenv("CATEGORIZE_BENCH_LIST");
    if (path == nullptr || *path == '\0') {
      out.skipped = "CATEGORIZE_BENCH_LIST is not set";
      return out;
    }
    out.urls = stream_urls(SHARED_DATA_DIR, &out.skipped);
    if (out.urls.empty()) {
      if (out.skipped.empty()) out.skipped = "the URL stream is empty";
      return out;
    }
    out.service = OB_Init();
    if (out.service == nullptr || OB_LoadControlList(out.service, nullptr, path) != OBERROK) {
      std::fprintf(stderr, "cannot load %s\n", path);
      std::exit(1);
    }
    std::fprintf(stderr, "list %s; stream: %zu URLs\n", path, out.urls.size());
    return out;
  }();
  return w;
}

// ---- Benchmarks ---------------------------------------------------------------------

void categorize(benchmark::State& state, const Workload& (*workload)()) {
  const Workload& w = workload();
  if (!w.skipped.empty()) {
    state.SkipWithError(("skipped: " + w.skipped).c_str());
    return;
  }
  OB_TYPES types;
  OB_InitTypeArea(&types);
  auto parts = std::make_unique<OB_URLPARTS>();
  std::vector<char> url(8192);
  char hit[kHitTextSize];
  // Threads start at different places in the mix.
  size_t next = static_cast<size_t>(state.thread_index()) * (w.urls.size() / 2 + 1) % w.urls.size();
  uint64_t found = 0;
  const LookupCounts before = ob_lookup_counts();
  for (auto _ : state) {
    copy_truncated(url.data(), url.size(), w.urls[next]);
    if (++next == w.urls.size()) next = 0;
    const OB_RC rc = OB_CategorizeUrl(w.service, url.data(), &types, hit,
                                      static_cast<int>(sizeof hit), parts.get());
    found += rc == OBFOUND || rc == OBFOUNDTRUNC;
  }
  const LookupCounts& after = ob_lookup_counts();
  using benchmark::Counter;
  state.SetItemsProcessed(state.iterations());
  state.counters["forms_tried"] =
      Counter(static_cast<double>(after.forms_tried - before.forms_tried), Counter::kAvgIterations);
  state.counters["keys_searched"] = Counter(
      static_cast<double>(after.keys_searched - before.keys_searched), Counter::kAvgIterations);
  state.counters["keys_built"] =
      Counter(static_cast<double>(after.keys_built - before.keys_built), Counter::kAvgIterations);
  state.counters["found"] = Counter(static_cast<double>(found), Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(categorize, control_list_1M, control_list_workload)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(categorize, control_list_1M_site_list_100k, site_list_workload)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(categorize, ut1_mix50, ut1_workload)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK_CAPTURE(categorize, list_file, list_file_workload)->Threads(1)->Threads(2)->UseRealTime();

// Keys to search the million-entry table for, half of them present: as many
// as the table has entries, so that, as in real traffic, the entries a search
// reads are seldom still in the cache from an earlier search of the same key.
using Key = std::array<uint8_t, kListKeySize>;
const std::vector<Key>& search_keys() {
  static const std::vector<Key> keys = [] {
    const OB_SERVICE* service = control_list_workload().service;
    std::mt19937_64 random(99);
    std::vector<Key> out(kListEntries);
    for (size_t i = 0; i < out.size(); ++i) {
      if (i % 2 == 0) {
        const OB_LISTENTRY& e = service->cntl_table[1 + random() % (service->cntl_count - 1)];
        std::memcpy(out[i].data(), e.key, kListKeySize);
      } else {
        for (uint8_t& b : out[i]) b = static_cast<uint8_t>(random());
      }
    }
    return out;
  }();
  return keys;
}

// Keys searched for in groups, as a lookup searches the forms of a URL, with
// the list's key index (index:1, as lookups search the control list) or
// without it (index:0, as they search the site list).
void search_table(benchmark::State& state) {
  const OB_SERVICE* service = control_list_workload().service;
  const std::vector<Key>& keys = search_keys();
  const int group = static_cast<int>(state.range(0));
  const KeyIndex* index = state.range(1) != 0 ? &service->cntl_index : nullptr;
  const OB_LISTENTRY* found[kSearchBatch];
  size_t i = 0;
  for (auto _ : state) {
    find_keys(service->cntl_table, static_cast<size_t>(service->cntl_count),
              reinterpret_cast<const uint8_t(*)[kListKeySize]>(keys[i].data()), group, found,
              index);
    benchmark::DoNotOptimize(found);
    i += static_cast<size_t>(group);
    if (i + kSearchBatch > keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations() * group);
}
BENCHMARK(search_table)->ArgNames({"group", "index"})->ArgsProduct({{1, 2, 4, 8}, {0, 1}});

// The plain search the table search replaces, for comparison.
void search_table_plain_binary(benchmark::State& state) {
  const OB_SERVICE* service = control_list_workload().service;
  const std::vector<Key>& keys = search_keys();
  const OB_LISTENTRY* begin = service->cntl_table;
  const OB_LISTENTRY* end = begin + service->cntl_count;
  auto less = [](const OB_LISTENTRY& e, const uint8_t* k) {
    return std::memcmp(e.key, k, kListKeySize) < 0;
  };
  size_t i = 0;
  for (auto _ : state) {
    const uint8_t* key = keys[i].data();
    const OB_LISTENTRY* e = std::lower_bound(begin, end, key, less);
    benchmark::DoNotOptimize(e != end && std::memcmp(e->key, key, kListKeySize) == 0 ? e : nullptr);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(search_table_plain_binary);

}  // namespace

BENCHMARK_MAIN();
