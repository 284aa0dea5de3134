// How fast a large control list loads: 1,000,000 entries read from disk into
// memory (unfiltered and filtered), and mapped by the engine's own routines.
// The list is generated once (random keys and categories, sorted, encoded by
// the same writer `vetter list build` uses) into a temporary file that stays
// in the page cache, so the figures are the loader's own cost: checking order
// and CRC, and for the mapped load the private copy it maps and the mapping.
// Prints entries per second; asserts nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "listformat.h"
#include "listwriter.h"
#include "obrix.h"

using namespace obrix;

namespace {

constexpr size_t kEntries = 1'000'000;

// The list file, made on first use and removed at exit.
class BenchList {
 public:
  BenchList() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "list_load_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = tmpl;
    path_ = dir_ + "/control.list";

    std::mt19937_64 random(20261216);
    std::vector<OB_LISTENTRY> entries(kEntries);
    for (OB_LISTENTRY& e : entries) {
      e = OB_LISTENTRY{};
      uint64_t a = random(), b = random();
      std::memcpy(e.key, &a, 8);
      std::memcpy(e.key + 8, &b, 4);
      e.cat_lo = 0x4u << (random() % 30);  // one category of the low word
      e.kind = 1;
    }
    sort_and_merge_entries(&entries);
    count_ = entries.size() + 1;
    std::string error;
    if (!write_file_atomically(path_, encode_control_list(1, entries), &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
  }
  ~BenchList() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const char* path() const { return path_.c_str(); }
  size_t count() const { return count_; }

 private:
  std::string dir_, path_;
  size_t count_ = 0;
};

const BenchList& bench_list() {
  static BenchList list;
  return list;
}

void report(benchmark::State& state, size_t entries) {
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(entries) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_HeapLoad(benchmark::State& state) {
  const BenchList& list = bench_list();
  OB_SERVICE* service = OB_Init();
  for (auto _ : state) {
    if (OB_LoadControlList(service, nullptr, list.path()) != OBERROK) {
      state.SkipWithError("load failed");
      break;
    }
  }
  report(state, list.count());
  OB_FreeService(service);
}
BENCHMARK(BM_HeapLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// A filter of one category keeps about a thirtieth of the entries, so every
// entry is also moved or dropped.
void BM_FilteredHeapLoad(benchmark::State& state) {
  const BenchList& list = bench_list();
  OB_SERVICE* service = OB_Init();
  OB_TYPES* filter = OB_AllocateTypes();
  filter->cat_lo = 0x4;
  for (auto _ : state) {
    if (OB_LoadControlList(service, filter, list.path()) != OBERROK) {
      state.SkipWithError("load failed");
      break;
    }
  }
  report(state, list.count());
  OB_FreeTypes(filter);
  OB_FreeService(service);
}
BENCHMARK(BM_FilteredHeapLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MappedLoad(benchmark::State& state) {
  const BenchList& list = bench_list();
  OB_SERVICE* service = OB_Init();
  for (auto _ : state) {
    if (OB_LoadMMAPControlList(service, nullptr, list.path()) != OBERROK) {
      state.SkipWithError("load failed");
      break;
    }
  }
  report(state, list.count());
  OB_FreeService(service);
}
BENCHMARK(BM_MappedLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
