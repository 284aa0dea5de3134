// The engine configuration file: the status text and result after each
// start-up step, the settings each key stores (including the odd readings of
// indented keys and missing quotes), the engine log lines and their silence
// before the debug key, the control-list access choice, and the setters.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "category.h"
#include "list_fixture.h"
#include "obconfig.h"
#include "obmessage.h"
#include "obtypes.h"
#include "service.h"

namespace obrix {

namespace {

using listtest::in_order;
using listtest::ListBytes;
using listtest::LogCapture;
using listtest::MemoryRoutines;
using listtest::read_text;
using listtest::TempDir;
using listtest::write_bytes;

// Replaces every "{dir}" in `text` with `dir`.
std::string with_dir(std::string text, const std::string& dir) {
  // Each search starts again at the front, so the loop ends only when no "{dir}" is left; `dir`
  // itself must not contain that text, or it would be replaced for ever. With `dir` "/tmp/a",
  // "{dir}/x {dir}/y" becomes "/tmp/a/x /tmp/a/y". The 5 is the length of "{dir}".
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// Reads the option set that a configuration pass allocates anew before it opens the file, so the
// answer is meaningful after a failed pass too.
bool has_control(OB_SERVICE* service, int control) {
  return OB_TestThisControl(service->options, control) == OBISSET;
}

// The working directory moved into `dir` for the life of this object, with
// the engine log left off.
class WorkingDir {
 public:
  // A constructor cannot use the fatal ASSERT macros, so a failed move is recorded with
  // ADD_FAILURE and the test runs on in the old directory. When the old directory cannot be read,
  // `old_` stays empty and the destructor does not try to go back.
  explicit WorkingDir(const std::string& dir) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) old_ = cwd;
    if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir;
  }
  // A copy would close the log and change the directory a second time when it is destroyed.
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;
  // The log is closed and switched off before the directory changes back. As a local of the test
  // body this runs before TearDown and before the fixture's `dir_` is destroyed, so the process
  // has left the scratch directory by then.
  ~WorkingDir() {
    close_engine_log();
    g_engine_log_on = 0;
    if (!old_.empty() && ::chdir(old_.c_str()) != 0) ADD_FAILURE() << "cannot go back";
  }

 private:
  // The directory to return to; empty when it could not be read.
  std::string old_;
};

// A fresh service per test, with a small control list, an empty site file,
// search file and user file in a scratch directory.
class ConfigTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but TearDown still runs, which is one reason it
  // accepts a null `service_`.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "no scratch directory";
    service_ = OB_Init();
    ASSERT_NE(service_, nullptr);
    // One entry in the list; a good load of it shows as `cntl_count` 2 in ControlListAccess.
    write_bytes(dir_.file("list.bin"),
                ListBytes::build({{"WWW.EXAMPLE.COM/", listtest::kSex}}).bytes);
    write_bytes(dir_.file("empty.bin"), std::vector<char>(4, '\0'));  // a list of no entries
    // The file exists and opens, but one byte of its entry is flipped, so loading fails with a
    // code other than OBERROPEN. That takes start_up through its second failure branch, with a
    // different status text from that of a missing file.
    write_bytes(dir_.file("bad.bin"), ListBytes::build({{"A.EXAMPLE/", listtest::kSex}})
                                          .flip_byte(ListBytes::offset(1) + 20)
                                          .bytes);
    // These three files hold one acceptable line each, so a configuration that names them reaches
    // "Obrix initialized." with no warning. A test that needs another site file writes its own
    // under the same name.
    write_text("site.txt", "www.site.example sx\n");
    write_text("search.txt", "S www.search.example q=\n");
    write_text("users.txt", "group staff office\n");
  }
  // `service_` is null when the test has already freed it. Tests that hand a local MemoryRoutines
  // to the service must do so, because that object is gone by the time this runs.
  void TearDown() override {
    if (service_ != nullptr) {
      EXPECT_EQ(OB_FreeService(service_), OBERROK);
    }
    // The log switch is process-wide: a test that turned it on leaves it off.
    close_engine_log();
    g_engine_log_on = 0;
  }

  // Every configuration pass gets a new service, as the daemon gives it.
  bool renew_service() {
    // Pointers taken from the old service, such as a settings field or a mail text, are void after
    // this call. A failed release returns false and leaves `service_` as it was; callers assert on
    // the result so that a row does not run on a used service.
    if (service_ != nullptr && OB_FreeService(service_) != OBERROK) return false;
    service_ = OB_Init();
    return service_ != nullptr;
  }
  // The bytes are written as given, with no newline added, so a text must bring its own line ends.
  void write_text(const std::string& name, const std::string& text) {
    write_bytes(dir_.file(name), std::vector<char>(text.begin(), text.end()));
  }
  // Writes `text` ("{dir}" standing for the scratch directory) as the
  // configuration file and processes it; the status text lands in status_.
  int32_t process(const std::string& text) {
    // The same file name serves each call, so a later pass in one test replaces the earlier
    // configuration.
    write_text("obrix.config", with_dir(text, dir_.path()));
    // The fill leaves no terminator in the buffer, so a status text that was not written, or not
    // terminated, cannot pass for an empty or a correct one.
    std::memset(status_, 'Z', sizeof status_);
    // This is the public entry point's result: 0 when the engine is ready and -1 for each kind of
    // failure. Tests tell the failures apart by `status_`, OB_FailedFile or the log.
    return OB_ProcessConfigFile(service_, dir_.file("obrix.config").c_str(), status_,
                                sizeof status_);
  }

  TempDir dir_;
  // Owned by the fixture; a test that frees it early must set it back to null.
  OB_SERVICE* service_ = nullptr;
  // Holds nothing readable until process() or the test itself fills it.
  char status_[1024];
};

