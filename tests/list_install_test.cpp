// `vetter list install` and the nightly update recipe against running vetterd
// daemons: a refused list changes nothing; an installed list is in place with
// the one before it kept, and every daemon started from the configuration
// answers with it, while a daemon of another configuration is left alone. An
// install killed at any step, or two at once, leave two different lists.
//
// Each daemon serves an example root of its own (example_root.h), whose
// control list holds no entry for kProbe until a test installs one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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
#include "list_fixture.h"
#include "listformat.h"

using namespace obrix;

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
  // An install that signals no daemon: `prefix` sets its environment,
  // `options` adds to its command line.
  Outcome install_only(const std::string& fresh, const std::string& options = "",
                       const std::string& prefix = "") {
    return run(prefix + VETTER_BIN + " list install " + fresh + " --to " + list() + " --no-reload" +
                   options,
               root_.path());
  }
  bool verifies(const std::string& path) {
    return run(std::string(VETTER_BIN) + " list verify " + path, root_.path()).status == 0;
  }
  // LIST and LIST.prev are lists the engine takes, and two different ones.
  void expect_two_lists() {
    EXPECT_TRUE(verifies(list()));
    EXPECT_TRUE(verifies(list() + ".prev"));
    EXPECT_NE(read_file(list()), read_file(list() + ".prev"));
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

// What the engine would load but would let every URL through is never
// installed, nor, unless --force, a list that lost most of the entries of the
// installed one; either way LIST and LIST.prev stay byte for byte.
TEST_F(ListInstall, AListThatWouldOpenTheGatesIsRefusedAndBothListsStay) {
  const std::string fuller = root_.path() + "/fuller.list";
  build(fuller, "unlisted.example gb\n");
  ASSERT_EQ(install_only(fuller).status, 0);  // LIST.prev is now the example list
  const std::string one = root_.path() + "/one.txt";
  std::ofstream(one) << "unlisted.example gb\n";
  const std::string shrunk_path = root_.path() + "/shrunk.list";
  ASSERT_EQ(run(std::string(VETTER_BIN) + " list build -o " + shrunk_path + " " + one, root_.path())
                .status,
            0);
  const std::string shrunk = read_file(shrunk_path);
  const std::string no_urls = [bytes = listtest::ListBytes::build({{kDateInfoText, 0}}).bytes] {
    return std::string(bytes.begin(), bytes.end());
  }();
  struct Row {
    const char* name;
    std::string content;  // of NEW
    const char* options;
    const char* reason;
  } rows[] = {
      {"zero bytes", "", "", "an empty file, not a list"},
      {"a megabyte of zeros", std::string(size_t{1} << 20, '\0'), "", "the entry count is 0"},
      {"no URL entries", no_urls, "", "no URL entries"},
      {"no URL entries, forced", no_urls, " --force", "no URL entries"},
      {"most entries lost", shrunk, "", "1 URL entries, fewer than half of the 10 of"},
  };
  const std::string before = read_file(list()), prev_before = read_file(list() + ".prev");
  const std::vector<std::string> names = folder();
  for (const std::string& dir : {root_.path(), std::string("/dev/shm")}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " in " + dir);
      const std::string fresh = dir + "/vetter-install-test-" + std::to_string(getpid()) + ".list";
      std::ofstream(fresh, std::ios::binary) << row.content;
      const Outcome r = install_only(fresh, row.options);
      std::filesystem::remove(fresh);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(fresh + ": " + row.reason), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(list() + " is unchanged"), std::string::npos) << r.err;
      EXPECT_EQ(read_file(list()), before);
      EXPECT_EQ(read_file(list() + ".prev"), prev_before);
      EXPECT_EQ(folder(), names) << "nothing left behind";
    }
  }
  // A shrink that is meant.
  const Outcome r = install_only(shrunk_path, " --force");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(list()), shrunk);
  EXPECT_EQ(read_file(list() + ".prev"), before);
}

