// Tests of the engine log: the switch, the file, every writer's line format,
// the timestamp prefix, the return-code names and the lines the core's entry
// points write. Each test runs in a fresh temporary working directory, where
// "ob.log" is made.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_seam.h"
#include "oblog.h"
#include "obrix.h"
#include "service.h"

// Fault injection: while set, nothrow allocation fails, as when memory is
// exhausted. Only the engine allocates with nothrow new here; when not failing
// the replacements go to the usual operator new. ThreadSanitizer's runtime
// defines these operators itself, so there they stay as they are and the
// tests that need them are skipped.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OB_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define OB_TEST_TSAN 1
#endif

// Neither atomic nor locked: the one test that sets it does so on a single thread and clears it
// before making any check.
static bool fail_nothrow_new = false;

#ifndef OB_TEST_TSAN
// Defined in both builds, so a test can skip at run time and its body still compiles under
// ThreadSanitizer.
constexpr bool kCanFailAllocation = true;

// Replaces the operator for the whole test program, which is how the `new (std::nothrow)` inside
// OB_Init and OB_AllocateTypes comes to fail without a hook in the engine.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (fail_nothrow_new) return nullptr;
  // The function is noexcept, so a bad_alloc leaving it would end the process; callers of the
  // nothrow form expect null instead.
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

// The library's array form calls the throwing `new[]`, not the scalar replacement above, so it
// needs a replacement of its own to obey the flag.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (fail_nothrow_new) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}
#else
constexpr bool kCanFailAllocation = false;
#endif

namespace obrix {

namespace {

// A line written with the timestamp prefix: "mm/dd/yyyy hh:mm:ss - " (digits
// checked), then `unit`, ", Ln# ", the line number (any when `line` is -1),
// ", " and exactly `rest`.
::testing::AssertionResult Stamped(const std::string& text, const std::string& unit, int line,
                                   const std::string& rest) {
  // Every mismatch reports the whole text and all that was expected of it; a `line` of -1 is shown
  // as it is and means that any number would do.
  auto fail = [&] {
    return ::testing::AssertionFailure() << "\"" << text << "\" is not a line of " << unit
                                         << " (Ln# " << line << ") ending \"" << rest << "\"";
  };
  // N stands for a digit, any other character for itself. Ranges are not checked, so month 99
  // would pass here; TimestampPrefix tests the ranges.
  const std::string shape = "NN/NN/NNNN NN:NN:NN - ";
  // Must come before the loop, which indexes `text` over the full length of the shape.
  if (text.size() < shape.size()) return fail();
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // For "2/15/2026 ..." the second character is '/', where the shape wants a digit, so a month
    // without its leading zero is refused.
    if (shape[i] == 'N' ? !digit : text[i] != shape[i]) return fail();
  }
  std::string_view tail(text);
  tail.remove_prefix(shape.size());
  // The separator is compared together with the unit, so a unit that merely begins with the
  // expected name does not match: "./u" is refused for a line of "./unit".
  const std::string head = unit + ", Ln# ";
  if (tail.substr(0, head.size()) != head) return fail();
  tail.remove_prefix(head.size());
  size_t digits = 0;
  while (digits < tail.size() && tail[digits] >= '0' && tail[digits] <= '9') ++digits;
  // A number must be there even when any number will do.
  if (digits == 0) return fail();
  // Compared as text, so 372 matches "372" but not "0372".
  if (line >= 0 && tail.substr(0, digits) != std::to_string(line)) return fail();
  tail.remove_prefix(digits);
  // Equality with the whole remainder, so a single extra blank at the end of the line fails.
  if (tail != ", " + rest) return fail();
  return ::testing::AssertionSuccess();
}

// Empty text is refused explicitly, since the search alone would find nothing wrong with it.
// Capitals are refused too, as the engine prints addresses with %llx.
bool all_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Gives each test its own "ob.log": the engine opens that name relative to the working directory,
// so the fixture moves the process into a new directory and back. The log stays off and closed
// until a test asks for it. Working directory, switch and stream all belong to the process, so two
// of these tests cannot run at once in one process.
class EngineLog : public testing::Test {
 protected:
  void SetUp() override {
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    old_dir_ = here;
    // A writable array, because mkdtemp puts the name it chose in place of the X's.
    char dir[] = "/tmp/oblog_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(chdir(dir), 0);
  }