// The shortest configuration that makes the engine ready, since the control list is the one file
// start_up insists on. It ends with a newline so that further keys can be appended directly, and
// it must go through with_dir() before use.
constexpr char kGoodList[] = "controlfile \"{dir}/list.bin\"\n";

// Each failing step names its file, which the daemon reports.
TEST_F(ConfigTest, ResultAndStatusTextAfterEachStep) {
  // Every failing row returns -1, so the status text and the failed file are what show which step
  // stopped the start-up.
  struct Row {
    const char* name;
    std::string config;
    int32_t result;
    const char* status;
    const char* failed;  // the file the host is told of
  };
  const std::string good = kGoodList;
  // The expected texts show who writes the status. The search and user file readers put their own
  // text at the start of the buffer, over "Obrix init: ", and start_up then appends its error with
  // no blank between, which gives "edit file 2Error:". The control list and site file steps only
  // append, so their rows keep the prefix.
  const Row rows[] = {
      {"control list only", good, 0, "Obrix init: Obrix initialized.", ""},
      {"every file",
       good + "sitefile \"{dir}/site.txt\"\nsearchfile \"{dir}/search.txt\"\n" +
           "userfile \"{dir}/users.txt\"\n",
       0, "Obrix init: Obrix initialized.", ""},
      {"empty list file", "controlfile \"{dir}/empty.bin\"\n", 0, "Obrix init: Obrix initialized.",
       ""},
      {"control list missing", "controlfile \"{dir}/none.bin\"\n", -1,
       "Obrix init: ERROR: Unable to open Control File.", "{dir}/none.bin"},
      {"control list damaged", "controlfile \"{dir}/bad.bin\"\n", -1,
       "Obrix init: Error: Unable to Load Control List", "{dir}/bad.bin"},
      {"site file missing", good + "sitefile \"{dir}/none.txt\"\n", -1,
       "Obrix init: Error: Unable to load Site File!", "{dir}/none.txt"},
      {"search file missing", good + "searchfile \"{dir}/none.txt\"\n", -1,
       "Edit - Unable to open edit file 2Error: Unable to load Search File!", "{dir}/none.txt"},
      {"user file missing", good + "userfile \"{dir}/none.txt\"\n", -1,
       "Obrix - Unable to open User FileError: Unable to load User File!", "{dir}/none.txt"},
      {"later step not run after a failure",
       good + "sitefile \"{dir}/none.txt\"\nuserfile \"{dir}/none.txt\"\n", -1,
       "Obrix init: Error: Unable to load Site File!", "{dir}/none.txt"},
      // The value is read from the key's length into the line: an indented
      // path key finds no opening quote and takes no path.
      {"indented sitefile takes no path", good + "  sitefile \"{dir}/none.txt\"\n", 0,
       "Obrix init: Obrix initialized.", ""},
      {"path without its quote keeps the earlier one",
       good + "sitefile \"{dir}/none.txt\"\nsitefile {dir}/site.txt\n", -1,
       "Obrix init: Error: Unable to load Site File!", "{dir}/none.txt"},
      {"a later path replaces the earlier one",
       good + "sitefile \"{dir}/none.txt\"\nsitefile \"{dir}/site.txt\"\n", 0,
       "Obrix init: Obrix initialized.", ""},
      {"key names ignore case", "CONTROLFILE \"{dir}/list.bin\"\nUserFile \"{dir}/none.txt\"\n", -1,
       "Obrix - Unable to open User FileError: Unable to load User File!", "{dir}/none.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A used service would carry over its lists and its access choice, since set_cl_access does
    // nothing once `cl_access_flag` is 1.
    ASSERT_TRUE(renew_service());
    EXPECT_EQ(process(row.config), row.result);
    EXPECT_STREQ(status_, row.status);
    // Starting from "x" makes the successful rows prove something: OB_FailedFile has to overwrite
    // it with an empty text.
    char failed[1024] = "x";
    EXPECT_EQ(OB_FailedFile(service_, failed, sizeof failed), OBERROK);
    EXPECT_EQ(failed, with_dir(row.failed, dir_.path()));
  }
}

// No line sets the control path, yet start_up still tries to load the list from it. The test
// accepts either failure text, as it does not matter whether the open or the load is what fails.
TEST_F(ConfigTest, EmptyFileFailsOnTheControlList) {
  EXPECT_EQ(process(""), -1);
  const std::string status = status_;
  EXPECT_TRUE(status == "Obrix init: ERROR: Unable to open Control File." ||
              status == "Obrix init: Error: Unable to Load Control List")
      << status;
  // Address URLs are refused from the moment the option set exists, before any line is read, so a
  // failed start-up leaves that control set.
  EXPECT_TRUE(has_control(service_, OB_CONTROL_IPADDR));
}

TEST_F(ConfigTest, MissingFileLeavesOnlyTheOptionSet) {
  // The entry point is called directly because process() would first create a configuration file.
  std::memset(status_, 'Z', sizeof status_);
  EXPECT_EQ(
      OB_ProcessConfigFile(service_, dir_.file("none.config").c_str(), status_, sizeof status_),
      -1);
  EXPECT_STREQ(status_, "Obrix - Unable to open configuration file.");
  char failed[1024] = "";
  EXPECT_EQ(OB_FailedFile(service_, failed, sizeof failed), OBERROK);
  EXPECT_EQ(failed, dir_.file("none.config"));
  EXPECT_TRUE(has_control(service_, OB_CONTROL_IPADDR));
  // The pass returned at the failed open, before start_up could choose an access mode, so neither
  // the flag nor the mapped-file routines have been touched.
  EXPECT_EQ(service_->cl_access_flag, 0);
  EXPECT_EQ(service_->engine_flags & kFlagMapRoutines, 0u);
  // The handle check comes before the service is used, so a null service gives -1 like other
  // failures.
  EXPECT_EQ(OB_ProcessConfigFile(nullptr, "x", status_, sizeof status_), -1);
}

TEST_F(ConfigTest, StatusTextNeverOutgrowsItsBuffer) {
  char small[20];
  std::memset(small, 'Z', sizeof small);
  write_text("obrix.config",
             with_dir(std::string(kGoodList) + "userfile \"{dir}/none.txt\"\n", dir_.path()));
  EXPECT_EQ(OB_ProcessConfigFile(service_, dir_.file("obrix.config").c_str(), small, sizeof small),
            -1);
  // The 20 bytes hold 19 characters and the terminator. The user file reader's text is cut to
  // these 19; append_status then finds 19 used, has one byte left for the terminator, and its own
  // error text adds nothing.
  EXPECT_STREQ(small, "Obrix - Unable to o");
}

TEST_F(ConfigTest, SearchFileSetsSearchRulesEvenWhenItFails) {
  EXPECT_EQ(process(std::string(kGoodList) + "searchfile \"{dir}/none.txt\"\n"), -1);
  // start_up sets the control before it reads the search file and does not take it back on
  // failure.
  EXPECT_TRUE(has_control(service_, OB_CONTROL_SEARCH));
}

TEST_F(ConfigTest, NoSearchFileNoSearchRules) {
  EXPECT_EQ(process(kGoodList), 0);
  EXPECT_FALSE(has_control(service_, OB_CONTROL_SEARCH));
}

TEST_F(ConfigTest, BadSiteUrlIsOnlyAWarning) {
  // A site entry fails only when its storage does: the list is read into the
  // host's blocks (allocation 1), the first site URL asks for the second.
  MemoryRoutines memory;
  memory.fail_at = 2;
  // Registered before the configuration pass, so that the list and site entries take their storage
  // from `memory` and its failure counter applies to them.
  ASSERT_EQ(OB_SharedMemRoutines(service_, &memory, MemoryRoutines::alloc, MemoryRoutines::release),
            OBERROK);
  write_text("site.txt", "www.one.example sx\nwww.two.example gb\n");
  EXPECT_EQ(process("controlfile \"{dir}/empty.bin\"\nsitefile \"{dir}/site.txt\"\n"), 0);
  // The warning ends with a blank and start-up goes on, so the closing text follows it directly.
  // OBERRINVURL from the site file is the one step result that is reported without ending the
  // start-up.
  EXPECT_STREQ(status_,
               "Obrix init: Warning: There was at least 1 invalid url in the site.txt file. "
               "Obrix initialized.");
  // The failed first URL does not stop the reading of the site file: of its two lines, the second
  // is stored.
  EXPECT_EQ(service_->site_count, 1);
  // The disk choice could not install its routines beside the host's: memory.
  EXPECT_EQ(service_->cl_access_flag, 0);
  // Freed here while `memory`, which the service was given as its allocation context, still
  // exists. The null afterwards keeps TearDown from freeing the service again.
  EXPECT_EQ(OB_FreeService(service_), OBERROK);
  service_ = nullptr;
}

TEST_F(ConfigTest, NumberSettings) {
  struct Row {
    const char* config;
    // Picks the number to compare out of the service, so one loop can check unrelated fields.
    std::function<int32_t(OB_SERVICE*)> field;
    int32_t expected;
  };
  auto ipaddr = [](OB_SERVICE* s) { return has_control(s, OB_CONTROL_IPADDR) ? 1 : 0; };
  auto dns = [](OB_SERVICE* s) { return s->dns_switch; };
  auto lookup_default = [](OB_SERVICE* s) { return s->lookup_failure_default; };
  auto log_option = [](OB_SERVICE* s) { return s->settings.log_option; };
  auto nt_type = [](OB_SERVICE* s) { return s->settings.nt_log_type; };
  auto usernames = [](OB_SERVICE* s) { return s->settings.nt_use_usernames; };
  auto ftp_mode = [](OB_SERVICE* s) { return s->settings.ftp_mode; };
  // The log switch is process-wide, so the service is ignored.
  auto debug = [](OB_SERVICE*) { return g_engine_log_on.load(); };
  // Rows with two lines first store a value and then give an unknown word, which separates the
  // keys that fall back from those that keep. "log_option nt_all" then "other" goes from 3 to 0,
  // and "ftp_mode full" then "daily" from 1 to 2, while "nt_log_type mssql" then "unknown" stays
  // 2, because there the current value is passed as the fallback.
  const Row rows[] = {
      {"", ipaddr, 1},
      {"dotteddecimal allow", ipaddr, 0},
      {"dotteddecimal ALLOW", ipaddr, 0},
      {"dotteddecimal allow", dns, 0},
      {"dotteddecimal Lookup", ipaddr, 0},
      {"dotteddecimal lookup", dns, 1},
      {"dotteddecimal deny", ipaddr, 1},
      {"dotteddecimal", ipaddr, 1},
      {"lookup_failure_default allow", lookup_default, 0},
      {"lookup_failure_default ALLOW", lookup_default, 0},
      {"lookup_failure_default block", lookup_default, 1},
      {"lookup_failure_default allow\nlookup_failure_default", lookup_default, 1},
      {"log_option all_categorized", log_option, 2},
      {"log_option Restricted", log_option, 1},
      {"log_option nt_all", log_option, 3},
      {"log_option nt_all\nlog_option other", log_option, 0},
      {"nt_log_type mssql", nt_type, 2},
      {"nt_log_type access", nt_type, 3},
      {"nt_log_type access\nnt_log_type TEXT", nt_type, 0},
      {"nt_log_type mssql\nnt_log_type unknown", nt_type, 2},
      {"nt_useUsernames ON", usernames, 1},
      {"NT_USEUSERNAMES on\nnt_useUsernames off", usernames, 0},
      {"", ftp_mode, 2},
      {"ftp_mode full", ftp_mode, 1},
      {"ftp_mode Incremental", ftp_mode, 0},
      {"ftp_mode full\nftp_mode daily", ftp_mode, 2},
      {"debug off", debug, 0},
      // Read from the key's length into the line: the word is "ug".
      {"  debug on", debug, 0},
      {"# dotteddecimal allow", ipaddr, 1},
      {"   #dotteddecimal allow", ipaddr, 1},
  };
  WorkingDir in_scratch(dir_.path());  // where a log would go
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    ASSERT_TRUE(renew_service());
    (void)process(std::string(kGoodList) + row.config + "\n");
    // Only the stored field matters here, not whether start-up succeeded.
    EXPECT_EQ(row.field(service_), row.expected);
  }
}

