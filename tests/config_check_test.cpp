// `vetter config check` over the example configuration: clean as shipped,
// and each kind of line the engine takes otherwise than written reported at
// its file and line, with a status that fails a script.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "example_root.h"

namespace vetter {
namespace {

// Runs the `config check` command on copies of the example configuration and compares its exit
// status and notes with what each test expects. A test changes its copy through append() or
// edit_engine_config(), then calls check(), which returns the status and output gathered by run().
// Since append() returns the number of the first line it added, a test can work out the exact file
// and line a note must carry.
struct Outcome {
  int status = -1;
  std::string out;  // standard output and error together
};

Outcome run(const std::string& command) {
  Outcome r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  // The status is still -1 here, so a command that could not be launched fails every status check
  // below.
  if (p == nullptr) return r;
  char buf[4096];
  // Reading goes on to end of file before pclose(), so the command can't block on a full pipe
  // while its exit is awaited.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class ConfigCheck : public ::testing::Test {
 protected:
  void SetUp() override { fresh_root(); }

  // A fresh copy of the examples.
  void fresh_root() {
    // The assignment destroys the previous root, along with any lines a test added to it, but only
    // after the new one has been built.
    root_ = std::make_unique<ExampleRoot>();
    ASSERT_TRUE(root_->ok());
  }

  Outcome check(const std::string& daemon_conf) {
    return run(std::string(VETTER_BIN) + " config check --config " + daemon_conf);
  }
  Outcome check() { return check(root_->daemon_conf()); }

  // Appends `text` to the root's file `file` (which ends in a line end);
  // the number its first line gets.
  long append(const std::string& file, const std::string& text) {
    const std::string path = root_->path() + file;
    // Read before the append, so that the count covers the old lines alone: a file with 40 line
    // feeds gives 41 for the first new line.
    const std::string before = read_file(path);
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a check reads it.
    std::ofstream(path, std::ios::app) << text;
    return static_cast<long>(std::count(before.begin(), before.end(), '\n')) + 1;
  }

  // Held by pointer so that fresh_root() can swap in a new copy in the middle of a test.
  std::unique_ptr<ExampleRoot> root_;
};

TEST_F(ConfigCheck, TheExamplesAreReadAsWritten) {
  const Outcome r = check();
  EXPECT_EQ(r.status, 0) << r.out;
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(r.out.rfind("OK ", 0), 0u) << r.out;
  // A single line feed means the OK line stands alone, with no note before or after it.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

// Each case's lines, appended to one file of the example configuration, must
// be reported at line `at` of them (1 for the first) with `reason` in the note.
TEST_F(ConfigCheck, ReportsEachLineTheEngineDoesNotReadAsWritten) {
  constexpr char kEngine[] = "/opt/pelu/obrix/obrix.config";
  constexpr char kUsers[] = "/etc/obrix/users.txt";
  constexpr char kSites[] = "/etc/obrix/sites.txt";
  constexpr char kSearch[] = "/etc/obrix/search.txt";
  struct Case {
    const char* file;
    const char* lines;
    long at;
    const char* reason;
  };
  // In the policy block cases, `at` is 3 where the rule line is at fault, 2 for the repeated name,
  // and 3 again for the unclosed block, whose note is expected at its last line.
  const Case cases[] = {
      // Policy blocks.
      {kEngine, "start_policy\nName night\nDeny gb \"25-3\" \"SUN-SAT\"\nend_Policy\n", 3,
       "hours \"25-3\" do not read as hours"},
      {kEngine, "start_policy\nName night\nDeny gb \"9-24\" \"SUN-SAT\"\nend_Policy\n", 3,
       "hours \"9-24\""},
      {kEngine, "start_policy\nName night\nDeny GB \"0-23\" \"SUN-SAT\"\nend_Policy\n", 3,
       "\"GB\" names no category: codes are written in lower case"},
      {kEngine, "start_policy\nName night\nCoach zz \"0-23\" \"SUN-SAT\"\nend_Policy\n", 3,
       "\"zz\" is no category code"},
      {kEngine, "start_policy\nName night\nDeny mpsh \"0-23\" \"SUN-SAT\"\nend_Policy\n", 3,
       "also spell \"ps\""},
      {kEngine, "start_policy\nName night\nDeny gb \"0-23\" \"MON,Funday\"\nend_Policy\n", 3,
       "days \"MON,Funday\" stop"},
      {kEngine, "start_policy\nName night\nDeny gb \"0-23\"\nend_Policy\n", 3,
       "Deny line lacks a part"},
      {kEngine, "start_policy\nName night\nDney gb \"0-23\" \"SUN-SAT\"\nend_Policy\n", 3,
       "\"Dney\" is no policy block keyword"},
      {kEngine, "start_policy\nName STAFF\ndeny_all\nend_Policy\n", 2,
       "a policy named \"STAFF\" was defined before: this one replaces it"},
      {kEngine, "start_policy\nName night\nDeny gb \"0-23\" \"SUN-SAT\"\n", 3,
       "the file ends inside a policy block"},
      // Keys of the engine configuration.
      {kEngine, "dotted_decimal allow\n", 1, "unknown key \"dotted_decimal\""},
      {kEngine, " log_option restricted\n", 1, "does not begin in the first column"},
      {kEngine, "sitefile /etc/obrix/other.txt\n", 1, "the path is not in double quotes"},
      {kEngine, "err_message GX \"No.\"\n", 1, "\"GX\" is no category code"},
      // The user file.
      {kUsers, "ipaddr 10.2.0.0/16 staff\n", 1,
       "\"10.2.0.0/16\" is no dotted address (FIRST-LAST, each a.b.c.d up to 255) and is read as "
       "255.255.255.255: the range holds 255.255.255.255-255.255.255.255"},
      {kUsers, "ipaddr 10.3.0.0-10.3.0.256 staff\n", 1,
       "\"10.3.0.256\" is no dotted address (FIRST-LAST, each a.b.c.d up to 255) and is read as "
       "255.255.255.255: the range holds 10.3.0.0-255.255.255.255"},
      {kUsers, "ipaddr 10.5.0.0/16-10.5.255.255 staff\n", 1, "the range holds no client"},
      {kUsers, "ipaddr 10.4.0.9-10.4.0.1 staff\n", 1, "begins after it ends"},
      {kUsers, "group staff guest\n", 1, "group \"staff\" was defined before"},
      {kUsers, "usr alice staff\n", 1, "unknown keyword \"usr\""},
      // The site file.
      {kSites, "games.example.com SP\n", 1, "\"SP\" names no category"},
      {kSites, "games.example.com  exempt\n", 1, "\"em\" is no category code"},
      {kSites, "games.example.com\n", 1, "no blank and categories"},
      {kSites, " games.example.com sp\n", 1, "begins with a blank"},
      {kSites, "games.example.com/?page=1 sp\n", 1, "is not used: a query"},
      // The search file.
      {kSearch, "B GB \"poker\"\n", 1, "\"GB\" names no category"},
      {kSearch, "B gb\n", 1, "the line lacks a field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.lines);
    // Each case starts from unchanged examples, so a line added by an earlier case can't affect
    // the status or the notes of this one.
    fresh_root();
    const long first = append(c.file, c.lines);
    const Outcome r = check();
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string where =
        root_->path() + c.file + ":" + std::to_string(first + c.at - 1) + ": ";
    const size_t at = r.out.find(where);
    // This has to be fatal: with `at` equal to npos, the substr() below would throw.
    ASSERT_NE(at, std::string::npos) << where << "\n" << r.out;
    // The search is confined to the rest of the line that names this place, so the same reason
    // reported for another line doesn't count. If no line feed follows, the length is larger than
    // what remains and substr() stops at the end of the output.
    EXPECT_NE(r.out.substr(at, r.out.find('\n', at) - at).find(c.reason), std::string::npos)
        << r.out;
  }
}

TEST_F(ConfigCheck, AnEntryDeeperThanTwentySegmentsIsReported) {
  std::string entry = "deep.example.com";
  // Gives deep.example.com/1/2 and so on up to /21, one segment over the limit.
  for (int i = 1; i <= 21; ++i) entry += "/" + std::to_string(i);
  const long at = append("/etc/obrix/sites.txt", entry + " u0\n");
  const Outcome r = check();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("sites.txt:" + std::to_string(at) + ": entry \"" + entry +
                       "\" has more than 20 path segments"),
            std::string::npos)
      << r.out;

  // Twenty segments and a closing "/" are read whole.
  fresh_root();
  // Cuts the text after the last slash but keeps the slash: the entry ending in /20/21 now ends in
  // /20/, which is twenty segments and a closing slash.
  entry.resize(entry.rfind('/') + 1);
  append("/etc/obrix/sites.txt", entry + " u0\n");
  const Outcome whole = check();
  EXPECT_EQ(whole.status, 0) << whole.out;
}

TEST_F(ConfigCheck, AFileThatCannotBeReadIsReported) {
  // This check names a file outside the examples and leaves the root as it was, so the second half
  // of the test can go on using it.
  const Outcome no_daemon_conf = check(root_->path() + "/etc/missing.conf");
  EXPECT_EQ(no_daemon_conf.status, 1) << no_daemon_conf.out;
  EXPECT_NE(no_daemon_conf.out.find("missing.conf: cannot read"), std::string::npos)
      << no_daemon_conf.out;

  // Here the daemon configuration is still present, and the failure comes from a file that the
  // engine configuration refers to. The expected note therefore says that the engine would not
  // start, and names the setting concerned.
  root_->edit_engine_config("sites\\.txt", "missing-sites.txt");
  const Outcome no_site_file = check();
  EXPECT_EQ(no_site_file.status, 1) << no_site_file.out;
  EXPECT_NE(no_site_file.out.find("the engine would not start on it"), std::string::npos)
      << no_site_file.out;
  EXPECT_NE(no_site_file.out.find("Site File"), std::string::npos) << no_site_file.out;
}

}  // namespace
}  // namespace vetter