// Each step of an install ended by SIGKILL, as a crash would: LIST and
// LIST.prev are still two different lists the engine takes, and the next
// install removes what the killed one left, leaving the folder as it was.
TEST_F(ListInstall, AnInstallKilledAtAnyStepLeavesTwoListsAndTheNextOneCleansUp) {
  const std::string first = root_.path() + "/first.list";
  build(first, "first.example gb\n");
  ASSERT_EQ(install_only(first).status, 0);
  const std::vector<std::string> names = folder();  // LIST.prev included
  struct Row {
    const char* step;
    const char* dir;  // of NEW: beside LIST, NEW is linked; elsewhere, copied
  } rows[] = {
      {"locked", "/dev/shm"}, {"copying", "/dev/shm"}, {"staged", "/dev/shm"}, {"staged", nullptr},
      {"kept", "/dev/shm"},   {"kept", nullptr},       {"placed", "/dev/shm"}, {"placed", nullptr},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string dir = row.dir != nullptr ? row.dir : root_.path();
    SCOPED_TRACE(std::string(row.step) + " in " + dir);
    const std::string fresh = dir + "/vetter-install-test-" + std::to_string(getpid()) + ".list";
    build(fresh, "killed" + std::to_string(++n) + ".example gb\n");
    const std::string before = read_file(list());
    const std::string bytes = read_file(fresh);
    Outcome r =
        install_only(fresh, "", std::string("VETTER_LIST_INSTALL_TEST=kill:") + row.step + " ");
    EXPECT_TRUE(r.status == 128 + SIGKILL || r.status == -1) << r.status << r.err;
    const std::string now = read_file(list());
    EXPECT_TRUE(now == before || now == bytes);
    expect_two_lists();
    std::filesystem::remove(fresh);

    const std::string next = root_.path() + "/next.list";
    build(next, "next" + std::to_string(n) + ".example gb\n");
    r = install_only(next);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_two_lists();
    EXPECT_EQ(folder(), names);
  }
}

// Runs `argv` with `env` added to the environment, its standard output gone
// and its standard error on `err` (or gone, when -1); its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& env, int err = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  if (!env.empty()) envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int exit_status(pid_t pid) {
  int st = 0;
  return waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Two installs at once: the second waits for the first, held between its
// steps, and goes on after it; the first is LIST.prev, the second LIST.
TEST_F(ListInstall, TwoInstallsAtOnceTakeTurns) {
  const std::string a = root_.path() + "/a.list", b = root_.path() + "/b.list";
  build(a, "a.example gb\n");
  build(b, "b.example gb\n");
  const std::string a_bytes = read_file(a), b_bytes = read_file(b);
  const std::vector<std::string> names = folder();
  auto argv = [&](const std::string& fresh) {
    return std::vector<std::string>{VETTER_BIN, "list", "install",    fresh,
                                    "--to",     list(), "--no-reload"};
  };
  // The first stops itself once it holds the lock and has staged its file.
  const pid_t first = spawn(argv(a), "VETTER_LIST_INSTALL_TEST=stop:staged");
  int st = 0;
  ASSERT_EQ(waitpid(first, &st, WUNTRACED), first);
  ASSERT_TRUE(WIFSTOPPED(st));
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t second = spawn(argv(b), "", pipe_fds[1]);
  close(pipe_fds[1]);
  // The second says it waits, and does.
  std::string err;
  char chunk[256];
  ssize_t got = 0;
  while (err.find("waiting for another install") == std::string::npos &&
         (got = read(pipe_fds[0], chunk, sizeof chunk)) > 0) {
    err.append(chunk, static_cast<size_t>(got));
  }
  EXPECT_NE(err.find("note: waiting for another install into " + root_.path() + "/etc/obrix"),
            std::string::npos)
      << err;
  kill(first, SIGCONT);
  EXPECT_EQ(exit_status(first), 0);
  while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0) err.append(chunk, size_t(got));
  close(pipe_fds[0]);
  EXPECT_EQ(exit_status(second), 0) << err;
  EXPECT_EQ(read_file(list()), b_bytes);
  EXPECT_EQ(read_file(list() + ".prev"), a_bytes);
  std::vector<std::string> with_prev = names;
  with_prev.push_back("control.list.prev");
  std::sort(with_prev.begin(), with_prev.end());
  EXPECT_EQ(folder(), with_prev);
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

