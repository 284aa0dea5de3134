// The policy store and the user file: user-file lines as a table of inputs
// and the records and log lines they leave, then the lookup rules (earliest
// record wins for users and ranges, newest for policies, first definition for
// groups), the group and policy operations, the handle checks, running out of
// memory, and the address conversions.
#include "obpolicy.h"

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "alloc_seam.h"
#include "list_fixture.h"

namespace obrix {

namespace {

using listtest::LogCapture;
using listtest::read_text;
using listtest::write_bytes;

using Names = std::vector<std::string>;

// Plain copy of one OB_IPRANGE, so that a whole list can be compared with a single EXPECT_EQ. The
// addresses are numbers with the first component in the most significant byte, and both ends
// belong to the range.
struct Range {
  uint32_t first;
  uint32_t last;
  Names groups;
  bool operator==(const Range&) const = default;
};
// The names are std::string because a user record keeps its name and group names whole, beyond 31
// characters. A fixed array of OB_NAME_SIZE here would hide that.
struct User {
  std::string name;
  Names groups;
  bool operator==(const User&) const = default;
};
struct Group {
  std::string name;
  std::string policy;
  bool operator==(const Group&) const = default;
};

// Quotes each name, so that a list holding one empty name prints as {"" } and an empty list as {}.
// The user file produces both, and a failure message has to tell them apart.
std::string print(const Names& names) {
  std::string out = "{";
  for (const std::string& name : names) out += '"' + name + "\" ";
  return out + "}";
}
std::ostream& operator<<(std::ostream& out, const Range& r) {
  return out << std::hex << "[" << r.first << "-" << r.last << std::dec << " " << print(r.groups)
             << "]";
}
std::ostream& operator<<(std::ostream& out, const User& u) {
  return out << "[" << u.name << " " << print(u.groups) << "]";
}
std::ostream& operator<<(std::ostream& out, const Group& g) {
  return out << "[" << g.name << " -> " << g.policy << "]";
}

constexpr uint32_t kNone = 0xFFFFFFFFu;  // 255.255.255.255

// An address as the store holds it, from its four components.
constexpr uint32_t addr(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  // The shifts bind tighter than the ors. For example, 10, 0, 0, 5 gives 0x0A000005, which is the
  // 167772165 that the log prints in decimal. Components are not masked, so a value above 255
  // would spill into its neighbour.
  return a << 24 | b << 16 | c << 8 | d;
}

// A lookup's result and group names.
struct Lookup {
  OB_RC rc;
  Names groups;
};

// How often `piece` occurs in `text`.
int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  // Continues one character after the start of a match rather than after its end, so overlapping
  // occurrences count separately.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The log's lines, each timestamp prefix replaced by "[unit] ".
std::vector<std::string> log_lines(const std::string& text) {
  // Removes the parts that change from run to run or with an edit: the time and the source line
  // number. The unit name is captured and kept, because the tests check who wrote a line. A line
  // without this prefix comes through unchanged.
  static const std::regex prefix(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d - ([^,]+), Ln# \d+, )");
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
    lines.push_back(std::regex_replace(text.substr(at, end - at), prefix, "[$1] "));
    at = end + 1;
  }
  // Text left after the last line end is marked, so a log line that was cut short cannot compare
  // equal to the complete one.
  if (at < text.size()) lines.push_back(text.substr(at) + " (no line end)");
  return lines;
}

// Runs the entry points against service_, which the base fixture supplies along with the directory
// dir_. The helpers come in two kinds: ranges(), users() and groups() walk the stored lists
// directly, while user_groups(), range_groups() and policy_of() go through the public lookups.
class PolicyStoreTest : public listtest::ListTest {
 protected:
  void TearDown() override {
    // Clears a countdown that a test armed but did not use up, before the base class cleans up.
    // Left armed, it could fail an allocation in some later test.
    ob_fail_allocation(0);
    ListTest::TearDown();
  }

  // Writes the text as it is given, so that CR characters and a missing last line end reach the
  // reader. The default name is the same on every call, so a later call in one test replaces the
  // earlier file.
  std::string write_file(const std::string& text, const std::string& name = "users.txt") {
    const std::string path = dir_.file(name);
    write_bytes(path, std::vector<char>(text.begin(), text.end()));
    return path;
  }
  int process(const std::string& text) {
    // The buffer starts with known text so that the check below can show a run that opened its
    // file leaves the status alone.
    char status[256] = "untouched";
    // The path string is a temporary, which lives until the end of this full expression and so
    // outlasts the call that uses its c_str().
    const int result =
        OB_ProcessUserFile(service_, write_file(text).c_str(), status, sizeof status);
    EXPECT_STREQ(status, "untouched");
    return result;
  }
  // The whole log of processing `text`.
  std::string process_logged(const std::string& text) {
    const std::string path = write_file(text);
    char status[64] = "";
    {
      // The capture has its own block so that it has ended before the log file is read back.
      LogCapture log(dir_.path());
      EXPECT_EQ(OB_ProcessUserFile(service_, path.c_str(), status, sizeof status), 0);
    }
    return read_text(dir_.file("ob.log"));
  }

