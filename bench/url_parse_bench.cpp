// Speed of the URL parser: URLs parsed per second (items_per_second) over a
// realistic mix. Every request is parsed once, so this figure bounds the
// daemon's request rate from one side.
//
// The mix is the real phishing URLs of the shared data (schemes, user
// information, ports, address hosts, long paths and queries) when that folder
// is present, else a generated mix of the same shapes; the benchmark's name
// says which. The URLs are only strings: nothing in them is resolved or
// contacted. The record is zeroed once and reused, so the figure is the
// parser's own cost and not that of zeroing 2.8 KB per URL.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "obprsurl.h"

using namespace obrix;

namespace {

// One URL a line from each "*.urls" or "*.urls.gz" file of the folder (zlib
// reads plain files unchanged).
std::vector<std::string> shared_urls(const std::filesystem::path& dir) {
  std::vector<std::string> urls;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".urls") && !name.ends_with(".urls.gz")) continue;
    std::unique_ptr<gzFile_s, int (*)(gzFile)> in(gzopen(entry.path().c_str(), "rb"), gzclose);
    if (!in) continue;
    std::string line;
    char buf[1 << 16];
    for (int n; (n = gzread(in.get(), buf, sizeof buf)) > 0;) {
      for (int i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          line += buf[i];
        } else if (!line.empty()) {
          urls.push_back(std::move(line));
          line.clear();
        }
      }
    }
    if (!line.empty()) urls.push_back(std::move(line));
  }
  return urls;
}

// Hosts of 2-4 labels or dotted addresses, paths of 0-4 segments, and now
// and then a scheme, user information, a port, a query or a personal page.
std::vector<std::string> generated_urls(size_t count) {
  static const char* const kWords[] = {"www",     "mail",   "shop", "news", "cdn",    "login",
                                       "example", "portal", "bank", "img",  "static", "secure",
                                       "com",     "net",    "org",  "de",   "co",     "uk"};
  static const char* const kFiles[] = {"index.html", "login.php", "a.js", "logo.png", "view"};
  std::mt19937 rng(20260101);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<std::string> urls;
  urls.reserve(count);
  for (size_t u = 0; u < count; ++u) {
    std::string url;
    if (pick(10) < 9) url += pick(2) ? "https://" : "http://";
    if (pick(20) == 0) url += "user:secret@";
    if (pick(20) == 0) {
      url += std::to_string(pick(256)) + "." + std::to_string(pick(256)) + "." +
             std::to_string(pick(256)) + "." + std::to_string(pick(256));
    } else {
      const size_t labels = 2 + pick(3);
      for (size_t l = 0; l < labels; ++l) {
        if (l > 0) url += '.';
        url += kWords[pick(std::size(kWords))];
      }
    }
    if (pick(15) == 0) url += ":" + std::to_string(1024 + pick(60000));
    const size_t segments = pick(5);
    for (size_t s = 0; s < segments; ++s) {
      url += '/';
      if (s + 1 == segments) {
        url += kFiles[pick(std::size(kFiles))];
      } else {
        url += pick(25) == 0 ? "~" : "";
        url += kWords[pick(std::size(kWords))];
      }
    }
    if (pick(6) == 0) url += "?id=" + std::to_string(pick(100000)) + "&lang=en";
    urls.push_back(std::move(url));
  }
  return urls;
}

void parse_urls(benchmark::State& state, const std::vector<std::string>* urls) {
  OB_URLPARTS parts{};
  size_t i = 0;
  for (auto _ : state) {
    parse_url(&parts, (*urls)[i].c_str());
    benchmark::DoNotOptimize(parts);
    if (++i == urls->size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  static std::vector<std::string> urls =
      shared_urls(std::filesystem::path(SHARED_DATA_DIR) / "urls");
  const char* name = "BM_ParseUrl/shared_data";
  if (urls.empty()) {
    urls = generated_urls(20000);
    name = "BM_ParseUrl/generated";
  }
  benchmark::RegisterBenchmark(name, parse_urls, &urls);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