TEST_F(ConfigTest, TextSettings) {
  struct Row {
    const char* config;
    std::function<const char*(OB_SERVICE*)> field;
    const char* expected;  // null: no setting held
  };
  auto dsn = [](OB_SERVICE* s) -> const char* { return s->settings.nt_odbc_dsn; };
  auto text_file = [](OB_SERVICE* s) -> const char* { return s->settings.nt_log_text_file; };
  auto report = [](OB_SERVICE* s) -> const char* { return s->settings.nt_report_dir; };
  auto ftp_path = [](OB_SERVICE* s) -> const char* { return s->settings.ftp_path; };
  auto control = [](OB_SERVICE* s) -> const char* { return s->settings.control_file; };
  auto primary = [](OB_SERVICE* s) -> const char* { return s->primary_email; };
  // Longer than the DSN field: 31 of the 40 characters are kept, and the last byte goes to the
  // terminator.
  const std::string long_word(40, 'w');
  const std::string cut_word(31, 'w');
  // The rows keep bare pointers, so this text needs a name of its own that lives as long as the
  // loop.
  const std::string dsn_line = "nt_odbc_dsn " + long_word;
  // A missing value does not mean the same for each key. `nt_log_text_file` and `ftp_path` without
  // an opening quote store an empty text and lose the earlier one; `controlfile` keeps its earlier
  // path; a bare `nt_odbc_dsn` stores an empty word; a bare `primary_email` changes nothing,
  // because the mail setters ignore empty texts.
  const Row rows[] = {
      {"nt_odbc_dsn reports extra", dsn, "reports"},
      {dsn_line.c_str(), dsn, cut_word.c_str()},
      {"nt_odbc_dsn", dsn, ""},
      {"    nt_odbc_dsn abc", dsn, "_dsn"},  // read from the key's length into the line
      {"nt_odbc_table t1", [](OB_SERVICE* s) -> const char* { return s->settings.nt_odbc_table; },
       "t1"},
      {"nt_sql_user u1", [](OB_SERVICE* s) -> const char* { return s->settings.nt_sql_user; },
       "u1"},
      {"nt_sql_pass p1", [](OB_SERVICE* s) -> const char* { return s->settings.nt_sql_pass; },
       "p1"},
      {"ftp_site ftp.example", [](OB_SERVICE* s) -> const char* { return s->settings.ftp_site; },
       "ftp.example"},
      {"ftp_username anon", [](OB_SERVICE* s) -> const char* { return s->settings.ftp_username; },
       "anon"},
      {"ftp_passwd p2", [](OB_SERVICE* s) -> const char* { return s->settings.ftp_passwd; }, "p2"},
      {"nt_log_text_file \"/var/log/a b.txt\"", text_file, "/var/log/a b.txt"},
      {"nt_log_text_file  \"unclosed text", text_file, "unclosed text"},
      {"nt_log_text_file \"x\"\nnt_log_text_file no quote", text_file, ""},
      {"nt_report_dir \"/reports\" ignored", report, "/reports"},
      {"ftp_path \"/pub/lists\"", ftp_path, "/pub/lists"},
      {"ftp_path /pub/lists", ftp_path, ""},
      {"controlfile \"{dir}/x.bin\"\ncontrolfile {dir}/y.bin", control, "{dir}/x.bin"},
      {"primary_email a@example.org", primary, "a@example.org"},
      {"primary_email a@example.org\nprimary_email b@example.org", primary, "b@example.org"},
      {"primary_email a@example.org\nprimary_email", primary, "a@example.org"},
      {"from_email f@example.org\nprimary_email", primary, nullptr},
      {"secondary_email s@example.org",
       [](OB_SERVICE* s) -> const char* { return s->secondary_email; }, "s@example.org"},
      {"from_email f@example.org", [](OB_SERVICE* s) -> const char* { return s->from_email; },
       "f@example.org"},
      {"MAIL_SERVER mail.example", [](OB_SERVICE* s) -> const char* { return s->mail_server; },
       "mail.example"},
  };
  // Most rows name no control list, so start-up fails and the result is dropped. The settings are
  // still there to check, because each is stored while its line is read and a later failure undoes
  // nothing.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    ASSERT_TRUE(renew_service());
    (void)process(std::string(row.config) + "\n");
    // Points into the service, so it must be used before the next renew_service().
    const char* got = row.field(service_);
    if (row.expected == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      // Fatal, because building a std::string from a null pointer is undefined.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got), with_dir(row.expected, dir_.path()));
    }
  }
}