  // The stored records, in the order they were stored (the lists are newest first).
  std::vector<Range> ranges() const {
    std::vector<Range> out;
    for (const OB_IPRANGE* r = service_->ranges; r != nullptr; r = r->next) {
      Range range{r->first, r->last, {}};
      for (int i = 0; i < r->group_count; ++i) range.groups.emplace_back(r->groups[i]);
      // Inserting at the front turns the newest-first list round, so the expected records can be
      // written in the order of the file's lines.
      out.insert(out.begin(), range);
    }
    return out;
  }
  std::vector<User> users() const {
    std::vector<User> out;
    for (const OB_USER* u = service_->users; u != nullptr; u = u->next) {
      User user{u->name, {}};
      for (int i = 0; i < u->group_count; ++i) user.groups.emplace_back(u->groups[i]);
      out.insert(out.begin(), user);
    }
    return out;
  }
  std::vector<Group> groups() const {
    std::vector<Group> out;
    for (const OB_GROUP* g = service_->groups; g != nullptr; g = g->next) {
      out.insert(out.begin(), Group{g->name, g->policy});
    }
    return out;
  }

  Lookup user_groups(const char* name) {
    // The lookup is given no buffer size, so the caller must provide the full OB_MAX_GROUPS slots
    // of OB_NAME_SIZE characters, however few groups it expects.
    char slots[OB_MAX_GROUPS][OB_NAME_SIZE];
    // A lookup that finds nothing does not write the count. Starting at -1 keeps the loop below
    // from reading slots that were never filled.
    int32_t count = -1;
    Lookup result{OB_GetUsersGroups(service_, name, slots, &count), {}};
    for (int i = 0; i < count; ++i) result.groups.emplace_back(slots[i]);
    return result;
  }
  Lookup range_groups(const char* address) {
    char slots[OB_MAX_GROUPS][OB_NAME_SIZE];
    int32_t count = -1;
    Lookup result{OB_GetIPRangeGroups(service_, address, slots, &count), {}};
    for (int i = 0; i < count; ++i) result.groups.emplace_back(slots[i]);
    return result;
  }
  // Folds the return code and the name into one string, so one comparison covers both: "office" on
  // success, "rc 1022" when the group does not exist.
  std::string policy_of(const char* group) {
    char policy[OB_NAME_SIZE] = "?";
    const OB_RC rc = OB_GetPolicyname(service_, group, policy);
    return rc == OBERROK ? policy : "rc " + std::to_string(rc);
  }

