// `vetter list install` and the nightly update recipe against running vetterd
// daemons: a refused list changes nothing; an installed list is in place with
// the one before it kept, and every daemon started from the configuration
// answers with it, while a daemon of another configuration is left alone.
//
// Each daemon serves an example root of its own (example_root.h), whose
// control list holds no entry for kProbe until a test installs one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon_child.h"
#include "daemon_probe.h"
#include "example_root.h"

namespace vetter {
namespace {

constexpr char kProbe[] = "http://unlisted.example/";  // gambling once installed: denied

struct Outcome {
  int status;
  std::string out, err;
};

// Runs a shell command line; its exit status and what it wrote.
Outcome run(const std::string& command, const std::string& dir) {
  const std::string out = dir + "/run.out", err = dir + "/run.err";
  const int st = std::system((command + " >" + out + " 2>" + err).c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(out), read_file(err)};
}

// A vetterd serving an example root, as one helper of a proxy runs it.
class Daemon {
 public:
  explicit Daemon(const ExampleRoot& root) {
    std::string error, text;
    started_ =
        child_.start(VETTERD_BIN, {root.daemon_conf()}, {"VETTERD_ROOT=" + root.path()}, &error) &&
        child_.read_confirmation(&text);
    EXPECT_TRUE(started_) << error << text;
  }
  ~Daemon() {
    child_.close_input();
    child_.wait();
  }
  bool started() const { return started_; }
  pid_t pid() const { return child_.pid(); }
  std::optional<ur_resp> ask(const std::string& url) {
    const std::vector<char> r = encode_request(next_id_++, *parse_ipv4("172.16.0.5"), url, "");
    ur_resp a{};
    if (!child_.write_all(r.data(), r.size()) || !child_.read_answer(&a)) return std::nullopt;
    return a;
  }
  // Asks about `url` until the answer is `result`: whether it came. A reload
  // is built while the old list answers, so only an answer tells it is done.
  bool answers(const std::string& url, uint32_t result) {
    return probe_until([&] { return ask(url); },
                       [&](const ur_resp& a) { return a.result == result; })
        .has_value();
  }

 private:
  DaemonChild child_;
  bool started_ = false;
  uint32_t next_id_ = 1;
};

class ListInstall : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok() && other_.ok()) << "no example root"; }

  std::string list() const { return root_.path() + "/etc/obrix/control.list"; }
  std::string config() const { return root_.daemon_conf(); }
  // Builds a list of the example's URLs and `extra` lines ("URL CODES") at `path`.
  void build(const std::string& path, const std::string& extra) {
    const std::string text = root_.path() + "/extra.txt";
    std::ofstream(text) << extra;
    const Outcome b = run(std::string(VETTER_BIN) + " list build -o " + path + " " + EXAMPLES_DIR +
                              "/control-list.txt " + text,
                          root_.path());
    ASSERT_EQ(b.status, 0) << b.err;
  }
  Outcome install(const std::string& fresh, const std::string& config) {
    return run(std::string(VETTER_BIN) + " list install " + fresh + " --to " + list() +
                   " --config " + config,
               root_.path());
  }
  // The names in LIST's folder, for seeing that nothing was left behind.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_.path() + "/etc/obrix")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ExampleRoot root_, other_;
};

TEST_F(ListInstall, ADamagedListIsRefusedWithItsReasonAndNothingChanges) {
  const std::string good = root_.path() + "/good.list";
  build(good, "unlisted.example gb\n");
  const std::string bytes = read_file(good);
  struct Row {
    const char* name;
    std::string content;  // of NEW
    const char* reason;
  } rows[] = {
      {"a flipped bit", bytes.substr(0, 40) + char(bytes[40] ^ 0x10) + bytes.substr(41),
       "check value: stored"},
      {"cut short", bytes.substr(0, bytes.size() - 30), "the count says"},
  };
  const std::string before = read_file(list());
  const std::vector<std::string> names = folder();
  // NEW beside the list is checked where it is; NEW on another file system
  // is checked as the copy made beside the list, which must go again.
  for (const std::string& dir : {root_.path(), std::string("/dev/shm")}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " in " + dir);
      const std::string fresh = dir + "/vetter-install-test-" + std::to_string(getpid()) + ".list";
      std::ofstream(fresh, std::ios::binary) << row.content;
      const Outcome r = install(fresh, config());
      std::filesystem::remove(fresh);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(fresh + ": " + row.reason), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(fresh + " refused; " + list() + " is unchanged"), std::string::npos)
          << r.err;
      EXPECT_EQ(read_file(list()), before);
      EXPECT_EQ(folder(), names) << "no LIST.prev, nothing left behind";
    }
  }
}