TEST_F(ConfigTest, PolicyBlocksMessagesAndCategoryNames) {
  // The index is also the position of the category's entry in `service_->messages`.
  const int sx = ob_category_index("sx");
  ASSERT_GE(sx, 0);
  char old_name[40];
  // Saved before the pass, as the "categoryname" line changes the name for the whole process and
  // later tests would see it.
  ob_category_name(sx, old_name, sizeof old_name);
  // The policy block is read from the same open file by parse_policy_info, so its "Name" and
  // "end_Policy" lines do not reach the key table. Category codes are given in both cases to show
  // that "SX" and "sx" are the same category.
  EXPECT_EQ(process(std::string(kGoodList) + "start_policy\nName office\nend_Policy\n"
                                             "nt_odbc_dsn after\n"
                                             "err_message sx \"No %URL here\"\n"
                                             "coach_message SX \"Think about %URL\"\n"
                                             "err_url gb \"http://block.example/\"\n"
                                             "categoryname SX \"Adult pages\"\n"),
            0);
  char renamed[40];
  // The new name is copied and the old one put back before the first assertion below, so a fatal
  // failure cannot leave the category renamed.
  ob_category_name(sx, renamed, sizeof renamed);
  (void)change_category_name("SX", old_name);  // names are process-wide

  ASSERT_NE(service_->policies, nullptr);
  EXPECT_STREQ(service_->policies->name, "office");
  EXPECT_STREQ(service_->settings.nt_odbc_dsn, "after");  // reading resumed after the block
  EXPECT_STREQ(service_->messages[sx].block, "No %URL here");
  EXPECT_STREQ(service_->messages[sx].coach, "Think about %URL");
  const int gb = ob_category_index("gb");
  ASSERT_GE(gb, 0);
  // "err_url" fills the same `block` text as "err_message"; the type is what marks it as an
  // address rather than a message.
  EXPECT_EQ(service_->messages[gb].block_type, 1);
  EXPECT_STREQ(service_->messages[gb].block, "http://block.example/");
  // Only a block address was given for this category. set_default_messages runs after the last
  // line of the file, so it adds the coach text without replacing what the file set.
  EXPECT_STRNE(service_->messages[gb].coach, "");  // the defaults fill the rest
  EXPECT_STREQ(renamed, "Adult pages");
}

