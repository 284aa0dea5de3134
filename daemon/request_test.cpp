// Copying a record into its request slot: texts of every length land whole,
// whichever room they take, the URL keeps its room for a resolved name, and
// no slot's texts reach into its neighbour's.
#include "request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon_child.h"

namespace vetter {
namespace {

// Two neighbouring slots, laid out as the pool lays its slots out.
struct Slots {
  std::unique_ptr<char[]> texts{new char[2 * kRequestTextSize]};
  std::unique_ptr<char[]> short_texts{new char[2 * kShortTextSize]};
  Request slot[2];
  Slots() {
    for (int i = 0; i < 2; ++i) {
      slot[i].text = texts.get() + i * kRequestTextSize;
      slot[i].short_text = short_texts.get() + i * kShortTextSize;
    }
  }
  void fill(int i, const std::string& url, const std::string& ref) {
    std::vector<char> record;
    append_request(&record, 7, 0, url, ref);
    fill_request(slot[i], record.data(), 0, nullptr);
  }
};

TEST(FillRequest, TextsLandWholeAndApart) {
  struct Case {
    size_t url, ref;
  };
  // Either side of the short room's end (the URL's room is at least 256
  // bytes, and each text has its NUL), and long ones.
  const Case cases[] = {{0, 0},     {40, 20},   {254, 254}, {255, 253}, {255, 254},
                        {300, 208}, {300, 209}, {509, 0},   {510, 0},   {5000, 20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.url) + " + " + std::to_string(c.ref));
    Slots s;
    const std::string url(c.url, 'u'), ref(c.ref, 'r');
    s.fill(0, url, ref);
    // The neighbour takes the same room, whichever it is, and fills it to its end.
    s.fill(1, std::string(c.url, 'U'), std::string(c.ref, 'R'));
    EXPECT_EQ(std::string(s.slot[0].url), url);
    EXPECT_EQ(std::string(s.slot[0].referrer), ref);
    EXPECT_GE(static_cast<size_t>(s.slot[0].referrer - s.slot[0].url), kMinUrlBuffer);
    EXPECT_EQ(std::string(s.slot[1].url), std::string(c.url, 'U'));
    EXPECT_EQ(std::string(s.slot[1].referrer), std::string(c.ref, 'R'));
  }
}

}  // namespace
}  // namespace vetter