  void TearDown() override {
    // The stream is global to the engine and would outlive the test, leaving the next one with a
    // stream into a directory already removed.
    close_engine_log();
    g_engine_log_on = 0;
    EXPECT_EQ(chdir(old_dir_.c_str()), 0);
    // With an error code remove_all does not throw, and a failed clean-up does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static void open_log() {
    // The switch has to be on first: open_engine_log returns at once while it is off.
    g_engine_log_on = 1;
    open_engine_log();
  }

  static bool log_exists() {
    struct stat st;
    return stat("ob.log", &st) == 0;
  }

  // Reads through a stream of its own while the engine may still hold the file open, which works
  // because the engine flushes after each line. A missing file reads as empty text.
  static std::string contents() {
    std::ifstream in("ob.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // An empty log line counts as an element, while the final newline adds none: "a\n\n" gives "a"
  // and "". The rows in WriterFormats that expect an empty line depend on this.
  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(contents());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string old_dir_;
  std::string dir_;
};

// ---- The switch and the file ----

TEST_F(EngineLog, OffCreatesNoFileAndWritesNothing) {
  g_engine_log_on = 0;
  open_engine_log();
  EXPECT_FALSE(log_exists());
  log_detail("text");
  log_detail_text("a", "b");
  log_detail_hex("x", 1);
  log_unit_line("./unit", "name");
  // The code must come back unchanged with the log off as well, since entry points return whatever
  // ob_returned hands them.
  EXPECT_EQ(ob_returned("./unit", "OB_X", OBNOTFOUND), static_cast<OB_RC>(OBNOTFOUND));
  EXPECT_FALSE(log_exists());
}

TEST_F(EngineLog, OnButNotOpenWritesNothing) {
  // The switch is on but the stream is still null, so the writers get past the first test and stop
  // at the one under the lock.
  g_engine_log_on = 1;
  log_detail("text");
  log_unit_line("./unit", "name");
  EXPECT_FALSE(log_exists());
}

TEST_F(EngineLog, FlagOffSilencesAnOpenLog) {
  open_log();
  log_detail("one");
  // Switching off leaves the stream open, so "three" lands in the same file without another open.
  g_engine_log_on = 0;
  log_detail("two");
  g_engine_log_on = 1;
  log_detail("three");
  EXPECT_EQ(contents(), "one\nthree\n");
}

TEST_F(EngineLog, CloseStopsWriting) {
  open_log();
  log_detail("one");
  close_engine_log();
  log_detail("two");
  close_engine_log();  // closing twice is harmless
  EXPECT_EQ(contents(), "one\n");
}

// Without the flush the text would sit in the stdio buffer and a second reader would see an empty
// file.
TEST_F(EngineLog, EachLineIsFlushedAtOnce) {
  open_log();
  log_detail("visible before close");
  EXPECT_EQ(contents(), "visible before close\n");
}

TEST_F(EngineLog, ReopeningAppends) {
  {
    std::ofstream old("ob.log");
    old << "earlier\n";
  }
  open_log();
  log_detail("first pass");
  // Closes the first stream before opening the file again; append mode keeps both the old text and
  // the first pass.
  open_engine_log();  // a second configuration pass that switches the log on again
  log_detail("second pass");
  EXPECT_EQ(contents(), "earlier\nfirst pass\nsecond pass\n");
}

TEST_F(EngineLog, OpenFailureStaysSilent) {
  ASSERT_EQ(mkdir("ob.log", 0700), 0);  // a directory where the file should be
  open_log();
  log_detail("lost");
  log_unit_line("./unit", "lost");
  // Passing means that the writers came through a null stream without a crash; there is no file to
  // compare.
  SUCCEED();
}

// ---- Writers ----

TEST_F(EngineLog, WriterFormats) {
  open_log();
  // `write` is a plain function pointer, so the lambdas below cannot capture anything; `name`
  // appears only in the trace of a failure.
  struct Row {
    const char* name;
    void (*write)();
    const char* line;
  };
  // Each row must write exactly one line, as row i is compared with line i. Some values traced:
  // high 0x80000000 shifted up 32 bits, with low 0x4, gives 0x8000000000000004; 0x141 cut to its
  // low 8 bits is 0x41, 'A'; -1 taken as unsigned prints ffffffff. The missing type set prints
  // 0x3ec, which is 1004, the value of OBERRNULL.
  const Row rows[] = {
      {"OBILog", [] { log_detail("plain text"); }, "plain text"},
      {"OBILog none", [] { log_detail(nullptr); }, ""},
      {"OBILogStr both", [] { log_detail_text("  URL= ", "http://a/"); }, "  URL= http://a/"},
      {"OBILogStr empty text", [] { log_detail_text("  URL= ", ""); }, "  URL= "},
      {"OBILogStr no text", [] { log_detail_text("  URL= ", nullptr); }, "  URL= "},
      {"OBILogStr no label", [] { log_detail_text(nullptr, "text"); }, "text"},
      {"OBILogStr neither", [] { log_detail_text(nullptr, nullptr); }, ""},
      {"OBILogInt 3", [] { log_detail_hex("  OBVersion=", 3); }, "  OBVersion=0x0003"},
      {"OBILogInt wide", [] { log_detail_hex("v=", 0x12345); }, "v=0x12345"},
      {"OBILogInt negative", [] { log_detail_hex("v=", -1); }, "v=0xffffffff"},
      {"OBILogInt no label", [] { log_detail_hex(nullptr, 0xAB); }, "0x00ab"},
      {"OBILogDecimal", [] { log_detail_decimal("  Count=", -42); }, "  Count=-42"},
      {"OBILogDecimal zero", [] { log_detail_decimal(nullptr, 0); }, "0"},
      {"OBILogLong", [] { log_detail_unsigned("  Entries=", 4294967295u); },
       "  Entries=4294967295"},
      {"OBILogULONG64", [] { log_detail_hex64("  Cat=", 0x4, 0x80000000); },
       "  Cat=0x8000000000000004"},
      {"OBILogULONG64 zero", [] { log_detail_hex64("c=", 0, 0); }, "c=0x0000000000000000"},
      {"OBILogULONG64 halves", [] { log_detail_hex64("c=", 0xFFFFFFFC, 0xFFC00000); },
       "c=0xffc00000fffffffc"},
      {"OBILogChar", [] { log_detail_char("  Sep=", '/'); }, "  Sep=/"},
      {"OBILogChar low 8 bits", [] { log_detail_char("c=", 0x141); }, "c=A"},
      {"OBILogTypes",
       [] {
         OB_TYPES t;
         OB_InitTypeArea(&t);
         // The control bits must not show in the line: it holds cat_hi above cat_lo,
         // 0x0040000000000004, printed without its leading zeros.
         t.control = 0x3FFFFF;
         t.cat_lo = 0x4;
         t.cat_hi = 0x00400000;
         log_types_detail(&t);
       },
       "  OB_TYPES bits=0x40000000000004"},
      {"OBILogTypes empty",
       [] {
         OB_TYPES t;
         OB_InitTypeArea(&t);
         log_types_detail(&t);
       },
       "  OB_TYPES bits=0x0"},
      {"OBILogTypes missing", [] { log_types_detail(nullptr); }, "  OB_TYPES bits=0x3ec"},
  };
  for (const Row& row : rows) row.write();
  const std::vector<std::string> got = lines();
  // Fatal, because the loop below uses one index for both sequences.
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(got[i], rows[i].line);
  }
}

TEST_F(EngineLog, ServicePointer) {
  open_log();
  OB_SERVICE* s = OB_Init();
  ASSERT_NE(s, nullptr);
  log_service_detail(s);
  log_service_detail(nullptr);
  EXPECT_EQ(OB_FreeService(s), static_cast<OB_RC>(OBERROK));
  char want[64];
  std::snprintf(want, sizeof want, "  OB_SERVICE=0x%04llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(s)));
  const std::vector<std::string> got = lines();
  // OB_Init writes two lines and the two direct calls one each; OB_FreeService adds more after
  // them, hence a lower bound.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[1], want);  // from OB_Init
  EXPECT_EQ(got[2], want);
  EXPECT_EQ(got[3], "  OB_SERVICE=0x0000");
}

// The engine formats the list date with ctime_r, which uses the process's time zone. Fixing it to
// UTC makes the expected text the same on every machine.
class ListDate : public EngineLog {
 protected:
  void SetUp() override {
    EngineLog::SetUp();
    const char* tz = std::getenv("TZ");
    // Kept apart from the value, so that an unset TZ is unset again afterwards and not left as an
    // empty string.
    had_tz_ = tz != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    // ctime_r is not required to look at TZ again by itself.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    EngineLog::TearDown();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(ListDate, CtimeWithoutNewline) {
  open_log();
  log_list_date(0);
  log_list_date(1797305734);  // 15 December 2026 03:35:34 UTC
  log_list_date(1000000000);
  EXPECT_EQ(contents(),
            "  List Date=Thu Jan  1 00:00:00 1970\n"
            "  List Date=Tue Dec 15 03:35:34 2026\n"
            "  List Date=Sun Sep  9 01:46:40 2001\n");
}

// ---- Timestamped lines ----

TEST_F(EngineLog, TimestampPrefix) {
  const std::string stamp = log_line_prefix("./obcaturl", 102);
  EXPECT_TRUE(Stamped(stamp, "./obcaturl", 102, ""));
  // Month 01-12, day 01-31, hour 00-23: the fields are in range for now.
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // Six conversions prove that every field was read, so none of the checks below runs on its
  // initial zero.
  ASSERT_EQ(
      std::sscanf(stamp.c_str(), "%d/%d/%d %d:%d:%d", &month, &day, &year, &hour, &minute, &second),
      6);
  EXPECT_GE(month, 1);
  EXPECT_LE(month, 12);
  EXPECT_GE(day, 1);
  EXPECT_LE(day, 31);
  // A failed clock or conversion leaves the time zeroed, which would print year 1900 and day 0 and
  // fail here.
  EXPECT_GE(year, 2024);
  EXPECT_LE(hour, 23);
  EXPECT_LE(minute, 59);
  // 60 is allowed for a leap second.
  EXPECT_LE(second, 60);
  EXPECT_TRUE(Stamped(log_line_prefix(nullptr, 0), "", 0, ""));
}

TEST_F(EngineLog, ELinesTakeTheCallersLine) {
  open_log();
  // The default SourceLocation argument is evaluated where the call stands, so the logged number
  // is that of the next line. Keep each such pair adjacent: anything inserted between them breaks
  // the expectation.
  const int first = __LINE__ + 1;
  log_unit_line("./obcaturl", "OB_CategorizeUrl");
  const int second = __LINE__ + 1;
  log_unit_text("./obcaturl", "OB_CategorizeUrl returned:", "OBNOTFOUND");
  log_unit_text("./oballoc", nullptr, "Allocate Types Failed");
  log_unit_text("./oballoc", "label only", nullptr);
  log_unit_line("./u", nullptr);
  const int third = __LINE__ + 1;
  const OB_RC rc = ob_returned("./obext", "OB_SharedMemRoutines", OBERRINVALID);
  EXPECT_EQ(rc, static_cast<OB_RC>(OBERRINVALID));
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_TRUE(Stamped(got[0], "./obcaturl", first, "OB_CategorizeUrl"));
  EXPECT_TRUE(Stamped(got[1], "./obcaturl", second, "OB_CategorizeUrl returned:OBNOTFOUND"));
  EXPECT_TRUE(Stamped(got[2], "./oballoc", -1, "Allocate Types Failed"));
  EXPECT_TRUE(Stamped(got[3], "./oballoc", -1, "label only"));
  EXPECT_TRUE(Stamped(got[4], "./u", -1, ""));
  EXPECT_TRUE(Stamped(got[5], "./obext", third, "OB_SharedMemRoutines returned:OBERRINVALID"));
}

TEST_F(EngineLog, ConcurrentLinesNeverInterleave) {
  open_log();
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i] {
      const std::string label = "  thread " + std::to_string(i) + " line ";
      for (int n = 0; n < kLines; ++n) {
        // One plain and one timestamped line per round, so that both kinds of writer compete for
        // the lock.
        log_detail_decimal(label.c_str(), n);
        log_unit_text("./obcaturl", "OB_CategorizeUrl returned:", "OBFOUND");
      }
    });
  }
  // A reload reopening the file while the workers write.
  for (int i = 0; i < 20; ++i) open_engine_log();
  // All writers must have finished before the file is read, or the count would fall short.
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> got = lines();
  // 2 * 8 * 300 = 4800. None may be lost to the reopening, because the old stream is closed and
  // the new one put in place under a single hold of the lock.
  EXPECT_EQ(got.size(), static_cast<size_t>(2 * kThreads * kLines));
  std::vector<int> next(kThreads, 0);  // each thread's lines arrive whole and in order
  for (const std::string& line : got) {
    int thread = -1, n = -1;
    char end = 0;
    // The %c catches anything after the number: a whole line converts 2 fields, one with text
    // stuck to its end converts 3 and then fails as a timestamped line. A timestamped line
    // converts none.
    if (std::sscanf(line.c_str(), "  thread %d line %d%c", &thread, &n, &end) == 2) {
      ASSERT_GE(thread, 0);
      ASSERT_LT(thread, kThreads);
      // Rebuilt and compared exactly, since sscanf is lax about blanks and leading zeros.
      ASSERT_EQ(line, "  thread " + std::to_string(thread) + " line " + std::to_string(n));
      ASSERT_EQ(n, next[thread]++);
    } else {
      ASSERT_TRUE(Stamped(line, "./obcaturl", -1, "OB_CategorizeUrl returned:OBFOUND"));
    }
  }
  // The order check alone would not notice lines missing from a thread's end.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(next[i], kLines);
}

// ---- Return-code names ----

TEST(ReturnCodeNames, EveryCode) {
  struct Row {
    OB_RC code;
    const char* name;
  };
  // Codes are written as numbers and not by their constants, so renumbering a constant fails here.
  // The unnamed values beside the named ones, such as 16, 999 and 1023, hold the default branch in
  // place.
  const Row rows[] = {
      {0, "OBERROK"},
      {1, "OBRESTRICT"},
      {2, "OBEXEMPT"},
      {3, "OBNORMAL"},
      {4, "OBDISABLE"},
      {5, "OBENABLE"},
      {6, "OB_ALLOW"},
      {7, "OB_ALLOWOFF"},
      {8, "OBDISALLOW"},
      {9, "OBRESOLVE"},
      {10, "OBISSET"},
      {11, "OBNOTSET"},
      {12, "OBFOUND"},
      {13, "OBFOUNDTRUNC"},
      {14, "Unknown Error"},
      {15, "OBNORESTRICT"},
      {16, "Unknown Error"},
      {999, "Unknown Error"},
      {1000, "OBERRIO"},
      {1001, "OBERRTRUNC"},
      {1002, "OBERROPEN"},
      {1003, "OBERRINVHANDLE"},
      {1004, "OBERRNULL"},
      {1005, "OBERRINVCATEGORY"},
      {1006, "OBERRINVCNTL"},
      {1007, "OBERRNOSTORE"},
      {1008, "OBERRINVALID"},
      {1009, "OBERRINVURL"},
      {1010, "OBERRNOSITE"},
      {1011, "Unknown Error"},
      {1012, "Unknown Error"},
      {1013, "OBERRDNS"},
      {1014, "Unknown Error"},
      {1021, "Unknown Error"},
      {1022, "OBNOTFOUND"},
      {1023, "Unknown Error"},
      {0xFFFFFFFF, "Unknown Error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_STREQ(OBLogRtnCodes(row.code), row.name);
  }
}

// ---- What the core's entry points log ----

TEST_F(EngineLog, VersionLines) {
  open_log();
  int version = 0, release = 0;
  OB_Version(&version, &release);
  const std::vector<std::string> got = lines();
  // Exactly three: OB_Version writes no "returned" line.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(Stamped(got[0], "./obmtypes", -1, "OB_Version"));
  EXPECT_EQ(got[1], "  OBVersion=0x0003");
  EXPECT_EQ(got[2], "  OBRelease=0x0000");
}

TEST_F(EngineLog, ServiceLifeCycleLines) {
  open_log();
  OB_SERVICE* s = OB_Init();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(OB_FreeService(s), static_cast<OB_RC>(OBERROK));
  EXPECT_EQ(OB_FreeService(nullptr), static_cast<OB_RC>(OBERRNULL));
  OB_TYPES t;
  // Gives the area a readable tag that is not a service's, so the next call is refused by its tag
  // check before anything is released; `t` lives on the stack and must not be freed.
  OB_InitTypeArea(&t);
  EXPECT_EQ(OB_FreeService(reinterpret_cast<OB_SERVICE*>(&t)), static_cast<OB_RC>(OBERRINVHANDLE));
  const std::vector<std::string> got = lines();
  // Two lines from OB_Init and two from each OB_FreeService call, refused or not, since the name
  // is logged before the handle is checked.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_TRUE(Stamped(got[0], "./oballoc", -1, "OB_Init"));
  const std::string prefix = "  OB_SERVICE=0x";
  EXPECT_EQ(got[1].substr(0, prefix.size()), prefix);
  EXPECT_GE(got[1].size(), prefix.size() + 4);
  EXPECT_TRUE(all_hex(std::string_view(got[1]).substr(prefix.size()))) << got[1];
  EXPECT_TRUE(Stamped(got[2], "./oballoc", -1, "OB_FreeService"));
  EXPECT_TRUE(Stamped(got[3], "./oballoc", -1, "OB_FreeService returned:OBERROK"));
  EXPECT_TRUE(Stamped(got[4], "./oballoc", -1, "OB_FreeService"));
  EXPECT_TRUE(Stamped(got[5], "./oballoc", -1, "OB_FreeService returned:OBERRNULL"));
  EXPECT_TRUE(Stamped(got[6], "./oballoc", -1, "OB_FreeService"));
  EXPECT_TRUE(Stamped(got[7], "./oballoc", -1, "OB_FreeService returned:OBERRINVHANDLE"));
}

TEST_F(EngineLog, TypeSetLines) {
  open_log();
  OB_TYPES* t = OB_AllocateTypes();  // silent on success
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(OB_SetThisCategory(t, 0x4, 0), static_cast<OB_RC>(OBERROK));  // operations are silent
  EXPECT_EQ(OB_FreeTypes(t), static_cast<OB_RC>(OBERROK));                // silent on success
  EXPECT_EQ(contents(), "");

  EXPECT_EQ(OB_FreeTypes(nullptr), static_cast<OB_RC>(OBERRNULL));
  OB_SERVICE* s = OB_Init();
  ASSERT_NE(s, nullptr);
  // A refused handle is left untouched, so `s` can still be released below.
  EXPECT_EQ(OB_FreeTypes(reinterpret_cast<OB_TYPES*>(s)), static_cast<OB_RC>(OBERRINVHANDLE));
  OB_BitToType(nullptr, 0x4, 0);
  OB_BitToType(reinterpret_cast<OB_TYPES*>(s), 0x4, 0);
  EXPECT_EQ(OB_FreeService(s), static_cast<OB_RC>(OBERROK));

  const std::vector<std::string> got = lines();
  // One for the null type set, two from OB_Init, one for the wrong handle, two from OB_BitToType
  // and two from OB_FreeService.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_TRUE(Stamped(got[0], "./oballoc", -1, "OB_FreeTypes returned:OBERRNULL"));
  EXPECT_TRUE(Stamped(got[3], "./oballoc", -1, "OB_FreeTypes returned:OBERRINVHANDLE"));
  EXPECT_TRUE(Stamped(got[4], "./obcaturl", -1, "OB_BitToType returned:OBERRNULL"));
  EXPECT_TRUE(Stamped(got[5], "./obcaturl", -1, "OB_BitToType returned:OBERRINVHANDLE"));
}

TEST(StampedHelper, RejectsOtherLines) {
  const std::string good = "12/15/2026 03:35:34 - ./obcaturl, Ln# 372, OB_X returned:OBNOTFOUND";
  EXPECT_TRUE(Stamped(good, "./obcaturl", 372, "OB_X returned:OBNOTFOUND"));
  EXPECT_TRUE(Stamped(good, "./obcaturl", -1, "OB_X returned:OBNOTFOUND"));
  // From here on each line must be refused, in turn for its number, its unit, a cut-off ending, a
  // trailing blank, a one-digit month and a missing number. Without these a helper that accepted
  // everything would let the other tests pass.
  EXPECT_FALSE(Stamped(good, "./obcaturl", 371, "OB_X returned:OBNOTFOUND"));
  EXPECT_FALSE(Stamped(good, "./obcload", -1, "OB_X returned:OBNOTFOUND"));
  EXPECT_FALSE(Stamped(good, "./obcaturl", -1, "OB_X returned:OBNOTFOUN"));
  EXPECT_FALSE(Stamped(good + " ", "./obcaturl", -1, "OB_X returned:OBNOTFOUND"));
  EXPECT_FALSE(Stamped("2/15/2026 03:35:34 - ./obcaturl, Ln# 372, OB_X", "./obcaturl", -1, "OB_X"));
  EXPECT_FALSE(Stamped("12/15/2026 03:35:34 - ./obcaturl, Ln# , OB_X", "./obcaturl", -1, "OB_X"));
}

TEST_F(EngineLog, AllocationFailures) {
  if (!kCanFailAllocation) GTEST_SKIP() << "operator new is the sanitizer's";
  open_log();
  fail_nothrow_new = true;
  OB_TYPES* types = OB_AllocateTypes();
  OB_SERVICE* service = OB_Init();
  // Cleared before the first check, so that nothing the test framework allocates can be made to
  // fail.
  fail_nothrow_new = false;
  EXPECT_EQ(types, nullptr);
  EXPECT_EQ(service, nullptr);
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u);  // no service line for a service that was not made
  EXPECT_TRUE(Stamped(got[0], "./oballoc", -1, "Allocate Types Failed"));
  // OB_Init logs its name before it allocates, so the line is there although no service was made.
  EXPECT_TRUE(Stamped(got[1], "./oballoc", -1, "OB_Init"));
}

TEST_F(EngineLog, TableAllocationFailure) {
  OB_SERVICE* service = OB_Init();
  ASSERT_NE(service, nullptr);
  // With 1 the very next allocation that asks fails and the countdown ends at 0; 2 would let one
  // through first. Tables are mapped from the system and do not pass through operator new, so the
  // flag above cannot reach them and this test needs no skip.
  ob_fail_allocation(1);
  OB_LISTENTRY* table = ob_table_alloc(service, "OBCNTL", 10);
  // Disarms the countdown in case the call did not use it up, so the failure cannot strike a later
  // test.
  ob_fail_allocation(0);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(OB_FreeService(service), static_cast<OB_RC>(OBERROK));
}

}  // namespace

}  // namespace obrix