// Names alone: the same line syntax as the full reading, nothing else applied.
TEST(CategoryNamesOnly, TakesTheNameLinesOfTheFile) {
  // No service is created: the names are process-wide and ob_read_category_names takes just a
  // path.
  TempDir dir;
  const std::string path = dir.file("obrix.config");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is read below. The "controlfile" line names a path that need not exist, as that key
  // is skipped. In the commented line the first word is "#categoryname", which does not match the
  // key.
  std::ofstream(path) << "controlfile \"/nowhere/list\"\n"
                         "#categoryname gb \"Commented out\"\n"
                         "categoryname GB \"Betting\"\n"
                         "CategoryName nw \"Daily news\"\n";
  const int gb = ob_category_index("gb");
  const int nw = ob_category_index("nw");
  char old_gb[40], old_nw[40], got_gb[40], got_nw[40];
  ob_category_name(gb, old_gb, sizeof old_gb);
  ob_category_name(nw, old_nw, sizeof old_nw);

  EXPECT_EQ(ob_read_category_names(path.c_str()), OBERROK);
  // Read while the names from the file are in force; the old ones are restored before anything is
  // compared.
  ob_category_name(gb, got_gb, sizeof got_gb);
  ob_category_name(nw, got_nw, sizeof got_nw);
  (void)change_category_name("gb", old_gb);  // names are process-wide
  (void)change_category_name("nw", old_nw);

  EXPECT_STREQ(got_gb, "Betting");
  EXPECT_STREQ(got_nw, "Daily news");
  EXPECT_EQ(ob_read_category_names(dir.file("missing").c_str()), OBERROPEN);
  // A null path is answered like a file that cannot be opened.
  EXPECT_EQ(ob_read_category_names(nullptr), OBERROPEN);
}