TEST_F(ListInstall, EveryDaemonOfTheConfigurationLoadsTheNewListAndNoOther) {
  // Two helpers' daemons of one configuration, and one of another.
  Daemon first(root_), second(root_), other(other_);
  ASSERT_TRUE(first.started() && second.started() && other.started());
  ASSERT_EQ(first.ask(kProbe)->result, UR_ALLOW);

  // NEW on the list's file system: renamed into place.
  const std::string old_list = read_file(list());
  const std::string fresh = root_.path() + "/new.list";
  build(fresh, "unlisted.example gb\n");
  const std::string new_list = read_file(fresh);
  Outcome r = install(fresh, config());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(list()), new_list);
  EXPECT_EQ(read_file(list() + ".prev"), old_list);
  EXPECT_FALSE(std::filesystem::exists(fresh)) << "renamed into place";
  auto asked = [&](const Daemon& d) {
    return "vetterd " + std::to_string(d.pid()) + " (" + config() + ") asked to reload\n";
  };
  EXPECT_NE(r.out.find(asked(first)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(asked(second)), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << "installed, and two daemons\n"
                                                             << r.out;
  EXPECT_TRUE(first.answers(kProbe, UR_DENY));
  EXPECT_TRUE(second.answers(kProbe, UR_DENY));
  EXPECT_EQ(other.ask(kProbe)->result, UR_ALLOW);

  // NEW on another file system: copied beside the list, and left where it was.
  const std::string elsewhere = "/dev/shm/vetter-install-test-" + std::to_string(getpid());
  build(elsewhere, "unlisted.example gb\nsecond.example gb\n");
  r = install(elsewhere, config());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(list()), read_file(elsewhere));
  EXPECT_EQ(read_file(list() + ".prev"), new_list);
  const std::string second_list = read_file(elsewhere);
  std::filesystem::remove(elsewhere);
  EXPECT_TRUE(first.answers("http://second.example/", UR_DENY));
  EXPECT_TRUE(second.answers("http://second.example/", UR_DENY));

  // Going back: LIST.prev installed swaps the two.
  r = install(list() + ".prev", config());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(list()), new_list);
  EXPECT_EQ(read_file(list() + ".prev"), second_list);
  EXPECT_TRUE(first.answers("http://second.example/", UR_ALLOW));
}

TEST_F(ListInstall, WithoutARunningDaemonTheStatusSaysNoneReloaded) {
  struct Row {
    std::string options;
    int status;
  } rows[] = {
      {" --config " + other_.daemon_conf(), 4},  // nothing runs from it
      {" --no-reload", 0},
  };
  for (const Row& row : rows) {
    const std::string fresh = root_.path() + "/new.list";
    build(fresh, "unlisted.example gb\n");
    const std::string bytes = read_file(fresh);
    const Outcome r =
        run(std::string(VETTER_BIN) + " list install " + fresh + " --to " + list() + row.options,
            root_.path());
    EXPECT_EQ(r.status, row.status) << row.options << "\n" << r.err;
    EXPECT_EQ(read_file(list()), bytes) << row.options;
  }
}

// The nightly recipe, up to the download: fetched from a file:// URL.
TEST_F(ListInstall, TheNightlyRecipeInstallsTheListAndTheDaemonReloads) {
  if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is not installed";
  const std::string pack = root_.path() + "/pack";
  std::filesystem::create_directories(pack + "/blacklists/gambling");
  std::ofstream(pack + "/blacklists/gambling/domains") << "unlisted.example\n";
  ASSERT_EQ(
      std::system(("tar -czf " + pack + "/blacklists.tar.gz -C " + pack + " blacklists").c_str()),
      0);
  std::ofstream(pack + "/not-an-archive.tar.gz") << "<html>moved</html>\n";
  Daemon daemon(root_);
  ASSERT_TRUE(daemon.started());

  auto update = [&](const std::string& archive) {
    return run("URL=file://" + pack + "/" + archive + " MAP=gambling=gb LIST=" + list() +
                   " CONFIG=" + config() + " VETTER=" + VETTER_BIN + " WORK=" + root_.path() + " " +
                   EXAMPLES_DIR + "/update/vetter-list-update",
               root_.path());
  };
  // A failed step leaves the running list as it is.
  const std::string before = read_file(list());
  for (const char* archive : {"missing.tar.gz", "not-an-archive.tar.gz"}) {
    const Outcome r = update(archive);
    EXPECT_NE(r.status, 0) << archive;
    EXPECT_NE(r.err.find(list() + " is unchanged"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(list()), before) << archive;
  }
  const Outcome r = update("blacklists.tar.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(list() + ".prev"), before);
  EXPECT_TRUE(daemon.answers(kProbe, UR_DENY));
  for (const auto& e : std::filesystem::directory_iterator(root_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("vetter-list-update."))
        << e.path() << ": the work folder is left behind";
  }
}

}  // namespace
}  // namespace vetter
