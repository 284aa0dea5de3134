// The daemon configuration: line syntax, "url_" keys and the file reader.
#include "config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vetter {
namespace {

struct AnalizeCase {
  const char* line;
  int result;
  const char* key;
  std::vector<std::string> values;
};

TEST(ConfigAnalize, LineSyntax) {
  const AnalizeCase cases[] = {
      {"url_a on\n", 1, "url_a", {"on"}},
      {"url_a  \t on  off\n", 2, "url_a", {"on", "off"}},
      {"url_a on   \n", 1, "url_a", {"on"}},
      {"url_a \"/etc/my dir/x.conf\"\n", 1, "url_a", {"/etc/my dir/x.conf"}},
      {"url_a x \"a b\" y\n", 3, "url_a", {"x", "a b", "y"}},
      {"url_a \"a \\\" b\"\n", 1, "url_a", {"a \" b"}},
      {"url_a a\\ b c\n", 2, "url_a", {"a\\ b", "c"}},  // unquoted: backslash kept
      {"url_a \"a\\ b\" c\n", 2, "url_a", {"a b", "c"}},
      {"url_a \"open quote\n", 1, "url_a", {"open quote"}},
      {"url_a x\\", 1, "url_a", {"x\\"}},  // trailing backslash ends the last value
      {"url_a \"x\\", 1, "url_a", {"x"}},
      {"url_a on\r\n", 1, "url_a", {"on"}},
      {"url_a \t\n", 1, "url_a", {""}},  // blanks then the line end: one empty value
      {"url_a on", 1, "url_a", {"on"}},
      {"URL_A On\n", 1, "URL_A", {"On"}},
      {"url_a\n", -2, nullptr, {}},  // the key alone
      {"url_a", -2, nullptr, {}},
      {"url_a   ", -2, nullptr, {}},
      {"# url_a on\n", -1, nullptr, {}},
      {" url_a on\n", -1, nullptr, {}},
      {"\turl_a on\n", -1, nullptr, {}},
      {"\n", -1, nullptr, {}},
      {"1url on\n", -1, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string buf = c.line;
    char* key = nullptr;
    char* values[kMaxConfigValues + 1];
    ASSERT_EQ(split_config_line(buf.data(), &key, values), c.result);
    if (c.result < 0) continue;
    EXPECT_STREQ(key, c.key);
    for (int i = 0; i < c.result; ++i) EXPECT_EQ(values[i], c.values[i]) << "value " << i;
    EXPECT_EQ(values[c.result], nullptr);
  }
}

TEST(ConfigAnalize, At256ValuesTheLineIsKeptAndAt257Skipped) {
  for (int n : {256, 257}) {
    std::string line = "url_x";
    for (int i = 0; i < n; ++i) line += " v" + std::to_string(i);
    line += "\n";
    char* key = nullptr;
    char* values[kMaxConfigValues + 1];
    int r = split_config_line(line.data(), &key, values);
    if (n == 256) {
      ASSERT_EQ(r, 256);
      EXPECT_STREQ(values[255], "v255");
      EXPECT_EQ(values[256], nullptr);
    } else {
      EXPECT_EQ(r, -3);
    }
  }
}

// Each case reads into settings of its own, starting from the defaults.
class DaemonConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // ctest runs tests in parallel processes: each needs a file of its own.
    char name[] = "/tmp/vetterd_config_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  ConfigLoad load(const std::string& text) {
    FILE* f = std::fopen(path_.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return config_load(path_.c_str(), &settings_);
  }
  std::string path_;
  DaemonSettings settings_;
};

TEST_F(DaemonConfigFile, MaskNamesAddUpAcrossLinesInAnyCase) {
  ASSERT_EQ(load("URL_TRACE_MASK fatal Error\nother_key x\nurl_trace_mask URLSV\n"),
            ConfigLoad::kLoaded);
  EXPECT_EQ(settings_.trace_mask, 35u);
}

TEST_F(DaemonConfigFile, SettingsAreTaken) {
  ASSERT_EQ(load("url_obrixstate ON\nurl_obrixconfig \"/opt/my engine/a.config\"\n"
                 "url_obrixconfig /b.config\nurl_unknown whatever you like\n"
                 " url_obrixstate bogus\n# url_trace_mask nope\nurl_obrixstate\n"),
            ConfigLoad::kLoaded);
  EXPECT_TRUE(settings_.engine_on);
  EXPECT_EQ(settings_.engine_config, "/b.config");
}

TEST_F(DaemonConfigFile, RejectedLinesFailTheLoad) {
  const char* bad[] = {
      "url_trace_mask FATAL ERROR INFO DEBUG FUNCTION URLSV CACHESV FATAL\n",  // 8 names
      "url_trace_mask FATAL NOISE\n",
      "url_trace_mask   \n",
      "url_obrixstate maybe\n",
      "url_obrixstate on off\n",
      "url_obrixconfig a b\n",
      "url_stats_file \"\"\n",
      "url_stats_name \"two words\"\n",
      "url_stats_name \"a\\\\\"b\"\n",  // a quote would end the label's value
      "url_stats_mode 0844\n",
      "url_stats_mode 1777\n",
      "url_stats_mode rw-r--r--\n",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(load(text), ConfigLoad::kLineRefused);
  }
}

TEST_F(DaemonConfigFile, StatisticsNameAndModeAreTaken) {
  EXPECT_EQ(settings_.stats_name, "vetterd");
  EXPECT_EQ(settings_.stats_mode, 0644u);
  ASSERT_EQ(load("url_stats_name squid-main\nurl_stats_mode 0640\n"), ConfigLoad::kLoaded);
  EXPECT_EQ(settings_.stats_name, "squid-main");
  EXPECT_EQ(settings_.stats_mode, 0640u);
}

TEST_F(DaemonConfigFile, LinesAfterARejectedOneAreNotRead) {
  EXPECT_EQ(load("url_trace_mask FATAL\nurl_obrixstate maybe\nurl_trace_mask ERROR\n"),
            ConfigLoad::kLineRefused);
  EXPECT_EQ(settings_.trace_mask, 1u);
}

TEST_F(DaemonConfigFile, CategoryServerIsADottedAddressAndAPort) {
  struct Case {
    const char* value;
    const char* address;  // null: the line is rejected
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:4000", "127.0.0.1", 4000},
      {"10.1.2.3:1", "10.1.2.3", 1},
      {"\"10.1.2.3:65535\"", "10.1.2.3", 65535},
      {"catserv.example:4000", nullptr, 0},  // a name would need a look-up
      {"localhost:4000", nullptr, 0},
      {"10.1.515:4000", nullptr, 0},  // short forms are not taken
      {"[::1]:4000", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {":4000", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:+80", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      {"127.0.0.1:4000 127.0.0.2:4000", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    settings_.category_server = {};
    const ConfigLoad r = load(std::string("url_category_server ") + c.value + "\n");
    if (c.address == nullptr) {
      EXPECT_EQ(r, ConfigLoad::kLineRefused);
      EXPECT_EQ(settings_.category_server.port, 0) << "a rejected line names no server";
      continue;
    }
    ASSERT_EQ(r, ConfigLoad::kLoaded);
    EXPECT_EQ(settings_.category_server.address, c.address);
    EXPECT_EQ(settings_.category_server.port, c.port);
  }
}

// One value each key takes and one it refuses. Every key of the table must
// have its row here: a key added without a case fails the test.
struct KeyCase {
  std::string_view key;
  const char* taken;
  const char* refused;
};
constexpr KeyCase kKeyCases[] = {
    {"url_obrixstate", "on", "maybe"},
    {"url_obrixconfig", "\"/opt/my engine/a.config\"", "a b"},
    {"url_trace_mask", "fatal URLSV", "NOISE"},
    {"url_category_server", "127.0.0.1:4000", "localhost:4000"},
    {"url_stats_file", "\"/var/lib/stats/vetterd-%p.prom\"", "a b"},
    {"url_stats_name", "squid-main", "\"two words\""},
    {"url_stats_mode", "0640", "0844"},
};

// For every key: its value is taken, in any case of the key, and changes
// exactly what the key's writer spells; the line the writer makes reads back
// as the same settings; a bad value is refused and leaves the defaults.
TEST_F(DaemonConfigFile, EveryKeyReadsAndWritesItsOwnField) {
  ASSERT_EQ(std::size(kKeyCases), kConfigKeys.size());
  for (const ConfigKey& key : kConfigKeys) {
    SCOPED_TRACE(key.name);
    const auto c = std::find_if(std::begin(kKeyCases), std::end(kKeyCases),
                                [&key](const KeyCase& k) { return k.key == key.name; });
    ASSERT_NE(c, std::end(kKeyCases)) << "no case for this key";
    EXPECT_EQ(find_config_key(key.name), &key);
    EXPECT_FALSE(key.help.empty());

    std::string upper(key.name);
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    settings_ = {};
    ASSERT_EQ(load(upper + " " + c->taken + "\n"), ConfigLoad::kLoaded);
    const DaemonSettings taken = settings_;
    // Only this key's field moved: every other writer still has nothing to say.
    for (const ConfigKey& other : kConfigKeys) {
      EXPECT_EQ(other.write(taken).has_value(), &other == &key) << other.name;
    }

    const std::optional<std::string> written = key.write(taken);
    ASSERT_TRUE(written.has_value());
    settings_ = {};
    ASSERT_EQ(load(std::string(key.name) + " " + *written + "\n"), ConfigLoad::kLoaded) << *written;
    EXPECT_EQ(settings_, taken) << *written;

    settings_ = {};
    EXPECT_EQ(load(std::string(key.name) + " " + c->refused + "\n"), ConfigLoad::kLineRefused);
    EXPECT_EQ(settings_, DaemonSettings{});
  }
}

TEST_F(DaemonConfigFile, MissingFile) {
  EXPECT_EQ(config_load("/nonexistent/vetterd.conf", &settings_), ConfigLoad::kMissing);
}

}  // namespace
}  // namespace vetter