// `vetter reload` finds the daemons as an install does: both of the
// configuration load the list installed without a reload, the other not.
TEST_F(ListInstall, VetterReloadAsksExactlyTheDaemonsOfItsConfiguration) {
  Daemon first(root_), second(root_), other(other_);
  ASSERT_TRUE(first.started() && second.started() && other.started());
  const std::string fresh = root_.path() + "/new.list";
  build(fresh, "unlisted.example gb\n");
  ASSERT_EQ(install_only(fresh).status, 0);
  // The other configuration's list gets the entry too: only a reload it was
  // wrongly asked for would show it.
  std::filesystem::copy_file(list(), other_.path() + "/etc/obrix/control.list",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(first.ask(kProbe)->result, UR_ALLOW) << "nothing reloaded yet";

  const Outcome r = run(std::string(VETTER_BIN) + " reload --config " + config(), root_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const Daemon* d : {&first, &second}) {
    EXPECT_NE(
        r.out.find("vetterd " + std::to_string(d->pid()) + " (" + config() + ") asked to reload\n"),
        std::string::npos)
        << r.out;
  }
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_TRUE(first.answers(kProbe, UR_DENY));
  EXPECT_TRUE(second.answers(kProbe, UR_DENY));
  EXPECT_EQ(other.ask(kProbe)->result, UR_ALLOW);

  const struct {
    std::string args;
    int status;
  } rows[] = {
      {" --config " + other_.path() + "/etc/none.conf", 2},
      {"", 2},
      {" --config " + config() + " extra", 2},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(run(std::string(VETTER_BIN) + " reload" + row.args, root_.path()).status, row.status)
        << row.args;
  }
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
  const Outcome r =
      run(std::string(VETTER_BIN) + " reload --config " + other_.daemon_conf(), root_.path());
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("none reloaded"), std::string::npos) << r.err;
}

// The nightly recipe, up to the download: fetched from a file:// URL. It
// finds vetter on PATH, as the packaged script must; an archive it cannot use
// leaves both LIST and LIST.prev as they were.
TEST_F(ListInstall, TheNightlyRecipeInstallsTheListAndTheDaemonReloads) {
  if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is not installed";
  const std::string pack = root_.path() + "/pack";
  // An archive of one category, gambling, with these domains.
  auto archive = [&](const std::string& name, const std::string& domains) {
    const std::string dir = pack + "/" + name;
    std::filesystem::create_directories(dir + "/blacklists/gambling");
    std::ofstream(dir + "/blacklists/gambling/domains") << domains;
    std::ofstream(dir + "/blacklists/gambling/urls");
    ASSERT_EQ(std::system(
                  ("tar -czf " + pack + "/" + name + ".tar.gz -C " + dir + " blacklists").c_str()),
              0);
  };
  std::string domains = "unlisted.example\n";
  for (int i = 0; i < 9; ++i) domains += "site" + std::to_string(i) + ".example\n";
  archive("blacklists", domains);  // more than the example list has
  archive("empty", "");
  archive("shrunk", "unlisted.example\n");
  std::ofstream(pack + "/not-an-archive.tar.gz") << "<html>moved</html>\n";
  Daemon daemon(root_);
  ASSERT_TRUE(daemon.started());

  const std::string bin = std::filesystem::path(VETTER_BIN).parent_path().string();
  auto update = [&](const std::string& archive) {
    return run("URL=file://" + pack + "/" + archive + " MAP=gambling=gb LIST=" + list() +
                   " CONFIG=" + config() + " PATH=" + bin + ":$PATH WORK=" + root_.path() + " " +
                   EXAMPLES_DIR + "/update/vetter-list-update",
               root_.path());
  };
  const std::string before = read_file(list());
  Outcome r = update("blacklists.tar.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(list() + ".prev"), before);
  EXPECT_TRUE(daemon.answers(kProbe, UR_DENY));

  // A failed step leaves the running list and the one kept as they are.
  const std::string installed = read_file(list());
  struct Row {
    const char* archive;
    const char* says;
  } rows[] = {
      {"missing.tar.gz", "download of"},
      {"not-an-archive.tar.gz", "vetter list build failed"},
      {"empty.tar.gz", " is unchanged"},
      {"shrunk.tar.gz", "1 URL entries, fewer than half of the 10 of"},
  };
  for (const Row& row : rows) {
    r = update(row.archive);
    EXPECT_NE(r.status, 0) << row.archive;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << row.archive << "\n" << r.err;
    EXPECT_NE(r.err.find(list() + " is unchanged"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(list()), installed) << row.archive;
    EXPECT_EQ(read_file(list() + ".prev"), before) << row.archive;
  }
  EXPECT_TRUE(daemon.answers(kProbe, UR_DENY));
  for (const auto& e : std::filesystem::directory_iterator(root_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("vetter-list-update."))
        << e.path() << ": the work folder is left behind";
  }
}

}  // namespace
}  // namespace vetter