  // A policy record as the policy block reader makes it.
  static OB_POLICY* new_policy(const char* name, int control = 0) {
    // The record comes from the heap because OB_AddPolicy takes it over and releases it together
    // with its type set. A test must therefore hand it to the store exactly once. Zeroed memory
    // also gives the whole-record memcmp checks defined bytes between the fields.
    auto* policy = static_cast<OB_POLICY*>(std::calloc(1, sizeof(OB_POLICY)));
    // Copies one character less than the field holds; the zeroed last byte remains as the
    // terminator.
    std::strncpy(policy->name, name, OB_NAME_SIZE - 1);
    policy->types = OB_AllocateTypes();
    if (control != 0) (void)OB_SetThisControl(policy->types, control);
    return policy;
  }
};

// ---- The user file, line by line ----

struct FileCase {
  const char* what;
  std::string file;
  // The three record lists are compared in full for every row, so one that is left out asserts
  // that nothing of that kind was stored.
  std::vector<Range> ranges = {};
  std::vector<User> users = {};
  std::vector<Group> groups = {};
  std::vector<std::string> log = {};  // pieces that must appear, in this order
  // Both counts are checked in every row, so leaving them out asserts zero. The row split at its
  // first dash relies on this: its end address is bad text, yet no malformed line is expected,
  // because the range has both sides.
  int malformed = 0;                  // "Malformed ip address: " lines
  int unknown = 0;                    // "Process User File: Unknown parm" lines
};

const std::string k40(40, 'n');  // a name longer than 31 characters
// Equal to the first 31 characters of k40, so a k40 that was cut on the way compares equal to k31,
// and one kept whole does not.
const std::string k31(31, 'n');

TEST_F(PolicyStoreTest, UserFileLinesBecomeRecords) {
  const std::vector<FileCase> cases = {
      {"single address with groups: malformed, up to 255.255.255.255",
       "ipaddr 10.0.0.5 staff,guests\n",
       {{addr(10, 0, 0, 5), kNone, {"staff", "guests"}}},
       {},
       {},
       {"obconfig, Ln# ", "Malformed ip address: 10.0.0.5\n", "ADD IP: First= 167772165\n",
        "ADD IP: Last= 4294967295\n", "Total= 2\n"},
       1},
      {"single address without groups: one group of empty name",
       "ipaddr 10.0.0.5\n",
       {{addr(10, 0, 0, 5), kNone, {""}}},
       {},
       {},
       {"Malformed ip address: 10.0.0.5\n", "Total= 1\n"},
       1},
      {"range beginning with a dash: both ends 255.255.255.255",
       "ipaddr -10.0.0.9\n",
       {{kNone, kNone, {""}}},
       {},
       {},
       {"Malformed ip address: -10.0.0.9\n"},
       1},
      {"range ending with a dash",
       "ipaddr 10.0.0.1- staff\n",
       {{addr(10, 0, 0, 1), kNone, {"staff"}}},
       {},
       {},
       {"Malformed ip address: 10.0.0.1-\n"},
       1},
      {"ipaddr without a range word",
       "ipaddr\n",
       {{kNone, kNone, {""}}},
       {},
       {},
       {"Malformed ip address: \n"},
       1},
      {"whole range without groups: \"default\"",
       "ipaddr 10.0.0.1-10.0.0.254\n",
       {{addr(10, 0, 0, 1), addr(10, 0, 0, 254), {"default"}}},
       {},
       {},
       {"Total= 1\n"}},
      {"split at the first dash: the last part is bad text",
       "ipaddr 10.0.0.1-10.0.0.2-10.0.0.3 g\n",
       {{addr(10, 0, 0, 1), kNone, {"g"}}}},
      {"each side of a range cut to 31 characters",
       // 31 characters of octal 012 (= 10), then a letter that would spoil it.
       "ipaddr 0000000000000000000000000000012Z-1.2.3.4 g\n",
       {{10, addr(1, 2, 3, 4), {"g"}}}},
      {"range groups cut to 31 characters, empty pieces skipped",
       "ipaddr 1.1.1.1-1.1.1.2 ," + k40 + ",,b,\n",
       {{addr(1, 1, 1, 1), addr(1, 1, 1, 2), {k31, "b"}}}},
      {"range whose groups are only commas",
       "ipaddr 1.1.1.1-1.1.1.2 ,,\n",
       {{addr(1, 1, 1, 1), addr(1, 1, 1, 2), {}}},
       {},
       {},
       {"Total= 0\n"}},
      {"a range stored twice",
       "ipaddr 1.1.1.1-1.1.1.2 a\nipaddr 1.1.1.1-1.1.1.2 b\n",
       {{addr(1, 1, 1, 1), addr(1, 1, 1, 2), {"a"}}, {addr(1, 1, 1, 1), addr(1, 1, 1, 2), {"b"}}},
       {},
       {},
       {"ADD IP: First= ", "obfilterurl, Ln# ", "OB_AddIPRange: Range already exists.\n",
        "ADD IP: First= "}},
      {"user without a groups word: \"default\"",
       "user alice\n",
       {},
       {{"alice", {"default"}}},
       {},
       {"Add User: alice\n", "Groups: default\n"}},
      {"user whose groups are two commas: no groups", "user alice ,,\n", {}, {{"alice", {}}}},
      {"user groups: pieces in order, empty ones skipped, kept whole",
       "user alice a,," + k40 + ",b,\n",
       {},
       {{"alice", {"a", k40, "b"}}}},
      {"user group list without a comma", "user bob " + k40 + "\n", {}, {{"bob", {k40}}}},
      {"user name kept whole", "user " + k40 + " g\n", {}, {{k40, {"g"}}}},
      {"group without a policy: \"default\"", "group staff\n", {}, {}, {{"staff", "default"}}},
      {"group and policy names cut to 31 characters",
       "group " + k40 + " " + k40 + "\n",
       {},
       {},
       {{k31, k31}}},
      {"the same group in another case: the first counts",
       "group Staff office\ngroup STAFF guests\n",
       {},
       {},
       {{"Staff", "office"}},
       {"obfilterurl, Ln# ", "OB_CreateGroup returned:Unknown Error\n"}},
      {"keywords in any case",
       "GROUP g p\nUser u g\nIpAddr 1.2.3.4-1.2.3.5 g\n",
       {{addr(1, 2, 3, 4), addr(1, 2, 3, 5), {"g"}}},
       {{"u", {"g"}}},
       {{"g", "p"}}},
      {"words beyond the third are ignored; tabs and CR are blanks",
       "user\tu  a,b   c d\r\n  group g p x\r\n",
       {},
       {{"u", {"a", "b"}}},
       {{"g", "p"}}},
      {"comments", "# user u g\n#user u g\n   #ipaddr 1.1.1.1-1.1.1.1\n", {}, {}, {}},
      {"a blank line and an unknown keyword",
       "\nusers u g\n",
       {},
       {},
       {},
       {"obconfig, Ln# ", "Process User File: Unknown parm\n",
        "Process User File: Unknown parmusers\n"},
       0,
       2},
      {"a line of 1023 characters is one line",
       "user u " + std::string(1016, 'x') + "\nuser v g\n",
       {},
       {{"u", {std::string(1016, 'x')}}, {"v", {"g"}}}},
      {"the rest of a longer line is a line of its own",
       "user u " + std::string(1016, 'x') + "user v g\n",
       {},
       {{"u", {std::string(1016, 'x')}}, {"v", {"g"}}}},
      {"last line without a line end", "user u g", {}, {{"u", {"g"}}}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs an empty store. Freeing the old service also releases the records of the row
    // before, and service_ must point to a live service again before the next call.
    ASSERT_EQ(OB_FreeService(service_), OBERROK);
    service_ = OB_Init();
    ASSERT_NE(service_, nullptr);
    // Removes the previous row's log, so that the counts below cover this row only. The result is
    // ignored because there may be no log yet.
    std::remove(dir_.file("ob.log").c_str());

    const std::string log = process_logged(c.file);
    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_EQ(users(), c.users);
    EXPECT_EQ(groups(), c.groups);
    size_t at = 0;
    for (const std::string& piece : c.log) {
      const size_t found = log.find(piece, at);
      EXPECT_NE(found, std::string::npos) << "missing, in order: " << piece << "\nin:\n" << log;
      // The next search begins after the piece just found, which is what enforces the order. A
      // missing piece leaves the position where it was, so the later ones are still looked for and
      // reported on their own.
      if (found != std::string::npos) at = found + piece.size();
    }
    EXPECT_EQ(count_of(log, "Malformed ip address: "), c.malformed) << log;
    EXPECT_EQ(count_of(log, "Process User File: Unknown parm"), c.unknown) << log;
  }
}

// A range is stored again whenever it repeats, and warned of once for
// every earlier range of the same two addresses (one with another end is
// none).
TEST_F(PolicyStoreTest, EachRepeatOfARangeWarnsOncePerEarlierOne) {
  const std::string log = process_logged(
      "ipaddr 1.1.1.1-1.1.1.2 a\nipaddr 1.1.1.1-1.1.1.3 b\nipaddr 1.1.1.1-1.1.1.2 c\n"
      "ipaddr 1.1.1.1-1.1.1.2 d\n");
  // The second line has another end and warns of nothing. The third repeats the first line, giving
  // one warning; the fourth repeats the first and the third, giving two.
  EXPECT_EQ(count_of(log, "Range already exists."), 1 + 2) << log;
  EXPECT_EQ(ranges().size(), 4u);
}

TEST_F(PolicyStoreTest, BlankLineLogsOneLineAndNothingElse) {
  const std::string log = process_logged("\n");
  // The unknown keyword is appended directly to "parm", so for a blank line the message ends
  // there. Comparing the complete list of lines also shows that no other message was logged.
  EXPECT_EQ(log_lines(log), std::vector<std::string>{"[obconfig] Process User File: Unknown parm"})
      << log;
  EXPECT_TRUE(ranges().empty() && users().empty() && groups().empty());
}

TEST_F(PolicyStoreTest, CommentAndCompleteLinesLogNoUnknownParm) {
  const std::string log =
      process_logged("# a comment\ngroup g p\n" + std::string(1023, 'y') + "\n");
  // The 1023-character line is one unknown keyword; its line end is no blank line.
  EXPECT_EQ(count_of(log, "Process User File: Unknown parm"), 1) << log;
  EXPECT_EQ(groups(), (std::vector<Group>{{"g", "p"}}));
}

TEST_F(PolicyStoreTest, UnreadableFileGivesStatusText) {
  // Begins with text already in the buffer to show that the message replaces it and is not
  // appended.
  char status[64] = "Obrix init: ";
  const std::string missing = dir_.file("missing.txt");
  EXPECT_EQ(OB_ProcessUserFile(service_, missing.c_str(), status, sizeof status), -1);
  EXPECT_STREQ(status, "Obrix - Unable to open User File");

  // Ten bytes hold nine characters of the message and the terminator. The fill leaves no zero byte
  // behind, so the terminator that ends the comparison has to come from the call.
  char small[10];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(OB_ProcessUserFile(service_, missing.c_str(), small, sizeof small), -1);
  EXPECT_STREQ(small, "Obrix - U");  // bounded by the buffer's size

  char untouched[4] = "abc";
  // With a size of 0 not even a terminator may be written; a null buffer is accepted on the same
  // terms.
  EXPECT_EQ(OB_ProcessUserFile(service_, missing.c_str(), untouched, 0), -1);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(OB_ProcessUserFile(service_, missing.c_str(), nullptr, 0), -1);
  EXPECT_EQ(OB_ProcessUserFile(service_, nullptr, status, sizeof status), -1);
  EXPECT_TRUE(ranges().empty() && users().empty() && groups().empty());
}

TEST_F(PolicyStoreTest, UserFileWithoutServiceReadsAndStoresNothing) {
  const std::string path = write_file("group g p\nuser u g\nipaddr 1.1.1.1-1.1.1.2 g\n");
  char status[64] = "";
  // The result tells whether the file could be read, not whether its lines were stored. Each add
  // refuses the null handle, and the run still ends with 0.
  EXPECT_EQ(OB_ProcessUserFile(nullptr, path.c_str(), status, sizeof status), 0);
  EXPECT_STREQ(status, "");
}

// ---- Lookups ----

TEST_F(PolicyStoreTest, TwoLinesForOneUserGiveTheFirst) {
  ASSERT_EQ(process("user alice staff,guests\nuser ALICE other\n"), 0);
  const Lookup found = user_groups("Alice");
  EXPECT_EQ(found.rc, OBERROK);
  EXPECT_EQ(found.groups, (Names{"staff", "guests"}));
  int32_t count = -1;
  EXPECT_EQ(OB_NbrofUserGroups(service_, "alice", &count), OBERROK);
  EXPECT_EQ(count, 2) << "the number of user records of that name";
}

TEST_F(PolicyStoreTest, UnknownUserOrAddress) {
  ASSERT_EQ(process("user alice g\nipaddr 10.0.0.1-10.0.0.9 g\n"), 0);
  char slots[OB_MAX_GROUPS][OB_NAME_SIZE];
  // An arbitrary start value that shows which calls write the count. The two group lookups leave
  // it alone when nothing matches, whereas OB_NbrofUserGroups sets it to 0.
  int32_t count = 77;
  EXPECT_EQ(OB_GetUsersGroups(service_, "bob", slots, &count), OBNOTFOUND);
  EXPECT_EQ(count, 77);
  EXPECT_EQ(OB_GetIPRangeGroups(service_, "10.0.0.10", slots, &count), OBNOTFOUND);
  EXPECT_EQ(OB_GetIPRangeGroups(service_, "not an address", slots, &count), OBNOTFOUND);
  EXPECT_EQ(count, 77);
  EXPECT_EQ(OB_NbrofUserGroups(service_, "bob", &count), OBNOTFOUND);
  EXPECT_EQ(count, 0);
}

TEST_F(PolicyStoreTest, UserWithoutGroupsIsFoundWithNone) {
  ASSERT_EQ(process("user alice ,,\n"), 0);
  const Lookup found = user_groups("alice");
  // The return code is what counts here: the helper also gives an empty list for a user who was
  // not found.
  EXPECT_EQ(found.rc, OBERROK);
  EXPECT_TRUE(found.groups.empty());
}

TEST_F(PolicyStoreTest, UserNamesMatchOnTheirFirst31Characters) {
  // The stored user name has 36 characters and the second group 40. The record keeps both whole;
  // the limit of 31 applies when names are compared and when a group is copied into a slot.
  ASSERT_EQ(process("user " + k31 + "first g1," + k40 + "\n"), 0);
  const std::string other = k31 + "SECOND";
  const Lookup found = user_groups(other.c_str());
  EXPECT_EQ(found.rc, OBERROK);
  EXPECT_EQ(found.groups, (Names{"g1", k31})) << "slots hold 31 characters";
  EXPECT_EQ(user_groups(k31.c_str()).rc, OBERROK);
  // Thirty characters are not enough: the significant parts must be of equal length, so a shorter
  // name does not match as a prefix.
  EXPECT_EQ(user_groups(std::string(30, 'n').c_str()).rc, OBNOTFOUND);
}

TEST_F(PolicyStoreTest, OverlappingRangesGiveTheFirstStored) {
  ASSERT_EQ(process("ipaddr 10.0.0.0-10.0.0.255 wide\n"
                    "ipaddr 10.0.0.5-10.0.0.9 narrow\n"
                    "ipaddr 10.0.1.0-10.0.1.255 next\n"),
            0);
  // The address lies in both the first and the second range. The list is newest first, so the
  // lookup must not stop at its first hit, which would be "narrow".
  EXPECT_EQ(range_groups("10.0.0.7").groups, Names{"wide"});
  EXPECT_EQ(range_groups("10.0.0.0").groups, Names{"wide"});
  EXPECT_EQ(range_groups("10.0.0.255").groups, Names{"wide"});
  EXPECT_EQ(range_groups("10.0.1.1").groups, Names{"next"});
}

TEST_F(PolicyStoreTest, AddressesCompareAsUnsignedNumbers) {
  ASSERT_EQ(process("ipaddr 10.0.0.0-255.255.255.255 all\nipaddr 0.0.0.0-9.255.255.255 low\n"), 0);
  EXPECT_EQ(range_groups("200.1.1.1").groups, Names{"all"});
  EXPECT_EQ(range_groups("128.0.0.0").groups, Names{"all"});
  EXPECT_EQ(range_groups("9.1.1.1").groups, Names{"low"});
  // Text that is not an address is 255.255.255.255, inside the first range.
  EXPECT_EQ(range_groups("no.such.address").groups, Names{"all"});
}

TEST_F(PolicyStoreTest, MoreThan200GroupsKeepTheFirst200) {
  std::string list;
  Names expected;
  // The 250 names and their commas take 1139 characters, so the reader splits both lines after
  // 1023. The first 200 names take 889, which fits the first piece even behind the 23 characters
  // that start the ipaddr line, and more than 200 names arrive there. The remainder is read as an
  // unknown keyword and stores nothing.
  for (int i = 0; i < 250; ++i) {
    const std::string name = "g" + std::to_string(i);
    list += (i == 0 ? "" : ",") + name;
    if (i < OB_MAX_GROUPS) expected.push_back(name);
  }
  ASSERT_EQ(process("user alice " + list + "\nipaddr 1.1.1.1-1.1.1.9 " + list + "\n"), 0);
  const Lookup user = user_groups("alice");
  EXPECT_EQ(user.rc, OBERROK);
  EXPECT_EQ(user.groups, expected);
  const Lookup range = range_groups("1.1.1.5");
  EXPECT_EQ(range.rc, OBERROK);
  EXPECT_EQ(range.groups, expected);
}

TEST_F(PolicyStoreTest, AddLogsItsDetails) {
  std::string log;
  {
    LogCapture capture(dir_.path());
    EXPECT_EQ(OB_AddIP_Range(service_, "10.0.0.1", "10.0.0.2", "a,b,,c"), OBERROK);
    // The same range again, now with a null group list: the warning comes before the details of
    // the second add, and no total follows them. "Total= 3" of the first add shows that the empty
    // piece in "a,b,,c" is not counted.
    EXPECT_EQ(OB_AddIP_Range(service_, "10.0.0.1", "10.0.0.2", nullptr), OBERROK);
    EXPECT_EQ(OB_AddUser(service_, "alice", "x,y"), OBERROK);
    log = capture.text();
  }
  // No group list, no total; success logs no result line.
  EXPECT_EQ(log_lines(log), (std::vector<std::string>{
                                "ADD IP: First= 167772161",
                                "ADD IP: Last= 167772162",
                                "Total= 3",
                                "[obfilterurl] OB_AddIPRange: Range already exists.",
                                "ADD IP: First= 167772161",
                                "ADD IP: Last= 167772162",
                                "Add User: alice",
                                "Groups: x,y",
                            }));
  // An ASSERT, because the next line indexes the second record.
  ASSERT_EQ(ranges().size(), 2u);
  EXPECT_EQ(ranges()[1].groups, Names{});
}

// ---- Groups and policies ----

TEST_F(PolicyStoreTest, CreateGroupRefusesAnExistingName) {
  EXPECT_EQ(OB_CreateGroup(service_, "Staff", "office"), OBERROK);
  EXPECT_EQ(OB_CreateGroup(service_, "sTAFF", "other"), kGroupExists);
  EXPECT_EQ(kGroupExists, 1021u);
  EXPECT_EQ(OB_CreateGroup(service_, (k31 + "a").c_str(), "p1"), OBERROK);
  // Both names share their first 31 characters and differ only in the 32nd, so to the store they
  // are one group.
  EXPECT_EQ(OB_CreateGroup(service_, (k31 + "b").c_str(), "p2"), kGroupExists)
      << "names compare over 31 characters";
  EXPECT_EQ(groups(), (std::vector<Group>{{"Staff", "office"}, {k31, "p1"}}));
  EXPECT_EQ(policy_of("staff"), "office");
  EXPECT_EQ(policy_of(k40.c_str()), "p1");
  EXPECT_EQ(policy_of("nobody"), "rc 1022");
}

TEST_F(PolicyStoreTest, DeleteGroupAndGroupList) {
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(OB_CreateGroup(service_, name, "p"), OBERROK);
  // The list reads c, b, a, so this removes a record from the middle. The deletions below then
  // take the head and finally the only record left, which covers each way of unlinking.
  EXPECT_EQ(OB_DeleteGroup(service_, "B"), OBERROK);
  EXPECT_EQ(groups(), (std::vector<Group>{{"a", "p"}, {"c", "p"}}));
  EXPECT_EQ(OB_DeleteGroup(service_, "b"), OBNOTFOUND);
  EXPECT_EQ(OB_DeleteGroup(service_, "c"), OBERROK);  // the head
  EXPECT_EQ(OB_DeleteGroup(service_, "a"), OBERROK);  // the last
  EXPECT_TRUE(groups().empty());
  EXPECT_EQ(OB_DeleteGroup(service_, "a"), OBNOTFOUND);

  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(OB_CreateGroup(service_, name, "p"), OBERROK);
  EXPECT_EQ(OB_DeleteGroupList(service_), OBERROK);
  EXPECT_EQ(service_->groups, nullptr);
  EXPECT_EQ(OB_DeleteGroupList(service_), OBERROK);
  EXPECT_EQ(OB_CreateGroup(service_, "a", "q"), OBERROK) << "the name is free again";
  EXPECT_EQ(policy_of("a"), "q");
}

TEST_F(PolicyStoreTest, RetrievePolicyTakesTheNewestOfTwo) {
  OB_POLICY* first = new_policy("Office");
  first->file_ext_count = 1;
  OB_POLICY* second = new_policy("OFFICE", OB_CONTROL_DENYALL);
  second->file_ext_count = 2;
  std::strcpy(second->file_ext[0], "exe");
  // Values are set at scattered places in the record so that a copy that missed one of its parts
  // would differ from the original.
  second->schedule[6].hours.action[30] = OB_ACTION_DENY;
  second->schedule[6].delay = 60;
  second->file_hours.action[5] = OB_ACTION_COACH;
  EXPECT_EQ(OB_AddPolicy(service_, first), OBERROK);
  EXPECT_EQ(OB_AddPolicy(service_, second), OBERROK);
  EXPECT_EQ(service_->policies, second);

  OB_POLICY scratch{};
  EXPECT_EQ(OB_RetrievePolicy(service_, "office", &scratch), OBERROK);
  EXPECT_EQ(std::memcmp(&scratch, second, sizeof scratch), 0) << "copied field for field";
  // The copy holds the same pointer, so the set must not be freed through scratch, and
  // scratch.types is usable only while the service still holds the policy.
  EXPECT_EQ(scratch.types, second->types) << "the copy shares the set; it does not own it";
  EXPECT_EQ(OB_TestThisControl(scratch.types, OB_CONTROL_DENYALL), OBISSET);
  EXPECT_STREQ(scratch.file_ext[0], "exe");

  OB_POLICY untouched{};
  untouched.file_ext_count = 9;
  EXPECT_EQ(OB_RetrievePolicy(service_, "home", &untouched), OBNOTFOUND);
  EXPECT_EQ(untouched.file_ext_count, 9);
  // Both policies are the service's: OB_FreeService releases them and their sets.
}

TEST_F(PolicyStoreTest, PolicyNamesMatchOnTheir31Characters) {
  OB_POLICY* policy = new_policy("");
  // The name fills all its bytes and has no terminator. The comparison has to stop at the field's
  // limit, because a plain string compare would run on into the next field.
  std::memset(policy->name, 'p', sizeof policy->name);  // filled to the last byte
  ASSERT_EQ(OB_AddPolicy(service_, policy), OBERROK);
  OB_POLICY scratch{};
  EXPECT_EQ(OB_RetrievePolicy(service_, (std::string(31, 'P') + "x").c_str(), &scratch), OBERROK);
  EXPECT_EQ(OB_RetrievePolicy(service_, std::string(30, 'p').c_str(), &scratch), OBNOTFOUND);
}

TEST_F(PolicyStoreTest, CopyPolicy) {
  OB_POLICY* source = new_policy("src", OB_CONTROL_EXEMPT);
  source->personal_hours.action[167] = OB_ACTION_DELAY;
  OB_POLICY copy;
  // Fills the target with a nonzero pattern, so that a byte the copy left out would show in the
  // memcmp, even where the source is zero.
  std::memset(&copy, 0x5A, sizeof copy);
  EXPECT_EQ(OB_CopyPolicy(&copy, source), OBERROK);
  EXPECT_EQ(std::memcmp(&copy, source, sizeof copy), 0);
  EXPECT_EQ(OB_CopyPolicy(&copy, &copy), OBERROK);
  EXPECT_EQ(OB_CopyPolicy(nullptr, source), OBERRINVALID);
  EXPECT_EQ(OB_CopyPolicy(&copy, nullptr), OBERRINVALID);
  // Passing the source on releases the record and its type set with the service. The copy shares
  // that set and must not release it as well.
  ASSERT_EQ(OB_AddPolicy(service_, source), OBERROK);  // the service releases it
}

TEST_F(PolicyStoreTest, AddPolicyWithAnInvalidHandleStoresNothingAndReleasesTheRecord) {
  // The records are released by the store (LeakSanitizer would see them otherwise).
  EXPECT_EQ(OB_AddPolicy(nullptr, new_policy("a")), OBERROK);
  char wrong[sizeof(OB_POLICY)] = "OBTP";
  EXPECT_EQ(OB_AddPolicy(reinterpret_cast<OB_SERVICE*>(wrong), new_policy("b")), OBERROK);
  EXPECT_STREQ(wrong, "OBTP");
  OB_POLICY* without_set = new_policy("c");
  (void)OB_FreeTypes(without_set->types);
  // The store releases a record's set together with the record. The set is already freed here, so
  // the pointer is cleared to keep it from being freed twice.
  without_set->types = nullptr;
  EXPECT_EQ(OB_AddPolicy(nullptr, without_set), OBERROK);
  EXPECT_EQ(OB_AddPolicy(service_, nullptr), OBERROK);
  EXPECT_EQ(service_->policies, nullptr);
}

// ---- Handle checks ----

TEST_F(PolicyStoreTest, EveryEntryPointChecksItsHandle) {
  // Only the tag is meaningful in this buffer, the rest is zero. An entry point must therefore
  // check the tag before it uses any other field of the handle.
  char wrong_tag[64] = "OBTP";
  OB_SERVICE* const wrong = reinterpret_cast<OB_SERVICE*>(wrong_tag);
  for (OB_SERVICE* handle : {static_cast<OB_SERVICE*>(nullptr), wrong}) {
    // A null handle and a handle with the wrong tag have different codes. OB_AddPolicy is not in
    // the list below because it answers OBERROK for both, as its own test shows.
    const OB_RC want = handle == nullptr ? OBERRNULL : OBERRINVHANDLE;
    char slots[OB_MAX_GROUPS][OB_NAME_SIZE];
    // This and the following start values must survive each call: a refused handle leaves the
    // caller's output untouched.
    slots[0][0] = 'x';
    int32_t count = 77;
    char policy_name[OB_NAME_SIZE] = "x";
    OB_POLICY out{};
    out.file_ext_count = 5;
    EXPECT_EQ(OB_AddIP_Range(handle, "1.1.1.1", "1.1.1.2", "g"), want);
    EXPECT_EQ(OB_AddUser(handle, "u", "g"), want);
    EXPECT_EQ(OB_CreateGroup(handle, "g", "p"), want);
    EXPECT_EQ(OB_DeleteGroup(handle, "g"), want);
    EXPECT_EQ(OB_DeleteGroupList(handle), want);
    EXPECT_EQ(OB_GetUsersGroups(handle, "u", slots, &count), want);
    EXPECT_EQ(OB_GetIPRangeGroups(handle, "1.1.1.1", slots, &count), want);
    EXPECT_EQ(OB_NbrofUserGroups(handle, "u", &count), want);
    EXPECT_EQ(OB_GetPolicyname(handle, "g", policy_name), want);
    EXPECT_EQ(OB_RetrievePolicy(handle, "p", &out), want);
    EXPECT_EQ(count, 77);
    EXPECT_EQ(slots[0][0], 'x');
    EXPECT_STREQ(policy_name, "x");
    EXPECT_EQ(out.file_ext_count, 5);
  }
  EXPECT_STREQ(wrong_tag, "OBTP");
  EXPECT_EQ(wrong_tag[5], '\0');
}

TEST_F(PolicyStoreTest, MissingArgumentsAreInvalid) {
  char slots[OB_MAX_GROUPS][OB_NAME_SIZE];
  int32_t count = 0;
  OB_POLICY out{};
  EXPECT_EQ(OB_AddUser(service_, nullptr, "g"), OBERRINVALID);
  EXPECT_EQ(OB_CreateGroup(service_, nullptr, "p"), OBERRINVALID);
  // A null policy name is refused here, although a group line without a policy is accepted: for
  // that line the stored name is "default".
  EXPECT_EQ(OB_CreateGroup(service_, "g", nullptr), OBERRINVALID);
  EXPECT_EQ(OB_DeleteGroup(service_, nullptr), OBERRINVALID);
  EXPECT_EQ(OB_GetUsersGroups(service_, nullptr, slots, &count), OBERRINVALID);
  EXPECT_EQ(OB_GetUsersGroups(service_, "u", nullptr, &count), OBERRINVALID);
  EXPECT_EQ(OB_GetIPRangeGroups(service_, "1.1.1.1", slots, nullptr), OBERRINVALID);
  EXPECT_EQ(OB_NbrofUserGroups(service_, "u", nullptr), OBERRINVALID);
  EXPECT_EQ(OB_GetPolicyname(service_, "g", nullptr), OBERRINVALID);
  EXPECT_EQ(OB_RetrievePolicy(service_, nullptr, &out), OBERRINVALID);
  EXPECT_EQ(OB_RetrievePolicy(service_, "p", nullptr), OBERRINVALID);
  // A user with no group list, and a range with none, are stored without groups.
  EXPECT_EQ(OB_AddUser(service_, "u", nullptr), OBERROK);
  EXPECT_EQ(OB_AddIP_Range(service_, nullptr, nullptr, nullptr), OBERROK);
  EXPECT_EQ(users(), (std::vector<User>{{"u", {}}}));
  EXPECT_EQ(ranges(), (std::vector<Range>{{kNone, kNone, {}}}));
}

// ---- Out of memory ----

TEST_F(PolicyStoreTest, OutOfMemoryLeavesTheListsAsTheyWere) {
  ASSERT_EQ(process("group g p\nuser alice g\nipaddr 1.1.1.1-1.1.1.2 g\n"), 0);
  const auto before_users = users();
  const auto before_ranges = ranges();
  const auto before_groups = groups();
  std::string log;
  {
    LogCapture capture(dir_.path());
    // The user record, its name, then each of its three groups.
    for (int n = 1; n <= 5; ++n) {
      SCOPED_TRACE(n);
      // Makes the nth allocation from here on fail. It is armed anew on each pass, because a
      // failure uses it up. Together the passes stop OB_AddUser at each of its 1 + 1 + 3
      // allocations, and a partly built record must never appear in the list.
      ob_fail_allocation(n);
      EXPECT_EQ(OB_AddUser(service_, "bob", "a,b,c"), OBERRNOSTORE);
      EXPECT_EQ(users(), before_users);
    }
    ob_fail_allocation(1);
    EXPECT_EQ(OB_AddIP_Range(service_, "2.2.2.2", "2.2.2.3", "g"), OBERRNOSTORE);
    ob_fail_allocation(1);
    EXPECT_EQ(OB_CreateGroup(service_, "h", "p"), OBERRNOSTORE);
    log = capture.text();
  }
  EXPECT_EQ(users(), before_users);
  EXPECT_EQ(ranges(), before_ranges);
  EXPECT_EQ(groups(), before_groups);
  // Five failed users, one range and one group make seven lines, so each failure is logged exactly
  // once.
  EXPECT_EQ(count_of(log, "obfilterurl, Ln# "), 7) << log;
  EXPECT_EQ(count_of(log, "OB_AddUser returned:OBERRNOSTORE\n"), 5) << log;
  EXPECT_EQ(count_of(log, "OB_AddIP_Range returned:OBERRNOSTORE\n"), 1) << log;
  EXPECT_EQ(count_of(log, "OB_CreateGroup returned:OBERRNOSTORE\n"), 1) << log;
  EXPECT_EQ(count_of(log, "ADD IP: "), 0) << "nothing is logged as added";

  // Each failure used the seam up: the same call succeeds now.
  EXPECT_EQ(OB_AddUser(service_, "bob", "a,b,c"), OBERROK);
  EXPECT_EQ(user_groups("bob").groups, (Names{"a", "b", "c"}));
}

TEST_F(PolicyStoreTest, UserFileGoesOnAfterAFailedAdd) {
  // The count starts before the file is read, so this depends on the user record being the first
  // allocation the seam sees. If the reader came to allocate through the seam earlier, the number
  // would have to change.
  ob_fail_allocation(1);  // the first line's user record
  ASSERT_EQ(process("user alice g\nuser bob h\n"), 0);
  EXPECT_EQ(users(), (std::vector<User>{{"bob", {"h"}}}));
}

// ---- Address conversions ----

TEST(AddressConversion, Zswap) {
  EXPECT_EQ(byte_swap32(0x0A010203u), 0x0302010Au);
  EXPECT_EQ(byte_swap32(0u), 0u);
  EXPECT_EQ(byte_swap32(0xFF000000u), 0x000000FFu);
  // The two halves change places and each half is reversed as well. Doing only one of these would
  // leave 0x0506070801020304 or 0x0403020108070605.
  EXPECT_EQ(byte_swap64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(byte_swap64(0xFFull), 0xFF00000000000000ull);
}

TEST(AddressConversion, AddressValue) {
  struct Row {
    const char* text;
    uint32_t value;
  };
  const Row rows[] = {
      {"10.1.2.3", addr(10, 1, 2, 3)},
      {"200.1.1.1", addr(200, 1, 1, 1)},
      {"0.0.0.0", 0},
      {"255.255.255.255", kNone},
      {"", kNone},
      {nullptr, kNone},
      {"10.0.0.256", kNone},
      {"host.example", kNone},
      {"10.0.0.5x", kNone},
      {"10", 10},  // inet_addr's own short forms
      {"10.1", addr(10, 0, 0, 1)},
  };
  for (const Row& row : rows) {
    // Null is replaced by a word for the message, because a null char pointer must not be written
    // to a stream.
    EXPECT_EQ(ob_address_value(row.text), row.value) << (row.text ? row.text : "(null)");
  }
}

TEST(AddressConversion, IpToInt) {
  struct Row {
    const char* text;
    uint32_t value;
  };
  // The order is the reverse of ob_address_value: the first number is in the lowest byte. In
  // "1.2x.3.4" the 2 still counts, but the missing dot ends the reading there, giving 0x0201. The
  // row of nines does not fit in 64 bits, yet unsigned wrap-around leaves the remainder modulo 256
  // intact.
  const Row rows[] = {
      {"10.1.2.3", 0x0302010Au},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"256.257.258.259", 0x03020100u},  // each number modulo 256
      {"1.2.3", 0x00030201u},            // numbers not read count 0
      {"1.2x.3.4", 0x00000201u},
      {"", 0},
      {nullptr, 0},
      {"99999999999999999999.1.1.1", 0x010101FFu},  // 10^20 - 1 is 255 modulo 256
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ip_to_int(row.text), row.value) << (row.text ? row.text : "(null)");
  }
}

}  // namespace

}  // namespace obrix
