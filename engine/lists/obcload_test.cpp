// The control list on disk: CRC-32 and key functions, the list writer, and
// loading into memory (checks, filter, failures, memory routines, log lines).
#include "obcload.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "keyindex.h"
#include "list_fixture.h"

namespace obrix {

namespace listtest {
namespace {

// ---- CRC-32 ----------------------------------------------------------------

struct CrcCase {
  const char* text;
  // The finished value, after crc32_term, not the running value that crc32_init and crc32_add pass
  // along.
  uint32_t crc;
};
// The empty text pins the start and finish steps alone: 0xFFFFFFFF with its bits inverted is 0.
constexpr CrcCase kCrcCases[] = {
    {"", 0x00000000u},
    {"a", 0xE8B7BE43u},
    {"123456789", 0xCBF43926u},
    {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
};

// The one-shot, piecewise and byte-by-byte forms have to agree, because the same check value may
// be written through one form and verified through another.
TEST(Crc32, KnownValuesAgreeInEveryForm) {
  for (const CrcCase& c : kCrcCases) {
    SCOPED_TRACE(c.text);
    const size_t n = std::strlen(c.text);
    EXPECT_EQ(crc32_of(c.text, n), c.crc);
    // Fed in two pieces at every split point, as the loader feeds count and entries.
    for (size_t split = 0; split <= n; ++split) {
      // Splits at 0 and at n feed an empty piece, which must leave the running value as it was.
      // The value goes back in unfinished; calling crc32_term between the pieces would break the
      // chain.
      uint32_t r = crc32_add(c.text, split, crc32_init());
      r = crc32_add(c.text + split, n - split, r);
      EXPECT_EQ(crc32_term(r), c.crc) << "split at " << split;
    }
    uint32_t r = crc32_init();
    // Where char is signed, the cast keeps a byte of 0x80 or above from converting as a negative
    // number.
    for (size_t i = 0; i < n; ++i) r = crc32_add_byte(static_cast<unsigned char>(c.text[i]), r);
    EXPECT_EQ(crc32_term(r), c.crc) << "byte by byte";
  }
}

TEST(Crc32, StartAndFinishAreComplements) {
  EXPECT_EQ(crc32_init(), 0xFFFFFFFFu);
  // Finishing inverts each bit, so every hex digit and its result add up to F: 1 gives E, 8 gives
  // 7.
  EXPECT_EQ(crc32_term(0x12345678u), 0xEDCBA987u);
}

TEST(Crc32, WholeFile) {
  TempDir dir;
  std::string path = dir.file("f");
  // The same nine digits as in kCrcCases, with no newline or terminator, so the file must give the
  // value already known for the text.
  write_bytes(path, std::vector<char>{'1', '2', '3', '4', '5', '6', '7', '8', '9'});
  uint32_t crc = 0;
  long length = 0;
  ASSERT_TRUE(crc32_of_file(path.c_str(), &crc, &length));
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(length, 9);
}

TEST(Crc32, WholeFileThatCannotBeOpenedNamesIt) {
  TempDir dir;
  std::string path = dir.file("missing");
  uint32_t crc = 0;
  long length = 0;
  // The reason for the failure goes to stderr, not to the caller, so the capture has to start
  // before the call.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(crc32_of_file(path.c_str(), &crc, &length));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(path), std::string::npos);
}

TEST(Crc32, WholeFileReadErrorGivesLengthMinusOne) {
  // A regular file whose first read fails: this process's memory, read at
  // address 0.
  uint32_t crc = 0;
  long length = 0;
  testing::internal::CaptureStderr();
  // The result is still true here: false is the answer for a file that can't be opened, while a
  // failed read shows only as a length of -1. A caller has to test both before using the CRC.
  EXPECT_TRUE(crc32_of_file("/proc/self/mem", &crc, &length));
  // Ends the capture and drops its text; only the result and the length are tested.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(length, -1);
}

// ---- Keys --------------------------------------------------------------------

std::string hex(const uint8_t* bytes, size_t n) {
  std::string out;
  // Room for two digits and the terminator snprintf adds. The "%02x" keeps a leading zero, so each
  // byte takes exactly two characters and digests can be compared by position.
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// A list key is the front of an MD4 digest: 12 of its 16 bytes, with the last 4 dropped.
TEST(ListKey, FirstTwelveBytesOfMd4) {
  struct Case {
    const char* text;
    const char* md4;
  };
  const Case cases[] = {
      // RFC 1320's test suite.
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
  };
  for (const Case& c : cases) {
    uint8_t key[12];
    // A byte that ob_key failed to write would show up as "ee" in the comparison instead of as
    // whatever the stack held.
    std::memset(key, 0xEE, sizeof key);
    ob_key(c.text, key);
    // 24 hex digits are the 12 bytes kept out of the 32 digits listed.
    EXPECT_EQ(hex(key, 12), std::string(c.md4, 24)) << c.text;
  }
}

// Keying neither folds case nor stops at a zero byte. Texts that are meant to match must be
// brought to the same form before they are keyed.
TEST(ListKey, DigestsTheTextExactlyAsGiven) {
  uint8_t a[12], b[12], c[12];
  ob_key("WWW.EXAMPLE.COM", a);
  ob_key("www.example.com", b);
  // 15 characters, a zero byte and an x make 17. "\0" is an octal escape that ends before the x,
  // so the x is a character of its own.
  ob_key(std::string_view("WWW.EXAMPLE.COM\0x", 17), c);  // the length, not a terminator, ends it
  EXPECT_NE(hex(a, 12), hex(b, 12));
  EXPECT_NE(hex(a, 12), hex(c, 12));
}

// ---- Writing lists -------------------------------------------------------------

TEST(ListWriter, EncodesCountIdLineAndEntries) {
  std::vector<OB_LISTENTRY> entries = {make_entry({"A", kSex}), make_entry({"B", kDrugs, 0x1, 2})};
  // Sorting first also puts `entries` in the order of the encoded list, which the entry-by-entry
  // comparisons below rely on.
  sort_and_merge_entries(&entries);
  ListBytes list{encode_control_list(42, entries)};
  // 4 count bytes, then 24 each for the ID line and the two entries: 76 bytes. The stored count is
  // 3 because it includes the ID line.
  ASSERT_EQ(list.bytes.size(), 4u + 24u * 3u);
  EXPECT_EQ(list.count(), 3u);
  EXPECT_EQ(list.serial(), 42u);
  // An all-zero key is the lowest there can be under memcmp, so the ID line comes first without
  // breaking the ascending order.
  const uint8_t zero_key[12] = {};
  EXPECT_EQ(std::memcmp(list.entry(0).key, zero_key, 12), 0);
  EXPECT_EQ(list.entry(0).flags, 0);
  EXPECT_TRUE(same_entry(list.entry(1), entries[0]));
  EXPECT_TRUE(same_entry(list.entry(2), entries[1]));
  // The check value: count bytes, then entries 1..N-1, ID line skipped.
  std::vector<char> covered(list.bytes.begin(), list.bytes.begin() + 4);
  // Entry 1 starts at 28: 4 count bytes plus the 24 of the ID line. The ID line has to be left out
  // because it carries the check value itself.
  covered.insert(covered.end(), list.bytes.begin() + 28, list.bytes.end());
  EXPECT_EQ(list.check_value(), crc32_of(covered.data(), covered.size()));
}

TEST(ListWriter, EmptyListIsTheIdLineAlone) {
  ListBytes list{encode_control_list(3, {})};
  ASSERT_EQ(list.bytes.size(), 28u);
  EXPECT_EQ(list.count(), 1u);
  // With no entries after the ID line, the check value covers just the 4 count bytes.
  EXPECT_EQ(list.check_value(), crc32_of(list.bytes.data(), 4));
}

TEST(ListWriter, SortAndMergeOrsCategoriesAndFlagsKeepsFirstKind) {
  std::vector<OB_LISTENTRY> entries = {
      make_entry({"b", kSex, 0x0, 1}), make_entry({"a", kDrugs}), make_entry({"b", kUser0, 0x2, 3}),
      make_entry({"c", kGambling}), make_entry({"b", kDrugs, 0x1, 2})};
  // The result is the number of entries merged away, not the number left: five entries with three
  // different keys give 2.
  EXPECT_EQ(sort_and_merge_entries(&entries), 2u);
  ASSERT_EQ(entries.size(), 3u);
  // Strictly less, so this proves both the order and that no key is left twice.
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_LT(std::memcmp(entries[i - 1].key, entries[i].key, 12), 0) << "entry " << i;
  }
  // Built only for its key. The list is ordered by digest, not by text, so the position of "b"
  // can't be assumed.
  OB_LISTENTRY b = make_entry({"b", 0});
  for (const OB_LISTENTRY& e : entries) {
    if (std::memcmp(e.key, b.key, 12) != 0) continue;
    // The three "b" entries join kSex, kUser0 and kDrugs, spread over the two category words.
    // Their flags 0x0, 0x2 and 0x1 join to 0x3, and the kind stays 1, from the entry read first.
    EXPECT_EQ(e.cat_lo, lo(kSex | kDrugs));
    EXPECT_EQ(e.cat_hi, hi(kUser0));
    EXPECT_EQ(e.flags, 0x3);
    EXPECT_EQ(e.kind, 1);
  }
}

// A builder merges what it has read so far as it goes, then everything once
// more: the list must be the one a single merge of every entry gives, the
// first entry's kind kept, and a merge from an index leaves the entries
// before it as they were.
TEST(ListWriter, MergingInStepsGivesWhatOneMergeGives) {
  const std::vector<OB_LISTENTRY> read = {
      make_entry({"b", kSex, 0x0, 1}),   make_entry({"a", kDrugs}),
      make_entry({"b", kUser0, 0x2, 3}), make_entry({"c", kGambling}),
      make_entry({"a", kSex, 0x0, 2}),   make_entry({"b", kDrugs, 0x1, 2})};
  std::vector<OB_LISTENTRY> once = read;
  // Six entries with three different keys, so 3 are merged away; the two stepwise ways below must
  // add up to the same 3.
  const size_t merged_once = sort_and_merge_entries(&once);

  std::vector<OB_LISTENTRY> steps(read.begin(), read.begin() + 4);
  // The first four hold "b" twice, so 1 is merged away and 3 remain.
  size_t merged = sort_and_merge_entries(&steps);
  steps.insert(steps.end(), read.begin() + 4, read.end());
  const std::vector<OB_LISTENTRY> head(steps.begin(), steps.begin() + 3);
  // Works only on index 3 and beyond, where the new "a" and "b" differ, so nothing is merged yet
  // even though both keys also occur in the head.
  merged += sort_and_merge_entries(&steps, 3);
  for (size_t i = 0; i < head.size(); ++i) EXPECT_TRUE(same_entry(steps[i], head[i])) << i;
  // Now the new "a" and "b" join the old ones: 1 + 0 + 2 = 3. Entries with equal keys must stay in
  // reading order through each step, or a later kind would replace the first.
  merged += sort_and_merge_entries(&steps);
  EXPECT_EQ(merged, merged_once);
  ASSERT_EQ(steps.size(), once.size());
  for (size_t i = 0; i < once.size(); ++i) EXPECT_TRUE(same_entry(steps[i], once[i])) << i;

  // The new entries sorted alone, then merged into the merged ones.
  std::vector<OB_LISTENTRY> into(read.begin(), read.begin() + 4);
  merged = sort_and_merge_entries(&into);
  const size_t sorted = into.size();
  into.insert(into.end(), read.begin() + 4, read.end());
  // The last argument marks where the part that is already sorted and merged ends, here at 3. That
  // part must really be in order when the call is made.
  merged += sort_and_merge_entries(&into, 0, sorted);
  EXPECT_EQ(merged, merged_once);
  ASSERT_EQ(into.size(), once.size());
  for (size_t i = 0; i < once.size(); ++i) EXPECT_TRUE(same_entry(into[i], once[i])) << i;
}

TEST(ListWriter, DateEntryKeysTheDateTextAsWritten) {
  // The key comes from a fixed text and the time goes whole into the low category word. The entry
  // can therefore be looked up without knowing the date it holds.
  OB_LISTENTRY d = date_entry(1700000000u);
  uint8_t key[12];
  ob_key("Tarvell Corporation Obrix, Date Info", key);
  EXPECT_EQ(std::memcmp(d.key, key, 12), 0);
  EXPECT_EQ(d.cat_lo, 1700000000u);
  EXPECT_EQ(d.cat_hi, 0u);
  EXPECT_EQ(d.flags, 0);
}

TEST(ListWriter, WriteFileAtomicallyReplacesAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.file("list.bin");
  // Longer than the new content on purpose: writing over the old file without cutting it would
  // leave 97 x's behind "new".
  write_bytes(path, std::vector<char>(100, 'x'));
  std::vector<char> bytes = {'n', 'e', 'w'};
  std::string error;
  ASSERT_TRUE(write_file_atomically(path, bytes, &error)) << error;
  EXPECT_EQ(read_text(path), "new");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner may write, everyone may
  // read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  // Just the list itself; a temporary file left behind would make it 2.
  EXPECT_EQ(files, 1);
}

TEST(ListWriter, WriteFileAtomicallyReportsWhy) {
  TempDir dir;
  // The parent directories don't exist, so the write fails, and the message has to name the path.
  std::string path = dir.file("no/such/dir/list.bin");
  std::string error;
  EXPECT_FALSE(write_file_atomically(path, {'x'}, &error));
  EXPECT_NE(error.find("no/such/dir"), std::string::npos) << error;
}

// ---- Loading -------------------------------------------------------------------

const std::vector<Row> kRows = {
    {"WWW.SEX.EXAMPLE", kSex},
    {"WWW.DRUGS.EXAMPLE", kDrugs},
    {"WWW.DRUGS.EXAMPLE/KEEP", kDrugs, kEntryKeep},
    {"WWW.USER.EXAMPLE", kUser0},
    {"WWW.SEX.EXAMPLE/EXEMPT", kSex, kEntryExempt},
    {"WWW.SEX.EXAMPLE/FLAG4", kSex, 0x4},
    {"WWW.GAMBLING.EXAMPLE", kGambling | kSex, 0, 2},
};

using ControlListLoad = ListTest;

// An empty file and a count of 0 both load as success with no ID line in the table, and bytes
// after a count of 0 are not looked at.
TEST_F(ControlListLoad, EmptyFilesAreEmptyLists) {
  struct Case {
    const char* name;
    std::vector<char> bytes;
  };
  const Case cases[] = {
      {"no bytes at all", {}},
      {"a count of 0", {0, 0, 0, 0}},
      {"a count of 0 and stray bytes", {0, 0, 0, 0, 'x', 'y'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.file("empty");
    write_bytes(path, c.bytes);
    ASSERT_EQ(load(path), OBERROK);
    EXPECT_EQ(service_->cntl_count, 0);
    // A failed load leaves a count of 0 as well, so the count alone can't tell an empty list from
    // no list.
    EXPECT_NE(service_->cntl_table, nullptr) << "an empty list still holds a table";
  }
}

TEST_F(ControlListLoad, CountOneIsTheIdLineCheckedOverTheCountAlone) {
  ListBytes list = ListBytes::build({});
  ASSERT_EQ(list.count(), 1u);
  ASSERT_EQ(load(write(list)), OBERROK);
  ASSERT_EQ(service_->cntl_count, 1);
  EXPECT_EQ(table()[0].cat_lo, crc32_of(list.bytes.data(), 4));
}

TEST_F(ControlListLoad, KeepsEveryEntryAndRewritesTheIdLine) {
  ListBytes list = ListBytes::build(kRows, 1234);
  ASSERT_EQ(load(write(list)), OBERROK);
  std::vector<OB_LISTENTRY> t = table();
  ASSERT_EQ(t.size(), kRows.size() + 1);
  // In the file the check value sits in the high category word and the serial in the low one.
  // Loading moves the check value down and clears the high word, so the serial 1234 is not in the
  // table.
  EXPECT_EQ(t[0].cat_lo, list.check_value()) << "check value moves into category low";
  EXPECT_EQ(t[0].cat_hi, 0u);
  EXPECT_EQ(std::memcmp(t[0].key, list.entry(0).key, 12), 0);
  // Starts at 1 because the ID line was rewritten; the other entries must match the file in full.
  for (size_t i = 1; i < t.size(); ++i) EXPECT_TRUE(same_entry(t[i], list.entry(i))) << i;
}

// A case that calls fix_check_value gives the damaged bytes a matching CRC, so the order or size
// checks must refuse them. A case that doesn't can be caught by the CRC.
TEST_F(ControlListLoad, DamagedFiles) {
  const ListBytes good = ListBytes::build(kRows);
  // Seven rows and the ID line make a count of 8, so this is 7.
  const size_t last = good.count() - 1;
  struct Case {
    const char* name;
    std::function<void(ListBytes&)> damage;
    OB_RC rc;
    int32_t count;  // entries held afterwards
  };
  // A changed serial passes because the CRC skips the ID line. A count of 7 with the CRC fixed
  // loads 7 entries and ignores the eighth. A count of 9 needs 4 + 24 * 9 = 220 bytes where the
  // file has 196, so it fails even with the CRC fixed. The two huge counts must not wrap or turn
  // negative when the size is worked out.
  const Case cases[] = {
      {"untouched", [](ListBytes&) {}, OBERROK, int32_t(last + 1)},
      {"serial changed", [](ListBytes& l) { l.set_serial(99); }, OBERROK, int32_t(last + 1)},
      {"two entries swapped", [](ListBytes& l) { l.swap_entries(2, 3).fix_check_value(); },
       OBERRINVALID, 0},
      {"first and last swapped",
       [last](ListBytes& l) { l.swap_entries(1, last).fix_check_value(); }, OBERRINVALID, 0},
      {"two equal keys", [](ListBytes& l) { l.copy_key(2, 3).fix_check_value(); }, OBERRINVALID, 0},
      {"ID line key not the lowest",
       [last](ListBytes& l) { l.copy_key(last, 0).fix_check_value(); }, OBERRINVALID, 0},
      {"category bit of entry 1", [](ListBytes& l) { l.flip_byte(ListBytes::offset(1), 0x4); },
       OBERRINVALID, 0},
      {"category high word of the last entry",
       [last](ListBytes& l) { l.flip_byte(ListBytes::offset(last) + 7, 0x80); }, OBERRINVALID, 0},
      {"flags of entry 2", [](ListBytes& l) { l.flip_byte(ListBytes::offset(2) + 9); },
       OBERRINVALID, 0},
      {"reserved bytes of entry 2", [](ListBytes& l) { l.flip_byte(ListBytes::offset(2) + 10); },
       OBERRINVALID, 0},
      {"check value changed", [](ListBytes& l) { l.flip_byte(ListBytes::offset(0) + 4); },
       OBERRINVALID, 0},
      {"count lowered", [last](ListBytes& l) { l.set_count(uint32_t(last)); }, OBERRINVALID, 0},
      {"count lowered, check value fixed: the tail is ignored",
       [last](ListBytes& l) { l.set_count(uint32_t(last)).fix_check_value(); }, OBERROK,
       int32_t(last)},
      {"count raised past the file", [last](ListBytes& l) { l.set_count(uint32_t(last + 2)); },
       OBERRINVALID, 0},
      {"count raised, check value fixed",
       [last](ListBytes& l) { l.set_count(uint32_t(last + 2)).fix_check_value(); }, OBERRINVALID,
       0},
      {"count 0x7FFFFFFF", [](ListBytes& l) { l.set_count(0x7FFFFFFFu); }, OBERRINVALID, 0},
      {"count 0xFFFFFFFF", [](ListBytes& l) { l.set_count(0xFFFFFFFFu); }, OBERRINVALID, 0},
      {"last byte cut off", [](ListBytes& l) { l.truncate(l.bytes.size() - 1); }, OBERRINVALID, 0},
      {"cut inside the ID line", [](ListBytes& l) { l.truncate(10); }, OBERRINVALID, 0},
      {"cut inside the count", [](ListBytes& l) { l.truncate(2); }, OBERRINVALID, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good list first, so a failure is seen to leave no list behind.
    ASSERT_EQ(load(write(good, "good.bin")), OBERROK);
    // A copy, so that one case's damage doesn't carry over into the next.
    ListBytes damaged = good;
    c.damage(damaged);
    EXPECT_EQ(load(write(damaged)), c.rc);
    EXPECT_EQ(service_->cntl_count, c.count);
    if (c.rc != OBERROK) {
      // A file that fails its checks doesn't bring the previous list back: the service ends up
      // with none.
      EXPECT_TRUE(has_no_list());
    }
  }
}

TEST_F(ControlListLoad, FilesThatCannotBeRead) {
  struct Case {
    const char* name;
    std::string path;
    OB_RC rc;
  };
  // Failing to open and failing to read have different codes. A directory belongs with the first,
  // though on Linux it can be opened for reading and fails only when read.
  const Case cases[] = {
      {"no such file", dir_.file("missing.bin"), OBERROPEN},
      {"a directory, refused as a missing file is", dir_.path(), OBERROPEN},
      {"a read error", "/proc/self/mem", OBERRIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded afresh for each case, to show that a failed open also drops the list held before.
    ASSERT_EQ(load(write(ListBytes::build(kRows), "good.bin")), OBERROK);
    EXPECT_EQ(load(c.path), c.rc);
    EXPECT_TRUE(has_no_list());
  }
  // A null path counts as a file that can't be opened, not as a null handle.
  EXPECT_EQ(OB_LoadControlList(service_, nullptr, nullptr), OBERROPEN);
}

// Each case: the filter's categories and controls, and the key texts kept.
struct FilterCase {
  const char* name;
  uint64_t categories;
  uint32_t controls;
  // Entries only; the ID line is not listed, so the table is one longer.
  std::vector<const char*> kept;
};

// An entry with the keep flag 0x2 stays whatever its categories. Another must share a category
// with the filter, and if the filter has a control within 0x7 and the entry has flags, they must
// share a bit too. With control 0x1, the entry flagged 0x4 goes, the one flagged 0x1 stays, and
// unflagged ones are not affected.
TEST_F(ControlListLoad, FilterKeepsSharedCategoriesAndTheKeepFlag) {
  const FilterCase cases[] = {
      {"empty filter: no filtering",
       0,
       0,
       {"WWW.SEX.EXAMPLE", "WWW.DRUGS.EXAMPLE", "WWW.DRUGS.EXAMPLE/KEEP", "WWW.USER.EXAMPLE",
        "WWW.SEX.EXAMPLE/EXEMPT", "WWW.SEX.EXAMPLE/FLAG4", "WWW.GAMBLING.EXAMPLE"}},
      {"Sex",
       kSex,
       0,
       {"WWW.SEX.EXAMPLE", "WWW.DRUGS.EXAMPLE/KEEP", "WWW.SEX.EXAMPLE/EXEMPT",
        "WWW.SEX.EXAMPLE/FLAG4", "WWW.GAMBLING.EXAMPLE"}},
      {"a high-word category", kUser0, 0, {"WWW.DRUGS.EXAMPLE/KEEP", "WWW.USER.EXAMPLE"}},
      {"Drugs and User 0",
       kDrugs | kUser0,
       0,
       {"WWW.DRUGS.EXAMPLE", "WWW.DRUGS.EXAMPLE/KEEP", "WWW.USER.EXAMPLE"}},
      {"Sex, control 1: flagged entries need flag 0x1 or 0x2",
       kSex,
       0x1,
       {"WWW.SEX.EXAMPLE", "WWW.DRUGS.EXAMPLE/KEEP", "WWW.SEX.EXAMPLE/EXEMPT",
        "WWW.GAMBLING.EXAMPLE"}},
      {"Sex, control 3: flagged entries need flag 0x4 or 0x2",
       kSex,
       0x4,
       {"WWW.SEX.EXAMPLE", "WWW.DRUGS.EXAMPLE/KEEP", "WWW.SEX.EXAMPLE/FLAG4",
        "WWW.GAMBLING.EXAMPLE"}},
      {"Sex, control 4 only: outside the mask 0x7, no flag rule",
       kSex,
       0x8,
       {"WWW.SEX.EXAMPLE", "WWW.DRUGS.EXAMPLE/KEEP", "WWW.SEX.EXAMPLE/EXEMPT",
        "WWW.SEX.EXAMPLE/FLAG4", "WWW.GAMBLING.EXAMPLE"}},
      {"a category no entry has", kGambling << 1, 0, {"WWW.DRUGS.EXAMPLE/KEEP"}},
  };
  // The ID line is not covered by the check value: flag it to be kept, so
  // every case keeps it whatever bits its check value has.
  ListBytes list = ListBytes::build(kRows);
  list.set_id_flags(kEntryKeep);
  const std::string path = write(list);
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    OB_TYPES filter = filter_of(c.categories, c.controls);
    ASSERT_EQ(load(path, &filter), OBERROK);
    std::vector<OB_LISTENTRY> t = table();
    ASSERT_EQ(t.size(), c.kept.size() + 1);
    EXPECT_EQ(t[0].cat_lo, list.check_value());
    EXPECT_EQ(t[0].flags, kEntryKeep);
    // Kept entries stay in file order, unchanged.
    std::vector<size_t> indexes;
    // The texts are listed in the order of kRows, but the file is ordered by digest. Turning them
    // into file positions and sorting those gives the order the table must have.
    for (const char* text : c.kept) indexes.push_back(list.index_of(text));
    std::sort(indexes.begin(), indexes.end());
    for (size_t i = 0; i < indexes.size(); ++i) {
      EXPECT_TRUE(same_entry(t[i + 1], list.entry(indexes[i]))) << "kept entry " << i;
    }
  }
}

TEST_F(ControlListLoad, CheckValueCoversEntriesTheFilterDrops) {
  ListBytes list = ListBytes::build(kRows);
  // The damage is in an entry that the filter below would drop, so the CRC has to be taken over
  // what is read, before filtering.
  list.flip_byte(ListBytes::offset(list.index_of("WWW.DRUGS.EXAMPLE")), 0x80);
  OB_TYPES filter = filter_of(kSex);
  EXPECT_EQ(load(write(list), &filter), OBERRINVALID);
  EXPECT_TRUE(has_no_list());
}

TEST_F(ControlListLoad, OrderIsCheckedAgainstTheLastKeptEntry) {
  // Two entries out of order with a dropped one between them still fail; the
  // order check runs before the filter.
  ListBytes list = ListBytes::build(kRows);
  // With the CRC made to match again, only the order check can refuse this file.
  list.swap_entries(1, 2).fix_check_value();
  OB_TYPES filter = filter_of(kSex);
  EXPECT_EQ(load(write(list), &filter), OBERRINVALID);
}

TEST_F(ControlListLoad, TheIdLinePassesTheFilterLikeAnyEntry) {
  ListBytes list = ListBytes::build(kRows);
  // A category no row has and the check value lacks: the ID line is dropped.
  uint64_t missing = 0;
  // The check value ends up in the low category word of the ID line, so the filter reads its bits
  // as categories. The search wants a bit from 10 to 29 that the check value has clear.
  for (int i = 10; i < 30 && missing == 0; ++i) {
    if ((list.check_value() & lo(cat(i))) == 0) missing = cat(i);
  }
  // If no clear bit was found, `missing` would still be 0, which means no filtering and would test
  // nothing.
  ASSERT_NE(missing, 0u);
  OB_TYPES filter = filter_of(missing);
  ASSERT_EQ(load(write(list), &filter), OBERROK);
  std::vector<OB_LISTENTRY> t = table();
  // The count is 1 with no ID line in the table. After a filtered load, code must not take entry 0
  // for the ID line.
  ASSERT_EQ(t.size(), 1u) << "only the entry flagged 0x2 is kept";
  EXPECT_TRUE(same_entry(t[0], list.entry(list.index_of("WWW.DRUGS.EXAMPLE/KEEP"))));
}

// The filter's tag is checked before the old list is let go. This is unlike a bad file, which
// costs the service its list.
TEST_F(ControlListLoad, FilterWithWrongTagKeepsTheOldList) {
  ASSERT_EQ(load(write(ListBytes::build(kRows))), OBERROK);
  OB_LISTENTRY* held = service_->cntl_table;
  OB_TYPES bad = filter_of(kSex);
  std::memcpy(bad.tag, "OBCT", 4);
  EXPECT_EQ(load(dir_.file("list.bin"), &bad), OBERRINVHANDLE);
  // The same pointer, so the old table was kept and not loaded again.
  EXPECT_EQ(service_->cntl_table, held);
  EXPECT_EQ(service_->cntl_count, int32_t(kRows.size() + 1));
}

TEST(ControlListHandle, BadServiceIsRefusedAndUntouched) {
  // Large enough for a whole OB_SERVICE, with the wrong tag at the front and zeros after the text.
  char fake[sizeof(OB_SERVICE)] = "OBTPnot a service";
  // Built with an explicit length, since the zeros would otherwise end the string early and leave
  // most of the block uncompared.
  const std::string before(fake, sizeof fake);
  auto* bad = reinterpret_cast<OB_SERVICE*>(fake);
  EXPECT_EQ(OB_LoadControlList(nullptr, nullptr, "x"), OBERRNULL);
  EXPECT_EQ(OB_LoadControlList(bad, nullptr, "x"), OBERRINVHANDLE);
  EXPECT_EQ(OB_ControlListStatus(nullptr), OBERRNULL);
  EXPECT_EQ(OB_ControlListStatus(bad), OBERRINVHANDLE);
  // These calls return nothing, so the unchanged bytes checked below are the only evidence that
  // the handle was refused.
  OB_UnloadControlList(nullptr);
  OB_UnloadControlList(bad);
  EXPECT_EQ(std::string(fake, sizeof fake), before);
}

TEST_F(ControlListLoad, StatusOfAValidServiceIsOk) {
  EXPECT_EQ(OB_ControlListStatus(service_), OBERROK);
}

// Unloading acts on mapped lists. A table in ordinary memory stays in place and usable, and the
// call only logs why.
TEST_F(ControlListLoad, UnloadLeavesAListInOrdinaryMemory) {
  ASSERT_EQ(load(write(ListBytes::build(kRows))), OBERROK);
  LogCapture log(dir_.path());
  OB_UnloadControlList(service_);
  EXPECT_EQ(service_->cntl_count, int32_t(kRows.size() + 1));
  EXPECT_NE(log.text().find("OB_UnloadCtlList: Control list not memory mapped"), std::string::npos);
}

TEST_F(ControlListLoad, LogLines) {
  ListBytes list = ListBytes::build(kRows, 77);
  std::string good = write(list, "good.bin");
  // Damages a copy, because `list` still supplies the values expected in the log. The CRC is not
  // fixed, so this file fails on the mismatch.
  std::string bad = write(ListBytes(list).flip_byte(ListBytes::offset(3)), "bad.bin");
  LogCapture log(dir_.path());
  ASSERT_EQ(load(good), OBERROK);
  ASSERT_EQ(load(bad), OBERRINVALID);
  OB_UnloadControlList(nullptr);
  const std::string text = log.text();
  char crc[32], id[64];
  // The 4 in "%04x" is a minimum width: a check value with eight digits is printed in full.
  std::snprintf(crc, sizeof crc, "0x%04x", list.check_value());
  // The check value comes first, then the serial as eight digits: 77 is 0000004d.
  std::snprintf(id, sizeof id, "ID line: 0x%08x%08x", list.check_value(), 77u);
  const std::string expected[] = {
      "./obcload, Ln# ",
      "OB_LoadControlList\n  Control List=" + good + "\n",
      "Entry Count = 8\n",
      std::string(id) + "\n",
      "List SN = 77\n",
      std::string("List CRC = ") + crc + "\n",
      std::string("Calculated CRC = ") + crc + "\n",
      "OB_LoadControlList returned:OBERROK\n",
      "ERROR! CRC's do NOT match!\n",
      "OB_LoadControlList returned:OBERRINVALID\n",
      "OB_UnloadCtlList: NULL service handle detected!\n",
  };
  // Each line is searched for on its own, so their order in the log is not tested.
  for (const std::string& line : expected) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << text;
  }
}

// ---- Memory routines -----------------------------------------------------------

class ControlListMemoryRoutines : public ListTest {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    // Installed before the first load, so every table a test loads should come from these
    // routines.
    ASSERT_EQ(OB_SharedMemRoutines(service_, &mem_, MemoryRoutines::alloc, MemoryRoutines::release),
              OBERROK);
  }
  void TearDown() override {
    // The base class goes first, because the service must have given back its last block before
    // the counts below mean anything.
    ListTest::TearDown();
    service_ = nullptr;
    EXPECT_EQ(mem_.foreign_releases, 0);
    EXPECT_TRUE(mem_.live.empty()) << "the service released every block it took";
  }
  // The service holds this object's address until ListTest::TearDown has run. As a member it
  // outlives that call, since members are destroyed after TearDown.
  MemoryRoutines mem_;
};

TEST_F(ControlListMemoryRoutines, TableComesFromAllocAndGoesBackOnTheNextLoad) {
  ListBytes list = ListBytes::build(kRows);
  const std::string path = write(list);
  ASSERT_EQ(load(path), OBERROK);
  ASSERT_EQ(mem_.allocs, 1);
  EXPECT_EQ(mem_.alloc_tags[0], "OBCNTL");
  // 24 * 8 = 192 bytes: the table holds the ID line and entries but not the 4 count bytes in front
  // of them.
  EXPECT_EQ(mem_.sizes[0], size_t(24) * list.count());
  EXPECT_EQ(service_->cntl_table, mem_.last_block);
  // The block came unzeroed; the table is exactly the file's.
  std::vector<OB_LISTENTRY> t = table();
  for (size_t i = 1; i < t.size(); ++i) EXPECT_TRUE(same_entry(t[i], list.entry(i))) << i;
  // Noted now because the next load makes last_block point to another allocation.
  void* first = mem_.last_block;

  ASSERT_EQ(load(path), OBERROK);
  EXPECT_EQ(mem_.releases, 1);
  EXPECT_EQ(mem_.release_tags[0], "OBCNTL");
  // The block given back is the first table, not the one just loaded.
  EXPECT_EQ(mem_.released.at(0), first);
}

TEST_F(ControlListMemoryRoutines, EmptyListTakesOneEntry) {
  write_bytes(dir_.file("empty"), {0, 0, 0, 0});
  ASSERT_EQ(load(dir_.file("empty")), OBERROK);
  ASSERT_EQ(mem_.allocs, 1);
  // One entry's worth rather than 0 bytes, which is how an empty list still gets a table.
  EXPECT_EQ(mem_.sizes[0], 24u);
}

TEST_F(ControlListMemoryRoutines, FailedAllocIsNoStore) {
  // The first allocation fails; the load must then report it and leave no list.
  mem_.fail_at = 1;
  EXPECT_EQ(load(write(ListBytes::build(kRows))), OBERRNOSTORE);
  EXPECT_TRUE(has_no_list());
}

TEST_F(ControlListMemoryRoutines, FilteredAllocCoversTheWholeCount) {
  ListBytes list = ListBytes::build(kRows);
  OB_TYPES filter = filter_of(kUser0);
  ASSERT_EQ(load(write(list), &filter), OBERROK);
  ASSERT_EQ(mem_.allocs, 1);
  // The block is sized from the file's count, 24 * 8 = 192 bytes, although this filter drops most
  // of the rows.
  EXPECT_EQ(mem_.sizes[0], size_t(24) * list.count());
}

// The count is compared with the file's length before memory is requested, so a false count can't
// cause a huge allocation. The first case has 172 bytes where a count of 8 needs 196.
TEST_F(ControlListMemoryRoutines, RefusedFilesAllocateNothing) {
  const ListBytes good = ListBytes::build(kRows);
  struct Case {
    const char* name;
    ListBytes list;
  };
  const Case cases[] = {
      {"last entry cut off", ListBytes(good).truncate(good.bytes.size() - 24)},
      {"count raised", ListBytes(good).set_count(good.count() + 1).fix_check_value()},
      {"count 0xFFFFFFFF", ListBytes(good).set_count(0xFFFFFFFFu)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load(write(c.list)), OBERRINVALID);
    // The tally runs on over the cases, so 0 here covers the earlier ones too.
    EXPECT_EQ(mem_.allocs, 0);
  }
}

TEST_F(ControlListMemoryRoutines, FailedCheckGivesTheBlockBack) {
  ListBytes list = ListBytes::build(kRows);
  list.flip_byte(ListBytes::offset(2));
  EXPECT_EQ(load(write(list)), OBERRINVALID);
  EXPECT_EQ(mem_.allocs, 1);
  // The CRC is known only once the entries have been read into the block, so the block is taken
  // first and must be returned on this path.
  EXPECT_EQ(mem_.releases, 1);
  EXPECT_TRUE(has_no_list());
}

// The key index is made for the table the service holds, whatever its count
// after a filter, and goes with it: a stale index would send searches of the
// next table outside it.
TEST_F(ControlListLoad, TheKeyIndexCoversTheHeldTableAndGoesWithIt) {
  const std::string good = write(ListBytes::build(kRows), "good.bin");
  ListBytes damaged = ListBytes::build(kRows);
  damaged.flip_byte(ListBytes::offset(1), 0x80);
  const std::string bad = write(damaged, "bad.bin");
  OB_TYPES sex = filter_of(kSex);
  const struct {
    const char* step;
    std::function<OB_RC()> run;
  } steps[] = {
      {"a load", [&] { return load(good); }},
      {"a filtered load", [&] { return load(good, &sex); }},
      {"a load that fails", [&] { return load(bad); }},
      {"a mapped load", [&] { return OB_LoadMMAPControlList(service_, nullptr, good.c_str()); }},
      {"an unload",
       [&] {
         OB_UnloadControlList(service_);
         return OBERROK;
       }},
  };
  // The steps run in order on one service, each starting from what the one before left. That
  // covers changes such as from a filtered list to a failed load and from there to a mapped one.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    // The result is not looked at, since one step is meant to fail; the table and index left
    // behind are what count.
    step.run();
    const KeyIndex& index = service_->cntl_index;
    if (service_->cntl_table == nullptr) {
      EXPECT_EQ(index.bases, nullptr);
      continue;
    }
    ASSERT_NE(index.bases, nullptr);
    // Slots run from 0 to 2^bits - 1, so with 3 bits the last is 7. Its range must end exactly at
    // the count: higher would lead searches past the table, lower would hide the last entries.
    EXPECT_EQ(key_range(index, (size_t{1} << index.bits) - 1).hi,
              static_cast<size_t>(service_->cntl_count));
  }
}

// ---- Real data -----------------------------------------------------------------

TEST_F(ControlListLoad, RealDomainListLoadsAndEveryKeyIsFound) {
  const std::string source = std::string(SHARED_DATA_DIR) + "/lists/ut1/gambling/domains";
  std::ifstream in(source);
  // The test depends on data outside the program, so without it the test is skipped rather than
  // failed.
  if (!in) GTEST_SKIP() << "shared data not found: " << source;
  std::vector<OB_LISTENTRY> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) entries.push_back(make_entry({line.c_str(), kGambling}));
  }
  // Guards against a nearly empty source, with which the search below would prove little.
  ASSERT_GT(entries.size(), 1000u);
  sort_and_merge_entries(&entries);
  entries.push_back(date_entry(1700000000u));
  // The date entry was added at the end, out of key order, so the entries must be sorted again
  // before encoding.
  sort_and_merge_entries(&entries);
  ListBytes list{encode_control_list(1, entries)};
  ASSERT_EQ(load(write(list)), OBERROK);
  ASSERT_EQ(service_->cntl_count, int32_t(entries.size() + 1));
  const OB_LISTENTRY* begin = service_->cntl_table;
  const OB_LISTENTRY* end = begin + service_->cntl_count;
  for (const OB_LISTENTRY& e : entries) {
    // The search covers the whole table, ID line included, and needs the same memcmp order over 12
    // key bytes that the list is sorted by.
    const OB_LISTENTRY* hit =
        std::lower_bound(begin, end, e, [](const OB_LISTENTRY& a, const OB_LISTENTRY& b) {
          return std::memcmp(a.key, b.key, 12) < 0;
        });
    // lower_bound gives the first key not below the one sought, which may be a neighbour or the
    // end. The end is ruled out first, then the whole entry is compared.
    ASSERT_TRUE(hit != end && same_entry(*hit, e));
  }
}

}  // namespace
}  // namespace listtest

}  // namespace obrix