TEST_F(ConfigTest, ControlListAccess) {
  struct Row {
    const char* config;
    // Whether the mapped-file routines must be in place after the pass.
    bool mapped;
  };
  // "disk" has no effect when its line is read. start_up makes that choice for any service whose
  // flag is still 0, so the row with no access line and the "disk" row end the same way.
  const Row rows[] = {
      {"", true},
      {"control_list_access disk", true},
      {"control_list_access memory", false},
      {"control_list_access MEMORY", false},
      {"debug off\ncontrol_list_access memory\nnt_odbc_dsn x", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    ASSERT_TRUE(renew_service());
    // The list is loaded after the whole file has been read, so the access key works wherever it
    // stands relative to "controlfile".
    EXPECT_EQ(process(std::string(row.config) + "\n" + kGoodList), 0) << status_;
    EXPECT_EQ((service_->engine_flags & kFlagMapRoutines) != 0, row.mapped);
    EXPECT_EQ(service_->map_nodes != nullptr, row.mapped);
    // The flag is 1 for memory and for disk alike: it records that a choice was made, not which
    // one. The engine flag and `map_nodes` tell the two apart.
    EXPECT_EQ(service_->cl_access_flag, 1);
    // Both ways of reading give the same list.
    EXPECT_EQ(service_->cntl_count, 2);
  }
}

TEST_F(ConfigTest, FirstAccessChoiceStands) {
  LogCapture log(dir_.path());
  OB_SetCLAccess(service_, 1);
  // Returns at the first check in set_cl_access, before it installs routines or writes its own log
  // line.
  OB_SetCLAccess(service_, 0);
  EXPECT_EQ(service_->engine_flags & kFlagMapRoutines, 0u);
  EXPECT_EQ(service_->cl_access_flag, 1);
  const std::string text = log.text();
  EXPECT_TRUE(in_order(text, {"control_list_access : Using Memory\n"}));
  EXPECT_EQ(text.find("Using Disk"), std::string::npos);
  OB_SetCLAccess(nullptr, 0);  // a missing handle is refused
  // The flag setter stores the number as it is. With 0 the choice is open again, so this step has
  // to come after the checks on the first choice.
  OB_SetCLAccessFlag(service_, 0);
  EXPECT_EQ(service_->cl_access_flag, 0);
}

TEST_F(ConfigTest, DiskChoiceFailsBesideMemoryRoutines) {
  MemoryRoutines memory;
  ASSERT_EQ(OB_SharedMemRoutines(service_, &memory, MemoryRoutines::alloc, MemoryRoutines::release),
            OBERROK);
  {
    LogCapture log(dir_.path());
    OB_SetCLAccess(service_, 0);
    // The number is the code returned by OB_MappedFileRoutinesEx. The "Using Disk" line is written
    // after both outcomes, so it appears here although the setup failed.
    EXPECT_TRUE(in_order(log.text(), {"Error: Memory Mapped setup Failed 1008\n",
                                      "control_list_access : Using Disk\n"}));
  }
  // Left at 0, so a later call may still choose.
  EXPECT_EQ(service_->cl_access_flag, 0);
  // The service must go before `memory` leaves scope, as it was given that object for its blocks.
  EXPECT_EQ(OB_FreeService(service_), OBERROK);
  service_ = nullptr;
}

TEST_F(ConfigTest, LogLinesOfEveryKey) {
  std::string text;
  {
    LogCapture log(dir_.path());
    // "debug on" comes first because each pass starts by switching the log off. The "zz" lines are
    // logged whatever the message and name setters return, since their results are dropped.
    // "nt_log_type other" keeps the 3 from "access", which is why the same line is expected twice.
    EXPECT_EQ(process("debug on\n" + std::string(kGoodList) +
                      "sitefile \"{dir}/site.txt\"\n"
                      "searchfile \"{dir}/search.txt\"\n"
                      "userfile \"{dir}/users.txt\"\n"
                      "Start_Policy\nName office\nend_Policy\n"
                      "err_message zz \"msg one\"\n"
                      "coach_message zz \"msg two\"\n"
                      "dotteddecimal lookup\n"
                      "lookup_failure_default allow\n"
                      "log_option restricted\n"
                      "nt_log_type access\nnt_log_type other\n"
                      "nt_log_text_file \"/t f\"\n"
                      "nt_odbc_dsn dsn1\nnt_odbc_table tab1\nnt_sql_user user1\n"
                      "nt_report_dir \"/rep\"\nnt_useUsernames on\n"
                      "categoryname zz \"No such\"\n"
                      "primary_email p@x\nsecondary_email s@x\nfrom_email f@x\n"
                      "mail_server m.x\nftp_mode full\n"
                      "\n"
                      "bogus value\n"),
              0)
        << status_;
    text = log.text();
  }
  const std::string d = dir_.path();
  // The order follows the pass: the keys as they stand in the file, then the access choice, then
  // the files start_up loads. The empty line is logged as an unknown key with no name.
  // `log_option` writes no log line of its own, so none is listed for it.
  EXPECT_TRUE(in_order(text, {"GLOBAL LOG FLAG = 1\n",
                              "OB_ProcessConfig: File= " + d + "/list.bin\n",
                              "OB_ProcessConfig: File= " + d + "/site.txt\n",
                              "OB_ProcessConfig: File= " + d + "/search.txt\n",
                              "OB_ProcessConfig: File= " + d + "/users.txt\n",
                              "OB_ProcessConfig: parm= Start_Policy\n",
                              "OB_ProcessConfig: obmsg= msg one\n",
                              "OB_ProcessConfig: coach_msg= msg two\n",
                              "OB_ProcessConfig: DDD = lookup\n",
                              "OB_ProcessConfig: lookup_failure_default= allow\n",
                              "NT Type: 3\n",
                              "NT Type: 3\n",
                              "NT Text File: /t f\n",
                              "NT ODBC DSN: dsn1\n",
                              "NT ODBC TABLE: tab1\n",
                              "NT SQL USER: user1\n",
                              "NT REPORT DIR: /rep\n",
                              "NT USERNAMES = 1\n",
                              "Change cat name: zz\n",
                              "New Name = No such\n",
                              "Primary Email = p@x\n",
                              "Secondary Email = s@x\n",
                              "From Email = f@x\n",
                              "Mail Server = m.x\n",
                              "FTP Mode = 1\n",
                              "Unknown parameter: \n",
                              "Unknown parameter: bogus\n",
                              "control_list_access : Using Disk\n",
                              "Obrix init: Site List is" + d + "/site.txt\n",
                              "Obrix init: Search File is" + d + "/search.txt\n",
                              "Obrix init: User File is" + d + "/users.txt\n",
                              "OB_ProcessConfigFile returned:OBERROK\n"}));
}

TEST_F(ConfigTest, LogLinesOfCommentsAndOddLines) {
  struct Row {
    const char* line;
    const char* logged;  // null: no "Unknown parameter" line
  };
  // A line buffer holds 1023 characters, so this key is read as pieces of 1023 and 77.
  const std::string long_key(1100, 'k');
  const std::string exact_line(1023, 'e');
  // The two long rows carry null as well but are told apart by their length in the loop, where the
  // expected text is built from the line itself.
  const Row rows[] = {
      {"", "Unknown parameter: \n"},
      {"   ", "Unknown parameter: \n"},
      {"what is this", "Unknown parameter: what\n"},
      {"# a comment", nullptr},
      {"    # an indented comment", nullptr},
      {"#", nullptr},
      {exact_line.c_str(), nullptr},  // one line of 1023: no empty piece after it
      {long_key.c_str(), nullptr},
  };
  for (const Row& row : rows) {
    // Cut to 40 characters so that the long rows do not flood a failure report.
    SCOPED_TRACE(std::string(row.line).substr(0, 40));
    ASSERT_TRUE(renew_service());
    std::string text;
    {
      LogCapture log(dir_.path());
      (void)process(std::string("debug on\n") + row.line + "\n" + kGoodList);
      text = log.text();
    }
    // The next row starts without a log file, so the text it reads is its own.
    std::remove(dir_.file("ob.log").c_str());
    const std::string unknown = "Unknown parameter: ";
    const std::string line = row.line;
    if (row.logged != nullptr) {
      EXPECT_TRUE(in_order(text, {row.logged}));
      // A second match would mean that the line was logged twice or that another line was unknown
      // too.
      EXPECT_EQ(text.find(unknown, text.find(unknown) + 1), std::string::npos);
    } else if (line.size() == 1023) {
      EXPECT_TRUE(in_order(text, {unknown + line + "\n", "control_list_access"}));
      // If the newline after the 1023rd character were left for the next read, it would come back
      // as an empty line and be logged as an unknown key with no name.
      EXPECT_EQ(text.find(unknown + "\n"), std::string::npos);
    } else if (line.size() > 1023) {
      // Read in pieces, each a line of its own.
      EXPECT_TRUE(in_order(
          text, {unknown + line.substr(0, 1023) + "\n", unknown + line.substr(1023) + "\n"}));
    } else {
      // Comment lines return before the key table is searched, indented or not, because the test
      // is on the first character of the first word.
      EXPECT_EQ(text.find(unknown), std::string::npos);
    }
  }
}

TEST_F(ConfigTest, LogStaysSilentBeforeTheDebugLine) {
  std::string text;
  {
    LogCapture log(dir_.path());
    // The pass itself sets the switch to 0 at its start, so the first lines are silent even while
    // the capture is active. "debug off" silences the rest in the same way, including the start-up
    // steps.
    EXPECT_EQ(process("nt_odbc_dsn before\nbogus1\ndebug on\nnt_odbc_table after\n"
                      "debug off\nnt_sql_user later\n" +
                      std::string(kGoodList)),
              0);
    text = log.text();
  }
  EXPECT_EQ(text.find("before"), std::string::npos);
  EXPECT_EQ(text.find("bogus1"), std::string::npos);
  EXPECT_EQ(text.find("later"), std::string::npos);
  // The switch is stored before its own log line is written, so "debug on" is the first line to
  // appear.
  EXPECT_TRUE(in_order(text, {"GLOBAL LOG FLAG = 1\n", "NT ODBC TABLE: after\n"}));
}

TEST_F(ConfigTest, LogFileIsOpenedAtTheDebugLine) {
  WorkingDir in_scratch(dir_.path());
  g_engine_log_on = 0;
  EXPECT_EQ(process(std::string(kGoodList) + "debug off\n"), 0);
  // With the switch off the pass does not create the file at all.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("ob.log")));
  // A second pass on the same service is possible: the option set of the first is freed and a new
  // one allocated.
  EXPECT_EQ(process(std::string(kGoodList) + "nt_odbc_dsn early\ndebug ON\n"), 0);
  const std::string text = read_text(dir_.file("ob.log"));
  // The labels end without a blank, hence "isNot Specified".
  EXPECT_TRUE(in_order(text, {"GLOBAL LOG FLAG = 1\n", "Obrix init: Site File isNot Specified\n",
                              "Obrix init: Search File isNot Specified\n",
                              "Obrix init: User File isNot Specified\n"}));
  EXPECT_EQ(text.find("early"), std::string::npos);
}

TEST_F(ConfigTest, PasswordsNeverReachTheLog) {
  std::string text;
  {
    LogCapture log(dir_.path());
    EXPECT_EQ(process("debug on\nnt_sql_pass Secret1\nftp_passwd Secret2\n"
                      "NT_SQL_PASS Secret3\n" +
                      std::string(kGoodList)),
              0);
    text = log.text();
  }
  // The later line replaces the earlier one, whatever case the key is written in.
  EXPECT_STREQ(service_->settings.nt_sql_pass, "Secret3");
  EXPECT_STREQ(service_->settings.ftp_passwd, "Secret2");
  // The SQL key logs its label with nothing after it, once for each of its two lines. The FTP key
  // passes no label, so it leaves no line.
  EXPECT_TRUE(in_order(text, {"NT SQL PASS: \n", "NT SQL PASS: \n"}));
  // The three test values share this beginning, so one search covers them all, including the one
  // that was replaced.
  EXPECT_EQ(text.find("Secret"), std::string::npos);
}

TEST_F(ConfigTest, ControlListFailureIsLogged) {
  struct Row {
    const char* file;
    const char* logged;
  };
  // The two texts match the two failure branches in start_up: OBERROPEN for a file that cannot be
  // opened, any other code for one that opens but does not load.
  const Row rows[] = {{"none.bin", "OB_LoadControlList = Unable to open Control List\n"},
                      {"bad.bin", "OB_LoadControlList = Unable to Load Control List\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    ASSERT_TRUE(renew_service());
    std::string text;
    {
      LogCapture log(dir_.path());
      // "debug on" has to stand before the end of the file, since the list is loaded, and its
      // failure logged, once the reading is over.
      EXPECT_EQ(process(std::string("debug on\ncontrolfile \"{dir}/") + row.file + "\"\n"), -1);
      text = log.text();
    }
    std::remove(dir_.file("ob.log").c_str());
    EXPECT_TRUE(in_order(text, {row.logged}));
  }
}

TEST_F(ConfigTest, MailSetters) {
  OB_SetPrimaryEmail(service_, "one@example.org");
  // Kept to compare addresses below.
  char* first = service_->primary_email;
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "one@example.org");
  OB_SetPrimaryEmail(service_, "");
  OB_SetPrimaryEmail(service_, nullptr);
  // A setter that accepted the text would have freed this block and allocated another, so the same
  // address shows that it returned before touching the setting.
  EXPECT_EQ(service_->primary_email, first);  // absent or empty: unchanged

  const std::string long_text(2000, 'm');
  OB_SetMailServer(service_, long_text.c_str());
  ASSERT_NE(service_->mail_server, nullptr);
  // The block is 1024 bytes, so 1023 of the 2000 characters are kept and the last byte is the
  // terminator.
  EXPECT_EQ(std::string(service_->mail_server), long_text.substr(0, 1023));

  OB_SetFromEmail(nullptr, "x");  // a missing handle is refused
  OB_SetSecondaryEmail(service_, "two@example.org");
  EXPECT_STREQ(service_->secondary_email, "two@example.org");
  // The one call to this setter had no service, so the setting was never allocated.
  EXPECT_EQ(service_->from_email, nullptr);
}

}  // namespace

}  // namespace obrix
