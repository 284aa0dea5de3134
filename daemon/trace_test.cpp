// The trace log: dump lines, mask filtering and the change of day.
#include "trace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace vetter {
namespace {

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vetterd_trace_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("VETTERD_ROOT", root_.c_str(), 1);
    mkdir((root_ + "/var").c_str(), 0755);
    mkdir((root_ + "/var/log").c_str(), 0755);
    mkdir((root_ + "/var/log/vetterd").c_str(), 0755);
  }
  void TearDown() override {
    trace_close();
    unsetenv("VETTERD_ROOT");
    std::system(("rm -rf " + root_).c_str());
  }
  std::string file(int wday) const {
    return root_ + "/var/log/vetterd/url" + std::to_string(wday) + ".log";
  }
  std::string read(int wday) const {
    std::ifstream in(file(wday));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(int wday, const std::string& text) const { std::ofstream(file(wday)) << text; }
  // Switches to a file for a chosen day (year 2026, day of year `yday`).
  static void go_to_day(int yday, int wday, int hour = 10) {
    struct tm t = {};
    t.tm_year = 126;
    t.tm_yday = yday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    trace_update(&t);
  }
  std::string root_;
};

TEST_F(Trace, DumpLinesAreLaidOutExactly) {
  trace_open(TR_ALL);
  go_to_day(100, 3);
  unsigned char data[20] = {0x14, 0, 0, 0, 1, 0, 0, 0};
  unsigned char text[17];
  for (int i = 0; i < 17; ++i) text[i] = static_cast<unsigned char>('a' + i);
  text[3] = 0x7f;  // not printable
  trace_dump(TR_URLSV, data, 0, "empty %d\n", 0);
  trace_dump(TR_URLSV, text, 16, "sixteen\n");
  trace_dump(TR_URLSV, text, 17, nullptr);
  trace_dump(TR_URLSV, data, 20, "(vetterd) url_thread: completed\n");
  const std::string p = trace_time_prefix();
  const std::string expected =
      p + "empty 0\n" +                                                           //
      p + "sixteen\n" +                                                           //
      "    00000000: 6162637f 65666768 696a6b6c 6d6e6f70 | abc.efghijklmnop\n" +  //
      p +                                                                         // no title
      "    00000000: 6162637f 65666768 696a6b6c 6d6e6f70 | abc.efghijklmnop\n" +
      "    00000010: 71" + std::string(34, ' ') + "| q\n" +  //
      p + "(vetterd) url_thread: completed\n" +
      "    00000000: 14000000 01000000 00000000 00000000 | ................\n" +
      "    00000010: 00000000" + std::string(28, ' ') + "| ....\n";
  EXPECT_EQ(read(3), expected);
}

TEST_F(Trace, MaskFiltersAndFlushBitsWriteAtOnce) {
  trace_open(TR_ERROR);
  go_to_day(101, 4);
  trace(TR_DEBUG, "not written\n");
  trace(TR_FATAL | TR_ERROR | TR_INFO, "seven\n");
  EXPECT_NE(read(4).find("seven\n"), std::string::npos);  // flushed without a flush call
  EXPECT_EQ(read(4).find("not written"), std::string::npos);

  trace_open(TR_INFO);
  go_to_day(101, 4);  // same day: no switch
  trace(TR_INFO, "buffered\n");
  EXPECT_EQ(read(4).find("buffered"), std::string::npos);
  trace_flush();
  EXPECT_NE(read(4).find("buffered"), std::string::npos);
}

TEST_F(Trace, ANewDayEmptiesItsFileAndTheSameDayAppends) {
  write(1, "a week old\n");
  write(2, "also old\n");
  trace_open(TR_ALL);
  go_to_day(200, 1);
  trace(TR_ERROR, "one\n");
  go_to_day(200, 1, 23);
  trace(TR_ERROR, "two\n");
  EXPECT_EQ(read(1).find("a week old"), std::string::npos);
  EXPECT_NE(read(1).find("one\n"), std::string::npos);
  EXPECT_NE(read(1).find("two\n"), std::string::npos);

  go_to_day(201, 2);
  trace(TR_ERROR, "three\n");
  EXPECT_EQ(read(2).find("also old"), std::string::npos);
  EXPECT_NE(read(2).find("three\n"), std::string::npos);
  EXPECT_EQ(read(1).find("three"), std::string::npos);

  // A restart reopens today's file for appending, whatever its age.
  time_t now = time(nullptr);
  struct tm today;
  localtime_r(&now, &today);
  write(today.tm_wday, "kept\n");
  trace_open(TR_ALL);
  trace(TR_ERROR, "appended\n");
  EXPECT_NE(read(today.tm_wday).find("kept\n"), std::string::npos);
  EXPECT_NE(read(today.tm_wday).find("appended\n"), std::string::npos);
}

// Files that cannot grow stand for a full file system: the trace log is a
// regular file or nothing (a device is refused), so the writes are made to
// fail by the file size limit. Standard error is a pipe, which no such limit
// touches.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit none = saved_;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  struct rlimit saved_;
};

