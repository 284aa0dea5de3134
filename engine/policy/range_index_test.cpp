// The sorted table of address ranges against the store's rule, the range
// stored first that holds an address answering for it: ranges that overlap,
// nest, repeat, touch, hold one address or none, and the ends of the address
// space. Each case is checked against the walk of the store's lookup too.
#include "range_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "obpolicy.h"
#include "service.h"

namespace obrix {

namespace {

constexpr uint32_t kLast = 0xFFFFFFFFu;

struct Span {
  uint32_t first;
  uint32_t last;
};
struct Probe {
  uint32_t address;
  int stored;  // the range that answers, by the order it was stored; -1 none
};
struct Case {
  const char* name;
  std::vector<Span> ranges;  // in the order they are stored
  std::vector<Probe> probes;
};

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

// A service of its own for each case.
struct Store {
  Store() : service(OB_Init()) {}
  ~Store() { (void)OB_FreeService(service); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  OB_SERVICE* service;
};

TEST(RangeIndex, TheRangeStoredFirstAnswers) {
  const Case cases[] = {
      {"no ranges", {}, {{0, -1}, {12345, -1}, {kLast, -1}}},
      {"one address", {{5, 5}}, {{4, -1}, {5, 0}, {6, -1}}},
      {"overlap: the first keeps its own",
       {{10, 20}, {15, 30}},
       {{9, -1}, {10, 0}, {15, 0}, {20, 0}, {21, 1}, {30, 1}, {31, -1}}},
      {"a later range around an earlier one",
       {{15, 16}, {10, 20}},
       {{10, 1}, {14, 1}, {15, 0}, {16, 0}, {17, 1}, {20, 1}, {21, -1}}},
      {"same start, the first longer", {{10, 20}, {10, 12}}, {{10, 0}, {12, 0}, {20, 0}}},
      {"same start, the first shorter", {{10, 12}, {10, 20}}, {{12, 0}, {13, 1}, {20, 1}}},
      {"same end", {{15, 20}, {10, 20}}, {{14, 1}, {15, 0}, {20, 0}, {21, -1}}},
      {"the same range twice", {{10, 20}, {10, 20}}, {{10, 0}, {20, 0}, {21, -1}}},
      {"adjacent", {{10, 19}, {20, 29}}, {{19, 0}, {20, 1}, {29, 1}, {30, -1}}},
      {"a gap of one address", {{10, 19}, {21, 29}}, {{19, 0}, {20, -1}, {21, 1}}},
      {"nested, widest first", {{0, 100}, {40, 60}, {50, 50}}, {{0, 0}, {50, 0}, {100, 0}}},
      {"nested, narrowest first",
       {{50, 50}, {40, 60}, {0, 100}},
       {{0, 2}, {39, 2}, {40, 1}, {49, 1}, {50, 0}, {51, 1}, {60, 1}, {61, 2}, {100, 2}}},
      {"a range that begins after it ends holds nothing",
       {{20, 10}, {0, 100}},
       {{10, 1}, {15, 1}, {20, 1}}},
      {"the whole address space", {{0, kLast}, {5, 5}}, {{0, 0}, {5, 0}, {kLast, 0}}},
      {"the last address",
       {{kLast, kLast}, {kLast - 10, kLast}},
       {{kLast - 11, -1}, {kLast - 10, 1}, {kLast - 1, 1}, {kLast, 0}}},
      {"an earlier range ends inside a later one's run of others",
       {{30, 40}, {10, 50}, {35, 60}},
       {{29, 1}, {30, 0}, {40, 0}, {41, 1}, {50, 1}, {51, 2}, {60, 2}, {61, -1}}},
  };
  for (const Case& c : cases) {
    const Store store;
    ASSERT_NE(store.service, nullptr);
    std::vector<const OB_IPRANGE*> stored;
    for (const Span& r : c.ranges) {
      ASSERT_EQ(OB_AddIP_Range(store.service, dotted(r.first).c_str(), dotted(r.last).c_str(), "g"),
                OBERROK);
      stored.push_back(store.service->ranges);
    }
    const RangeIndex index(store.service->ranges);
    for (const Probe& p : c.probes) {
      const OB_IPRANGE* expected = p.stored < 0 ? nullptr : stored[static_cast<size_t>(p.stored)];
      EXPECT_EQ(index.find(p.address), expected) << c.name << ", " << dotted(p.address);
      EXPECT_EQ(ob_find_range(store.service, dotted(p.address).c_str()), expected)
          << c.name << ", " << dotted(p.address) << " (the store's walk)";
    }
  }
}

// Many ranges in a shuffled order against the walk at every end and beside it.
TEST(RangeIndex, AgreesWithTheWalkOverManyRanges) {
  const Store store;
  ASSERT_NE(store.service, nullptr);
  uint32_t seed = 12345;
  const auto next = [&seed](uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  std::vector<uint32_t> ends;
  for (int i = 0; i < 300; ++i) {
    const uint32_t first = next(2000), last = first + next(i % 10 == 0 ? 800 : 40);
    ASSERT_EQ(OB_AddIP_Range(store.service, dotted(first).c_str(), dotted(last).c_str(), "g"),
              OBERROK);
    ends.insert(ends.end(), {first - 1, first, last, last + 1});
  }
  const RangeIndex index(store.service->ranges);
  EXPECT_LE(index.spans(), 2u * 300 + 1);
  for (const uint32_t a : ends) {
    ASSERT_EQ(index.find(a), ob_find_range(store.service, dotted(a).c_str())) << dotted(a);
  }
}

}  // namespace

}  // namespace obrix