// What is written to standard error meanwhile.
class StderrPipe {
 public:
  StderrPipe() {
    if (pipe(fds_) != 0) return;
    saved_ = dup(2);
    dup2(fds_[1], 2);
    close(fds_[1]);
  }
  std::string take() {
    dup2(saved_, 2);
    close(saved_);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(fds_[0]);
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(Trace, LinesThatCannotBeWrittenAreToldOfOnceAnOutage) {
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  trace_open(TR_ALL);
  StderrPipe first_err;
  {
    FileSizeLimit full;
    go_to_day(300, 1);
    for (int i = 0; i < 100; ++i) {
      trace(TR_ERROR, "lost %d\n", i);
      trace(TR_INFO, "lost too %d\n", i);
      trace_dump(TR_URLSV, "lost", 4, "dump %d\n", i);
      trace_flush();
    }
  }
  const std::string first = first_err.take();
  EXPECT_EQ(lines(first), 1) << first;
  EXPECT_NE(first.find(file(1) + " (" + strerror(EFBIG) + ")"), std::string::npos) << first;

  // A file that takes a line ends the outage; the next one is told of again.
  StderrPipe second_err;
  go_to_day(301, 2);
  trace(TR_ERROR, "kept\n");
  {
    FileSizeLimit full;
    go_to_day(302, 1);
    trace(TR_ERROR, "lost again\n");
  }
  go_to_day(303, 2);
  trace(TR_ERROR, "kept again\n");
  const std::string second = second_err.take();
  EXPECT_EQ(lines(second), 1) << second;
  EXPECT_NE(read(2).find("kept again\n"), std::string::npos);
}

// The change of day opens the next file on the main thread: whatever stands
// at its path, a FIFO with no writer or a device, is refused at once and
// said on standard error, and the day after writes its file again.
TEST_F(Trace, ADayWhoseFileIsNotARegularFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo(file(3).c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", file(4).c_str()), 0);
  trace_open(TR_ALL);
  StderrPipe err;
  go_to_day(200, 3);
  trace(TR_ERROR, "lost\n");
  go_to_day(201, 4);
  trace(TR_ERROR, "lost\n");
  go_to_day(202, 5);
  trace(TR_ERROR, "kept\n");
  const std::string said = err.take();
  EXPECT_NE(said.find(file(3) + " (not a regular file)"), std::string::npos) << said;
  EXPECT_NE(said.find(file(4) + " (not a regular file)"), std::string::npos) << said;
  EXPECT_NE(read(5).find("kept\n"), std::string::npos);
}

// The proxy's helpers run as the owner of the log folder. A day's file made by
// a daemon run by hand as root is handed to that owner, so the helpers go on
// writing it; one they still cannot open is said on standard error.
TEST_F(Trace, ADayFileMadeByRootIsTheFolderOwnersAndOneThatIsNotIsSaid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as root and as the folder's owner";
  const uid_t helper = 65534;  // nobody: any user but root
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chown((root_ + "/var/log/vetterd").c_str(), helper, helper), 0);
  time_t now = time(nullptr);
  struct tm today;
  localtime_r(&now, &today);
  const int tomorrow = (today.tm_wday + 1) % 7;
  // A helper started today, writing `line` today (or tomorrow): what it
  // said on standard error.
  auto as_helper = [&](const char* line, bool next_day) {
    StderrPipe err;
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgid(helper) != 0 || setuid(helper) != 0) _exit(2);
      trace_open(TR_ALL);
      if (next_day) go_to_day((today.tm_yday + 1) % 365, tomorrow);
      trace(TR_ERROR, "%s\n", line);
      trace_close();
      _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    return err.take();
  };

  trace_open(TR_ALL);
  trace(TR_ERROR, "by root\n");
  trace_close();
  struct stat made;
  ASSERT_EQ(stat(file(today.tm_wday).c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, helper);
  EXPECT_EQ(made.st_gid, helper);
  EXPECT_EQ(as_helper("by the helper", false), "");
  EXPECT_NE(read(today.tm_wday).find("by root\nby the helper\n"), std::string::npos)
      << read(today.tm_wday);

  // A file root made and kept, as an older daemon left it.
  write(tomorrow, "");
  ASSERT_EQ(chmod(file(tomorrow).c_str(), 0600), 0);
  const std::string said = as_helper("lost", true);
  EXPECT_NE(said.find("cannot open the trace log " + file(tomorrow)), std::string::npos) << said;
}

TEST_F(Trace, NothingIsWrittenWithoutAnOpenFile) {
  trace_close();
  trace(TR_ERROR, "lost\n");  // must not crash
  trace_dump(TR_URLSV, "x", 1, "lost\n");
  trace_flush();
}

TEST_F(Trace, SetTimeKeepsErrno) {
  trace_open(TR_ALL);
  errno = ENOSPC;
  trace_set_time();
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(std::string(trace_time_prefix()).size(), 14u);  // "hh:mm:ss.mmm: "
}

}  // namespace
}  // namespace vetter
