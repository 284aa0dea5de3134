// `vetter list build`, `verify` and `dump` run as programs, checked against
// the engine itself: what build writes must load with the engine's loader and
// hold every URL under the key a lookup of that URL builds; verify must
// refuse what the loader refuses and say why; dump must show every entry.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "list_fixture.h"
#include "listformat.h"
#include "obdigest.h"
#include "obkey.h"
#include "obprsurl.h"

using namespace obrix;

namespace {

using listtest::ListBytes;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string hex(const uint8_t* key) {
  std::ostringstream s;
  for (size_t i = 0; i < kListKeySize; ++i) {
    s << "0123456789abcdef"[key[i] >> 4] << "0123456789abcdef"[key[i] & 0xF];
  }
  return s.str();
}

std::string hex_of(const std::string& key_text) {
  uint8_t key[kListKeySize];
  ob_key(key_text, key);
  return hex(key);
}

// The entry of `table` (ID line first, sorted by key) whose key is `key`, or null.
const OB_LISTENTRY* find_key(const std::vector<OB_LISTENTRY>& table, const uint8_t* key) {
  if (table.empty()) return nullptr;
  auto it = std::lower_bound(table.begin() + 1, table.end(), key,
                             [](const OB_LISTENTRY& e, const uint8_t* k) {
                               return std::memcmp(e.key, k, kListKeySize) < 0;
                             });
  if (it == table.end() || std::memcmp(it->key, key, kListKeySize) != 0) return nullptr;
  return &*it;
}

const OB_LISTENTRY* find_text(const std::vector<OB_LISTENTRY>& table, const std::string& text) {
  uint8_t key[kListKeySize];
  ob_key(text, key);
  return find_key(table, key);
}

uint64_t categories_of(const OB_LISTENTRY& e) { return uint64_t{e.cat_hi} << 32 | e.cat_lo; }

// A tar.gz written entry by entry, so that a test can hold what no tar
// command makes on purpose: names with "..", absolute names, hard links to
// other list files, devices.
class TarGz {
 public:
  explicit TarGz(const std::string& path) : a_(archive_write_new()) {
    archive_write_add_filter_gzip(a_);
    archive_write_set_format_pax_restricted(a_);
    EXPECT_EQ(archive_write_open_filename(a_, path.c_str()), ARCHIVE_OK) << path;
  }
  ~TarGz() {
    archive_write_close(a_);
    archive_write_free(a_);
  }
  TarGz(const TarGz&) = delete;
  TarGz& operator=(const TarGz&) = delete;

  void folder(const std::string& name) { add(name, AE_IFDIR, "", nullptr, nullptr); }
  void file(const std::string& name, const std::string& text) {
    add(name, AE_IFREG, text, nullptr, nullptr);
  }
  void symlink(const std::string& name, const std::string& to) {
    add(name, AE_IFLNK, "", to.c_str(), nullptr);
  }
  void hard_link(const std::string& name, const std::string& to) {
    add(name, AE_IFREG, "", nullptr, to.c_str());
  }
  void device(const std::string& name) { add(name, AE_IFCHR, "", nullptr, nullptr); }

 private:
  void add(const std::string& name, mode_t type, const std::string& text, const char* symlink,
           const char* hard_link) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
    if (symlink != nullptr) archive_entry_set_symlink(e, symlink);
    if (hard_link != nullptr) archive_entry_set_hardlink(e, hard_link);
    EXPECT_EQ(archive_write_header(a_, e), ARCHIVE_OK) << name << ": " << archive_error_string(a_);
    if (!text.empty()) archive_write_data(a_, text.data(), text.size());
    archive_entry_free(e);
  }
  archive* a_;
};

// Every path below `dir`, for seeing that nothing was written there.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

class VetterList : public listtest::ListTest {
 protected:
  // Runs vetter with `args`, in the folder `cwd` when one is given.
  Outcome vetter(const std::string& args, const std::string& cwd = "") {
    const std::string out = dir_.file("stdout"), err = dir_.file("stderr");
    const std::string cd = cwd.empty() ? "" : "cd " + cwd + " && ";
    int st = std::system((cd + VETTER_BIN + " " + args + " >" + out + " 2>" + err).c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, listtest::read_text(out),
            listtest::read_text(err)};
  }
  std::string text_file(const std::string& name, const std::string& text) {
    std::ofstream(dir_.file(name), std::ios::binary) << text;
    return dir_.file(name);
  }
  // Builds list.bin from `text`; the build's run.
  Outcome build(const std::string& text, const std::string& options = "") {
    return vetter("list build -o " + list_path() + " " + options + " " +
                  text_file("urls.txt", text));
  }
  // The table the engine loads from list.bin (empty when it refuses it).
  std::vector<OB_LISTENTRY> loaded() {
    EXPECT_EQ(load(list_path()), OBERROK);
    return table();
  }
  ListBytes list_bytes() {
    ListBytes b;
    std::string text = listtest::read_text(list_path());
    b.bytes.assign(text.begin(), text.end());
    return b;
  }
  std::string list_path() const { return dir_.file("list.bin"); }
};

TEST_F(VetterList, BuiltListLoadsAndVerifies) {
  Outcome b = build(
      "# sites\n"
      "\n"
      "http://www.example.com/ sx\n"
      "  example.org/dir/\tgb,dr\n"
      "example.net/dir/page.html SXGB\n",
      "--serial 9 --date 1767225600");
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(loaded().size(), 5u) << "ID line, three URLs, date entry";

  char crc[16];
  std::snprintf(crc, sizeof crc, "0x%08x", list_bytes().check_value());
  Outcome v = vetter("list verify " + list_path());
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, list_path() + ": OK: 5 entries (ID line included), serial 9, check value " +
                       crc + ", date 2026-01-01 00:00:00 UTC (1767225600)\n");
  EXPECT_EQ(v.err, "");
}

TEST_F(VetterList, EntriesSitUnderTheKeyALookupBuilds) {
  struct Row {
    const char* line;
    const char* key_text;
    uint8_t kind;
    uint64_t categories;
  } rows[] = {
      {"http://www.Example.com/ sx", "WWW.EXAMPLE.COM", 1, listtest::kSex},
      {"example.org/dir/ gb", "EXAMPLE.ORG/DIR", 3, listtest::kGambling},
      {"https://user@example.net:8080/a/page.html dr", "EXAMPLE.NET/A/PAGE.HTML", 2,
       listtest::kDrugs},
      {"010.0.0.1/x u0", "8.0.0.1/X", 3, listtest::kUser0},
      {"sx.example sx,dr,U0", "SX.EXAMPLE", 1,
       listtest::kSex | listtest::kDrugs | listtest::kUser0},
  };
  std::string text;
  for (const Row& row : rows) text += std::string(row.line) + "\n";
  ASSERT_EQ(build(text).status, 0);
  std::vector<OB_LISTENTRY> table = loaded();
  for (const Row& row : rows) {
    const OB_LISTENTRY* e = find_text(table, row.key_text);
    ASSERT_NE(e, nullptr) << row.line;
    EXPECT_EQ(e->kind, row.kind) << row.line;
    EXPECT_EQ(categories_of(*e), row.categories) << row.line;
    EXPECT_EQ(e->flags, 0) << row.line;
  }
}

TEST_F(VetterList, OneUrlWrittenDifferentlyMergesIntoOneEntry) {
  Outcome b = build(
      "Example.COM sx\n"
      "example.com. gb\n"
      "http://EXAMPLE.com:80/ dr\n"
      "example.com/Dir/ sx\n"
      "EXAMPLE.COM./dir nd\n");
  ASSERT_EQ(b.status, 0) << b.err;
  std::vector<OB_LISTENTRY> table = loaded();
  EXPECT_EQ(table.size(), 4u) << "ID line, host, path, date entry";
  const OB_LISTENTRY* host = find_text(table, "EXAMPLE.COM");
  const OB_LISTENTRY* path = find_text(table, "EXAMPLE.COM/DIR");
  ASSERT_NE(host, nullptr);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(categories_of(*host), listtest::kSex | listtest::kGambling | listtest::kDrugs);
  EXPECT_EQ(categories_of(*path), listtest::kSex | listtest::cat(4));
  EXPECT_NE(b.err.find("URLs read 5, merged 3, bad lines skipped 0"), std::string::npos) << b.err;
  EXPECT_NE(b.err.find("URL entries 2, plus the date entry and the ID line"), std::string::npos)
      << b.err;
}

TEST_F(VetterList, UnicodeNamesAreKeyedInTheFormBrowsersSend) {
  Outcome b = build(
      "b\xc3\xbc"
      "cher.example sx\n"
      "xn--bcher-kva.example gb\n"
      "www.b\xc3\x9c"
      "CHER.example/Dir/ gb\n"
      "xn--\xc3\xbc.example sx\n"
      "\xcc\x88"
      "a.example sx\n");
  ASSERT_EQ(b.status, 0) << b.err;
  std::vector<OB_LISTENTRY> table = loaded();
  const OB_LISTENTRY* host = find_text(table, "XN--BCHER-KVA.EXAMPLE");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(categories_of(*host), listtest::kSex | listtest::kGambling);
  EXPECT_NE(find_text(table, "WWW.XN--BCHER-KVA.EXAMPLE/DIR"), nullptr);
  EXPECT_NE(b.err.find("note: 2 host names written in Unicode were keyed in their ASCII form"),
            std::string::npos)
      << b.err;
  EXPECT_NE(b.err.find("cher.example as XN--BCHER-KVA.EXAMPLE"), std::string::npos) << b.err;
  EXPECT_NE(b.err.find("note: 2 host names hold characters outside ASCII that have no ASCII "
                       "form; they were keyed as written and no request will match them "
                       "(the first: xn--\xc3\xbc.example)"),
            std::string::npos)
      << b.err;
}

TEST_F(VetterList, BadLinesAreReportedWithFileAndLineAndSkipped) {
  struct Row {
    const char* line;
    const char* reason;
  } rows[] = {
      {"http://no-codes.example/", "no category codes after the URL"},
      {"a.example # sx", "no category codes after the URL"},
      {"a.example zz", "unknown category code \"zz\""},
      {"a.example sxq", "bad category codes \"sxq\""},
      {"a.example sx,,gb", "bad category codes \"sx,,gb\""},
      {"a.example sx,", "bad category codes \"sx,\""},
      {"a.example ,sx", "bad category codes \",sx\""},
      {"a.example sx gb", "more than a URL and its category codes"},
      {"http:// sx", "no host in the URL"},
      {"/path/only sx", "no host in the URL"},
  };
  std::string text = "good.example sx # a comment\n";
  for (const Row& row : rows) text += std::string(row.line) + "\n";
  text += "also-good.example gb\n";
  Outcome b = build(text);
  ASSERT_EQ(b.status, 0) << b.err;
  const std::string file = dir_.file("urls.txt");
  for (size_t i = 0; i < std::size(rows); ++i) {
    const std::string expected =
        "vetter list build: " + file + ":" + std::to_string(i + 2) + ": " + rows[i].reason;
    EXPECT_NE(b.err.find(expected), std::string::npos) << rows[i].line << "\n" << b.err;
  }
  EXPECT_NE(b.err.find("URLs read 2, merged 0, bad lines skipped 10"), std::string::npos) << b.err;
  std::vector<OB_LISTENTRY> table = loaded();
  EXPECT_EQ(table.size(), 4u);
  EXPECT_NE(find_text(table, "GOOD.EXAMPLE"), nullptr);
  EXPECT_NE(find_text(table, "ALSO-GOOD.EXAMPLE"), nullptr);
}

TEST_F(VetterList, LineEndsAndLongLinesAreReadAcrossBlocks) {
  // Enough lines to cross many read blocks, a line longer than a block,
  // carriage returns and a last line without a line end.
  std::string text;
  const int kLines = 60000;
  for (int i = 0; i < kLines; ++i) text += "host" + std::to_string(i) + ".example/some/path sx\n";
  text += "long.example/" + std::string(1100000, 'x') + " sx\n";
  text += "crlf.example gb\r\n";
  text += "last.example dr";
  Outcome b = build(text);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find(":" + std::to_string(kLines + 1) + ": line longer than 1048576 bytes"),
            std::string::npos)
      << b.err.substr(0, 2000);
  std::vector<OB_LISTENTRY> table = loaded();
  EXPECT_EQ(table.size(), static_cast<size_t>(kLines) + 4);
  EXPECT_NE(find_text(table, "HOST0.EXAMPLE/SOME/PATH"), nullptr);
  EXPECT_NE(find_text(table, "HOST" + std::to_string(kLines - 1) + ".EXAMPLE/SOME/PATH"), nullptr);
  EXPECT_NE(find_text(table, "CRLF.EXAMPLE"), nullptr);
  EXPECT_NE(find_text(table, "LAST.EXAMPLE"), nullptr);
}

TEST_F(VetterList, VerifySaysWhyAListIsRefused) {
  ASSERT_EQ(build("a.example sx\nb.example gb\nc.example dr\nd.example/x sx\ne.example gb\n",
                  "--serial 3")
                .status,
            0);
  const ListBytes good = list_bytes();
  const uint32_t count = good.count();
  ASSERT_EQ(count, 7u);
  struct Row {
    const char* name;
    ListBytes list;
    int status;
    const char* says;
  } rows[] = {
      {"a category bit flipped", ListBytes(good).flip_byte(ListBytes::offset(2)), 1,
       "check value: stored 0x"},
      {"two entries swapped", ListBytes(good).swap_entries(2, 3), 1,
       "entry 3 is out of order: key "},
      {"a key repeated", ListBytes(good).copy_key(2, 3).fix_check_value(), 1,
       "entries 2 and 3 have the same key "},
      {"a count above the entries", ListBytes(good).set_count(count + 1), 1,
       "the count says 8 entries, 196 bytes, but the file holds 172 bytes (entries missing: 1)"},
      {"a cut tail", ListBytes(good).truncate(good.bytes.size() - 10), 1,
       "but the file holds 162 bytes"},
      {"no room for the count", ListBytes(good).truncate(3), 1,
       "the file is 3 bytes, too short for its 4-byte entry count"},
      {"the serial changed", ListBytes(good).set_serial(99), 0, "serial 99, check value"},
  };
  for (const Row& row : rows) {
    const std::string path = write(row.list, "damaged.bin");
    Outcome v = vetter("list verify " + path);
    EXPECT_EQ(v.status, row.status) << row.name << "\n" << v.err;
    EXPECT_NE((v.out + v.err).find(path + ": "), std::string::npos) << row.name;
    EXPECT_NE((v.out + v.err).find(row.says), std::string::npos) << row.name << "\n" << v.err;
    if (row.status == 0) {
      EXPECT_EQ(load(path), OBERROK) << row.name;
    } else {
      EXPECT_NE(v.err.find("the engine's loader refuses it: OBERR"), std::string::npos)
          << row.name << "\n"
          << v.err;
      EXPECT_NE(load(path), OBERROK) << row.name;
    }
  }
}

TEST_F(VetterList, VerifyNotesWhatLoadsButLooksWrong) {
  ListBytes trailing = ListBytes::build({{"A.EXAMPLE", listtest::kSex}});
  trailing.bytes.push_back('x');
  struct Row {
    const char* name;
    ListBytes list;
    const char* note;
    long notes;  // in all: these fixture lists have no date entry either
  } rows[] = {
      {"no date entry", ListBytes::build({{"A.EXAMPLE", listtest::kSex}}),
       "note: no date entry: the list's age cannot be told", 1},
      {"a byte after the last entry", trailing,
       "note: 1 bytes after the last entry are not part of the list", 2},
  };
  for (const Row& row : rows) {
    const std::string path = write(row.list, "odd.bin");
    Outcome v = vetter("list verify " + path);
    EXPECT_EQ(v.status, 0) << row.name << "\n" << v.err;
    EXPECT_NE(v.err.find(path + ": " + row.note), std::string::npos) << row.name << "\n" << v.err;
    EXPECT_EQ(std::count(v.err.begin(), v.err.end(), '\n'), row.notes) << row.name << "\n" << v.err;
    EXPECT_EQ(load(path), OBERROK) << row.name;
  }
}

// The loader takes each of these as a list that blocks nothing, and the
// engine would let every URL through: verify refuses them, saying why.
TEST_F(VetterList, VerifyRefusesWhatTheLoaderTakesButBlocksNothing) {
  ListBytes zeros;
  zeros.bytes.assign(size_t{1} << 20, '\0');  // what a crash can leave
  struct Row {
    const char* name;
    ListBytes list;
    const char* says;
  } rows[] = {
      {"an empty file", ListBytes(), "an empty file, not a list"},
      {"a count of 0", ListBytes().truncate(4), "the entry count is 0: no ID line, not a list"},
      {"a megabyte of zeros", zeros, "the entry count is 0: no ID line, not a list"},
      {"the ID line alone", ListBytes::build({}), "no URL entries, only the ID line: it would"},
      {"the ID line and the date entry", ListBytes::build({{kDateInfoText, 0}}),
       "no URL entries, only the ID line and the date entry"},
  };
  for (const Row& row : rows) {
    const std::string path = write(row.list, "blocks-nothing.bin");
    Outcome v = vetter("list verify " + path);
    EXPECT_EQ(v.status, 1) << row.name << "\n" << v.out;
    EXPECT_NE(v.err.find(path + ": " + row.says), std::string::npos) << row.name << "\n" << v.err;
    EXPECT_EQ(load(path), OBERROK) << row.name << ": the refusal is verify's own";
  }
}

TEST_F(VetterList, DumpShowsTheIdLineTheDateEntryAndEveryEntry) {
  ASSERT_EQ(build("a.example sx\nb.example/dir GB,dr\nc.example/f.html u9\n",
                  "--serial 42 --date 1767225600")
                .status,
            0);
  Outcome d = vetter("list dump " + list_path());
  ASSERT_EQ(d.status, 0) << d.err;
  char id[64];
  std::snprintf(id, sizeof id, "id serial=42 crc=0x%08x\n", list_bytes().check_value());
  const std::string lines[] = {
      "count 5\n",
      id,
      "date 2026-01-01 00:00:00 UTC epoch=1767225600 key=" + hex_of(kDateInfoText) +
          " kind=0 flags=0x00\n",
      hex_of("A.EXAMPLE") + " sx kind=1 flags=0x00\n",
      hex_of("B.EXAMPLE/DIR") + " dr,gb kind=3 flags=0x00\n",
      hex_of("C.EXAMPLE/F.HTML") + " u9 kind=2 flags=0x00\n",
  };
  for (const std::string& line : lines) {
    EXPECT_NE(d.out.find(line), std::string::npos) << line << "in\n" << d.out;
  }
  EXPECT_TRUE(d.out.starts_with("count 5\n" + std::string(id))) << d.out;
  EXPECT_EQ(std::count(d.out.begin(), d.out.end(), '\n'), 6) << d.out;
}

TEST_F(VetterList, DumpShowsBitsOfNoCategoryAndFlags) {
  ListBytes list = ListBytes::build({{"A.EXAMPLE", listtest::kSex | 0x1, 0x3, 1}});
  Outcome d = vetter("list dump " + write(list, "odd.bin"));
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find(hex_of("A.EXAMPLE") + " sx,0x0000000000000001 kind=1 flags=0x03\n"),
            std::string::npos)
      << d.out;
}

TEST_F(VetterList, DumpRefusesAFileShorterThanItsCount) {
  ListBytes list = ListBytes::build({{"A.EXAMPLE", listtest::kSex}});
  list.set_count(5);
  Outcome d = vetter("list dump " + write(list, "short.bin"));
  EXPECT_EQ(d.status, 1);
  EXPECT_NE(d.err.find("the count says 5 entries, 124 bytes, but the file holds 52 bytes"),
            std::string::npos)
      << d.err;
  EXPECT_EQ(d.out, "");
}

TEST_F(VetterList, BlacklistFoldersGiveTheirMappedCategories) {
  const std::string root = dir_.file("bl");
  for (const char* folder : {"/ads", "/games", "/kids", "/empty"}) {
    std::filesystem::create_directories(root + folder);
  }
  text_file("bl/ads/domains", "ads.example\n\n# comment\nADS2.example.\n");
  text_file("bl/ads/urls", "ads.example/banner/\nads.example/x/y.gif\n");
  text_file("bl/games/domains", "play.example\nads.example\n");
  text_file("bl/kids/domains", "kids.example\n");
  Outcome b = vetter("list build -o " + list_path() +
                     " --dir --map ads=sx,nd --map=games=gm,empty=gb " + root);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find("note: " + root + ": skipped folders without --map: kids\n"),
            std::string::npos)
      << b.err;
  EXPECT_NE(b.err.find("note: " + root + "/empty: no domains or urls file"), std::string::npos)
      << b.err;

  const uint64_t ads = listtest::kSex | listtest::cat(4), games = listtest::cat(10);
  struct Row {
    const char* key_text;
    uint8_t kind;
    uint64_t categories;
  } rows[] = {
      {"ADS.EXAMPLE", 1, ads | games}, {"ADS2.EXAMPLE", 1, ads},   {"ADS.EXAMPLE/BANNER", 3, ads},
      {"ADS.EXAMPLE/X/Y.GIF", 2, ads}, {"PLAY.EXAMPLE", 1, games},
  };
  std::vector<OB_LISTENTRY> table = loaded();
  EXPECT_EQ(table.size(), std::size(rows) + 2);
  for (const Row& row : rows) {
    const OB_LISTENTRY* e = find_text(table, row.key_text);
    ASSERT_NE(e, nullptr) << row.key_text;
    EXPECT_EQ(e->kind, row.kind) << row.key_text;
    EXPECT_EQ(categories_of(*e), row.categories) << row.key_text;
  }
  EXPECT_EQ(find_text(table, "KIDS.EXAMPLE"), nullptr);
}

// A published archive is read as a stream: the list is byte for byte the one
// its unpacked folder gives, whatever order the archive holds its files in,
// and entries that could reach past its top folder are skipped: never read,
// followed or written.
TEST_F(VetterList, AnArchiveGivesTheListOfItsUnpackedFolder) {
  struct File {
    std::string name, text;
  } files[] = {
      {"ads/domains", "ads.example\n\n# comment\nADS2.example.\n"},
      {"ads/urls", "ads.example/banner/\nads.example/x/y.gif\n"},
      {"ads/usage", "black\n"},
      {"games/domains", "play.example\nads.example\n"},
      {"kids/domains", "kids.example\n"},
  };
  std::filesystem::create_directories(dir_.file("bl/empty"));
  for (const File& f : files) {
    std::filesystem::create_directories(dir_.file("bl/" + f.name.substr(0, f.name.find('/'))));
    text_file("bl/" + f.name, f.text);
  }
  // What the links point at: read, it would add a host.
  const std::string lure = text_file("lure.txt", "lure.example\n");
  // The build runs in work/, so that a name with ".." would land in the test's folder.
  const std::string work = dir_.file("work");
  std::filesystem::create_directories(work);
  const std::string archive = dir_.file("blacklists.tar.gz");
  {
    TarGz tar(archive);
    tar.file("README", "outside the top folder, before it\n");
    tar.folder("blacklists/");
    tar.file("blacklists/games/domains", "stale.example\n");  // unpacking keeps the later copy
    for (auto f = std::rbegin(files); f != std::rend(files); ++f) {
      tar.file("./blacklists/" + f->name, f->text);
    }
    tar.folder("blacklists/empty/");
    tar.symlink("blacklists/empty/domains", lure);
    tar.hard_link("blacklists/empty/urls", "blacklists/ads/domains");
    tar.symlink("blacklists/games/urls", "../../../lure.txt");
    tar.device("blacklists/kids/urls");
    tar.file("blacklists/../../escaped/domains", "escaped.example\n");
    tar.file("blacklists/ads/../../../escaped/urls", "escaped.example/x/\n");
    tar.file(dir_.file("absolute/games/domains"), "absolute.example\n");
    tar.file("other/games/domains", "other.example\n");
  }

  const std::string options = " --date 1767225600 --dir --map ads=sx,nd --map=games=gm,empty=gb ";
  Outcome unpacked =
      vetter("list build -o " + dir_.file("folder.list") + options + dir_.file("bl"));
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  std::vector<std::string> expected_tree = tree(dir_.path());
  expected_tree.push_back(list_path());
  std::sort(expected_tree.begin(), expected_tree.end());

  Outcome packed = vetter("list build -o " + list_path() + options + archive, work);
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(listtest::read_text(list_path()), listtest::read_text(dir_.file("folder.list")));
  EXPECT_EQ(loaded().size(), 7u) << "ID line, five URLs, date entry";
  EXPECT_EQ(tree(dir_.path()), expected_tree) << "written beside the list";
  for (const std::string& note :
       {archive + ": 9 entries skipped, never followed or written (symbolic links: 2, hard "
                  "links: 1, devices or pipes: 1, names with \"..\": 2, absolute names: 1, "
                  "outside the top folder: 2; the first: README)",
        archive + ":blacklists/empty: no domains or urls file",
        archive + ": blacklists/games/domains is in the archive more than once; its last copy "
                  "is read",
        archive + ": skipped folders without --map: kids"}) {
    EXPECT_NE(packed.err.find("note: " + note + "\n"), std::string::npos) << packed.err;
  }

  // An archive cut short (a download that broke off) writes nothing.
  std::string bytes = listtest::read_text(archive);
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
  std::filesystem::remove(list_path());
  Outcome cut = vetter("list build -o " + list_path() + options + archive);
  EXPECT_EQ(cut.status, 1) << cut.err;
  EXPECT_NE(cut.err.find("no list written"), std::string::npos) << cut.err;
  EXPECT_FALSE(std::filesystem::exists(list_path()));
}

// Runs vetter with `args` (no shell between), and the most memory it held, in
// KiB: the peak resident size the kernel kept for it.
Outcome run_measured(const std::vector<std::string>& args, const std::string& err_path,
                     long* max_rss_kib) {
  std::vector<char*> argv{const_cast<char*>(VETTER_BIN)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // An AddressSanitizer build keeps freed blocks back for a while (its
  // quarantine), which would count as held here: ask it not to. Other builds
  // ignore the setting.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) env_text.emplace_back(*e);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  env_text.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                     ":quarantine_size_mb=0");
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(126);
    ::execve(VETTER_BIN, argv.data(), env.data());
    ::_exit(127);
  }
  int st = 0;
  rusage usage{};
  EXPECT_EQ(::wait4(pid, &st, 0, &usage), pid);
  *max_rss_kib = usage.ru_maxrss;
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, "", listtest::read_text(err_path)};
}

// A download of a few hundred kilobytes can unpack to gigabytes of one line
// repeated: the build must hold what it keeps (one entry), not what it reads,
// and an archive that unpacks past --max-unpacked is refused.
TEST_F(VetterList, AnArchiveOfOneLineRepeatedIsBuiltInBoundedMemory) {
  constexpr size_t kCopies = 1'000'000;  // 24 MB of entries if each were held
  std::string repeated;
  repeated.reserve(kCopies * 12);
  for (size_t i = 0; i < kCopies; ++i) repeated += "ads.example\n";
  const std::string small = dir_.file("small.tar.gz"), large = dir_.file("large.tar.gz");
  {
    TarGz tar(small);
    tar.file("bl/ads/domains", "ads.example\n");
  }
  {
    TarGz tar(large);
    tar.file("bl/ads/domains", repeated);
    tar.file("bl/ads/urls", repeated.substr(0, 12 * 1000));  // merged into a run of its own
  }

  long small_kib = 0, large_kib = 0;
  const std::string err = dir_.file("stderr");
  Outcome base = run_measured(
      {"list", "build", "-o", dir_.file("small.list"), "--dir", "--map", "ads=sx", small}, err,
      &small_kib);
  ASSERT_EQ(base.status, 0) << base.err;
  Outcome b = run_measured({"list", "build", "-o", list_path(), "--dir", "--map", "ads=sx", large},
                           err, &large_kib);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find("URL entries 1,"), std::string::npos) << b.err;
  EXPECT_NE(b.err.find("URLs read 1001000, merged 1000999,"), std::string::npos) << b.err;
  EXPECT_EQ(loaded().size(), 3u) << "ID line, the domain, the date entry";
  // Holding every line read would take 24 MB more, twice over while the
  // archive's files are put in order.
  EXPECT_LT(large_kib - small_kib, 16 * 1024)
      << "peak KiB " << large_kib << " against " << small_kib << " for one line";

  const std::string before = listtest::read_text(list_path());
  Outcome capped =
      vetter("list build -o " + list_path() + " --max-unpacked 1 --dir --map ads=sx " + large);
  EXPECT_EQ(capped.status, 1) << capped.err;
  EXPECT_NE(capped.err.find(large + ": unpacks to more than 1 MiB, the most --max-unpacked allows"),
            std::string::npos)
      << capped.err;
  EXPECT_NE(capped.err.find("no list written"), std::string::npos) << capped.err;
  EXPECT_EQ(listtest::read_text(list_path()), before);
}

// A list is renamed into place, and a rename replaces whatever the name is:
// run as root, "-o /dev/null" would replace /dev/null. Only a regular file
// (or nothing) may be replaced; anything else is refused before any input is
// read and left exactly as it was, with no temporary file beside it.
TEST_F(VetterList, AnOutputThatIsNoRegularFileIsRefusedAndLeftAsItIs) {
  const std::string input = text_file("in.txt", "a.example sx\n");
  const std::string target = text_file("target", "what the link points at\n");
  const std::string out = dir_.file("out");
  std::filesystem::create_directories(out);
  struct Row {
    const char* is;
    std::function<bool(const std::string&)> make;
  } rows[] = {
      {"a pipe (FIFO)", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
      {"a symbolic link",
       [&](const std::string& p) { return ::symlink(target.c_str(), p.c_str()) == 0; }},
      {"a symbolic link",  // to nothing: the rename would create no file, it would replace the link
       [&](const std::string& p) { return ::symlink(dir_.file("none").c_str(), p.c_str()) == 0; }},
      {"a folder",
       [&](const std::string& p) {
         return std::filesystem::create_directory(p) && !text_file("out/x/kept", "").empty();
       }},
      // /dev/null's own numbers: what the audit replaced.
      {"a device node",
       [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
  };
  bool device_made = false;
  for (const Row& row : rows) {
    const std::string path = out + "/x";
    std::filesystem::remove_all(path);
    if (!row.make(path)) {
      ASSERT_EQ(std::string(row.is), "a device node") << std::strerror(errno);
      continue;  // mknod needs root
    }
    device_made |= std::string(row.is) == "a device node";
    struct stat st_before {};
    ASSERT_EQ(::lstat(path.c_str(), &st_before), 0);
    const std::vector<std::string> tree_before = tree(out);

    Outcome r = vetter("list build -o " + path + " " + input);
    EXPECT_EQ(r.status, 1) << row.is << "\n" << r.err;
    EXPECT_NE(r.err.find(path + " is " + row.is + "; only a regular file is replaced"),
              std::string::npos)
        << r.err;
    struct stat st_after {};
    ASSERT_EQ(::lstat(path.c_str(), &st_after), 0) << row.is;
    EXPECT_EQ(st_after.st_ino, st_before.st_ino) << row.is;
    EXPECT_EQ(st_after.st_mode, st_before.st_mode) << row.is;
    EXPECT_EQ(st_after.st_rdev, st_before.st_rdev) << row.is;
    EXPECT_EQ(tree(out), tree_before) << row.is;
  }
  EXPECT_EQ(listtest::read_text(target), "what the link points at\n");
  std::filesystem::remove_all(out + "/x");
  if (!device_made) GTEST_SKIP() << "the device node case needs root (mknod); the others passed";
}

// A mapped folder's list file that is there but cannot be read would leave
// its category out of the list, and the nightly update would install it: the
// build stops instead. (Root reads through any permission bits, so the
// faults made here are ones root meets too.)
TEST_F(VetterList, AMappedListFileThatCannotBeReadStopsTheBuild) {
  const std::string bl = dir_.file("bl");
  struct Row {
    const char* says;
    std::function<bool(const std::string&)> make;  // makes bl/ads/domains
  } rows[] = {
      {"a folder, not a list file",
       [](const std::string& p) { return std::filesystem::create_directory(p); }},
      {"a symbolic link to nothing",
       [&](const std::string& p) { return ::symlink(dir_.file("none").c_str(), p.c_str()) == 0; }},
      // Opened, a pipe would wait for a writer for ever.
      {"not a regular file", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
  };
  for (const Row& row : rows) {
    std::filesystem::remove_all(bl);
    std::filesystem::create_directories(bl + "/ads");
    std::filesystem::create_directories(bl + "/games");
    text_file("bl/ads/urls", "ads.example/banner/\n");
    text_file("bl/games/domains", "play.example\n");
    ASSERT_TRUE(row.make(bl + "/ads/domains")) << row.says;
    Outcome r = vetter("list build -o " + list_path() + " --dir --map ads=sx,games=gm " + bl);
    EXPECT_EQ(r.status, 1) << row.says << "\n" << r.err;
    EXPECT_NE(r.err.find(bl + "/ads/domains: " + row.says + "; no list written"), std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(list_path())) << row.says;
  }
}

TEST_F(VetterList, ProgressIsShownWhenAskedFor) {
  std::string text;
  for (int i = 0; i < 70000; ++i) text += "host" + std::to_string(i) + ".example sx\n";
  Outcome b = build(text, "--progress");
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find("\rvetter list build: 65536 lines read, 65536 entries, "), std::string::npos)
      << b.err.substr(0, 200);
}

TEST_F(VetterList, BadCommandLinesAreRefusedBeforeAnythingIsWritten) {
  std::filesystem::create_directories(dir_.file("bl/ads"));
  const std::string urls = text_file("in.txt", "a.example sx\n");
  const std::string out = " -o " + list_path() + " ";
  const std::string bl = dir_.file("bl");
  struct Row {
    std::string args;
    int status;
    const char* says;
  } rows[] = {
      {"list build " + urls, 2, "missing -o FILE"},
      {"list build" + out, 2, "missing INPUT"},
      {"list build --bogus" + out + urls, 2, "unknown option --bogus"},
      {"list build --serial x" + out + urls, 2, "--serial: expected a number"},
      {"list build --serial 4294967296" + out + urls, 2, "--serial: expected a number"},
      {"list build --date soon" + out + urls, 2, "--date: expected \"now\""},
      {"list build" + out + "--dir " + bl, 2, "--dir needs --map"},
      {"list build" + out + "--map ads=sx " + urls, 2, "--map is for --dir input"},
      {"list build" + out + "--dir --map ads=zz " + bl, 2, "--map ads: unknown category code"},
      {"list build" + out + "--dir --map =sx " + bl, 2, "folder name is missing"},
      {"list build" + out + "--dir --map ads=sx,ads=gb " + bl, 2, "mapped twice"},
      {"list build" + out + "--dir --map ads=sx --max-unpacked 0 " + bl, 2,
       "--max-unpacked: expected a number of MiB"},
      {"list build" + out + "--dir --map nosuch=sx " + bl, 1, "no folder nosuch"},
      {"list build" + out + dir_.file("missing.txt"), 1, "missing.txt: No such file"},
      {"list build" + out + bl, 1, "is a folder (give --dir"},
      {"list build" + out + "--dir --map ads=sx " + urls, 1, "Unrecognized archive format"},
      {"list install " + urls + " --config " + urls, 2, "missing --to LIST"},
      {"list install " + urls + " --to " + list_path(), 2, "missing --config CONFIG"},
      {"list verify", 2, "missing FILE"},
      {"list dump a b", 2, "expected one FILE"},
      {"list dump -x", 2, "unknown option -x"},
      {"list nosuch", 2, "unknown command \"list nosuch\""},
      {"list", 2, "vetter list build"},
  };
  for (const Row& row : rows) {
    Outcome r = vetter(row.args);
    EXPECT_EQ(r.status, row.status) << row.args << "\n" << r.err;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << row.args << "\n" << r.err;
    if (row.status == 2 && row.args.starts_with("list build")) {
      EXPECT_NE(r.err.find("usage: vetter list build -o FILE"), std::string::npos) << row.args;
    }
    EXPECT_FALSE(std::filesystem::exists(list_path())) << row.args;
  }
}

TEST_F(VetterList, HelpNamesEveryCommand) {
  Outcome r = vetter("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* command : {"vetter list build", "vetter list verify", "vetter list dump"}) {
    EXPECT_NE(r.out.find(command), std::string::npos) << command;
  }
  r = vetter("list build --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("usage: vetter list build -o FILE")) << r.out;
}

// The real UT1 blacklists: every domain of a mapped folder is found at depth 0,
// every URL at its full depth, with the folder's categories.
TEST_F(VetterList, CategorizeShowsTheFormThatMatchedAndWhichListAnswered) {
  ASSERT_EQ(build("casino.example gb\nnews.example/sport/ sp,nw\n").status, 0);
  const std::string site = text_file("site.txt", "mine.example exempt\nnews.example gm\n");
  Outcome c = vetter("categorize --list " + list_path() + " --site " + site +
                     " http://www.casino.example/poker http://news.example/sport/x.html "
                     "http://mine.example/ http://other.example/");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out,
            "url\tresult\tcodes\tnames\thit\tsource\n"
            "http://www.casino.example/poker\tOBFOUND\tgb\tGambling\tCASINO.EXAMPLE\tcontrol list\n"
            // The site list is searched first, over every form, so its host
            // entry wins over the control list's longer path.
            "http://news.example/sport/x.html\tOBFOUND\tgm\tGames\tNEWS.EXAMPLE\tsite list\n"
            "http://mine.example/\tOBFOUND\t-\t\tMINE.EXAMPLE\tsite list, exempt\n"
            "http://other.example/\tOBNOTFOUND\t-\t\t\t-\n");

  Outcome bad = vetter("categorize --list " + dir_.file("missing.bin") + " http://x/");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("OBERROPEN"), std::string::npos) << bad.err;
}

// An entry is keyed the way a request for it is read, so it meets the
// requests it names and no others, however it is spelled.
TEST_F(VetterList, EntriesMeetTheRequestsTheyName) {
  Outcome b = build(
      "esc.example/a%62c/ sx\n"
      "frag.example/page.html#top gb\n"
      "dots.example/a/../b/ dr\n"
      "host.example/go/http://victim.example/ sx\n"
      "2001:db8::1 gb\n"
      "2001:DB8:0::5/dir/ dr\n"
      "q.example/?v=1 sx\n"
      "r.example/r?u=http://victim2.example/ sx\n");
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find("note: 2 URLs with a query were refused: lookups key no query, so each "
                       "would cover every query of its page (the first: " +
                       dir_.file("urls.txt") + ":7: q.example/?v=1)"),
            std::string::npos)
      << b.err;
  EXPECT_NE(b.err.find("bad lines skipped 0, refused 2"), std::string::npos) << b.err;
  // The key as written stays beside the canonical one.
  std::vector<OB_LISTENTRY> table = loaded();
  EXPECT_NE(find_text(table, "ESC.EXAMPLE/A%62C"), nullptr);
  EXPECT_NE(find_text(table, "ESC.EXAMPLE/ABC"), nullptr);

  struct Row {
    const char* url;
    const char* hit;  // "" when no entry answers
  } rows[] = {
      {"http://esc.example/abc/page.html", "ESC.EXAMPLE/ABC"},
      // Both keys name the page; the canonical one answers a tie.
      {"http://esc.example/a%62c/x", "ESC.EXAMPLE/ABC"},
      {"http://esc.example/abd/", ""},
      {"http://esc.example/", ""},
      {"http://frag.example/page.html", "FRAG.EXAMPLE/PAGE.HTML"},
      {"http://frag.example/other.html", ""},
      {"http://dots.example/b/x", "DOTS.EXAMPLE/B"},
      {"http://dots.example/a/x", ""},
      {"http://host.example/go/http://victim.example/", "HOST.EXAMPLE/GO/HTTP:/VICTIM.EXAMPLE"},
      {"http://host.example/go/", ""},
      {"http://victim.example/", ""},
      {"http://[2001:db8::1]/x", "[2001:DB8::1]"},
      {"http://[2001:db8::2]/", ""},
      {"http://0.0.7.209/", ""},  // "2001" read as an address
      {"http://[2001:db8::5]/dir/x", "[2001:DB8::5]/DIR"},
      {"http://[2001:db8::5]/", ""},
      {"http://q.example/", ""},
      {"http://q.example/?v=1", ""},
      {"http://r.example/r", ""},
      {"http://victim2.example/", ""},
  };
  std::string urls;
  for (const Row& row : rows) urls += std::string(" '") + row.url + "'";
  Outcome c = vetter("categorize --list " + list_path() + urls);
  ASSERT_EQ(c.status, 0) << c.err;
  std::istringstream out(c.out);
  std::string line;
  std::getline(out, line);  // the heading
  for (const Row& row : rows) {
    ASSERT_TRUE(std::getline(out, line)) << row.url;
    const std::string expected = *row.hit != '\0' ? "\tOBFOUND\t" : "\tOBNOTFOUND\t";
    EXPECT_EQ(line.rfind(row.url + expected, 0), 0u) << line;
    if (*row.hit != '\0') {
      EXPECT_NE(line.find("\t" + std::string(row.hit) + "\tcontrol list"), std::string::npos)
          << line;
    }
  }
}

// Site-file entries are read as list entries are: an exemption written with
// escapes exempts the decoded request.
TEST_F(VetterList, SiteFileEntriesMeetTheRequestsTheyName) {
  ASSERT_EQ(build("mine.example sx\n").status, 0);
  const std::string site =
      text_file("site.txt",
                "mine.example/%61dmin/ exempt\nmine.example/a%2Db/page.html gb\n"
                "mine.example/?x=1 exempt\n");
  struct Row {
    const char* url;
    const char* answer;  // result, codes, names, hit and source
  } rows[] = {
      {"http://mine.example/admin/x", "OBFOUND\tsx\tSex\tMINE.EXAMPLE/ADMIN\tsite list, exempt"},
      {"http://mine.example/%61dmin/x", "OBFOUND\tsx\tSex\tMINE.EXAMPLE/ADMIN\tsite list, exempt"},
      {"http://mine.example/a-b/page.html",
       "OBFOUND\tgb\tGambling\tMINE.EXAMPLE/A-B/PAGE.HTML\tsite list"},
      // The entry with a query is refused, so it exempts nothing.
      {"http://mine.example/other", "OBFOUND\tsx\tSex\tMINE.EXAMPLE\tcontrol list"},
  };
  std::string urls;
  for (const Row& row : rows) urls += std::string(" '") + row.url + "'";
  Outcome c = vetter("categorize --list " + list_path() + " --site " + site + urls);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.err.find("some lines were not taken (OBERRINVURL)"), std::string::npos) << c.err;
  for (const Row& row : rows) {
    EXPECT_NE(c.out.find(std::string(row.url) + "\t" + row.answer + "\n"), std::string::npos)
        << row.url << "\n"
        << c.out;
  }
}

TEST_F(VetterList, InfoGivesSerialDateAgeAndEntriesPerCategory) {
  const long three_days_ago = static_cast<long>(time(nullptr)) - 3 * 86400 - 60;
  ASSERT_EQ(build("a.example gb\nb.example gb,sx\nc.example sx\n",
                  "--serial 12 --date " + std::to_string(three_days_ago))
                .status,
            0);
  Outcome i = vetter("list info " + list_path());
  ASSERT_EQ(i.status, 0) << i.err;
  EXPECT_NE(i.out.find("entries      5 (ID line included)\n"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find("serial       12\n"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find("loads        yes (OBERROK)\n"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find("age          3 days\n"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find("  sx  Sex                    2\n"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find("  gb  Gambling               2\n"), std::string::npos) << i.out;

  ListBytes b = list_bytes();
  b.flip_byte(ListBytes::offset(2), 0x04);  // a category bit of entry 2
  std::ofstream(list_path(), std::ios::binary).write(b.bytes.data(), b.bytes.size());
  i = vetter("list info " + list_path());
  EXPECT_EQ(i.status, 0);
  EXPECT_NE(i.out.find("loads        no (OBERRINVALID)\n"), std::string::npos) << i.out;
}

TEST_F(VetterList, RealBlacklistFoldersAreFoundByTheirKeys) {
  const std::string ut1 = std::string(SHARED_DATA_DIR) + "/lists/ut1";
  if (!std::filesystem::is_directory(ut1)) GTEST_SKIP() << ut1 << " is absent: no real lists";
  struct Map {
    const char* folder;
    uint64_t categories;
  } maps[] = {
      {"gambling", listtest::kGambling}, {"games", listtest::cat(10)},
      {"dating", listtest::cat(20)},     {"drogue", listtest::kDrugs},
      {"jobsearch", listtest::cat(8)},   {"webmail", listtest::cat(27)},
      {"sports", listtest::cat(9)},      {"adult", listtest::kSex},
  };
  Outcome b = vetter("list build -o " + list_path() +
                     " --dir --map gambling=gb,games=gm,dating=mm,drogue=dr,jobsearch=js,webmail=wm"
                     " --map sports=sp,adult=sx " +
                     ut1);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find("skipped folders without --map: audio-video, bank,"), std::string::npos)
      << b.err;
  EXPECT_NE(b.err.find("URLs with a query were refused"), std::string::npos) << b.err;
  EXPECT_EQ(vetter("list verify " + list_path()).status, 0);
  std::vector<OB_LISTENTRY> table = loaded();
  ASSERT_GT(table.size(), 2u);

  for (const Map& map : maps) {
    for (const char* file : {"domains", "urls"}) {
      std::ifstream in(ut1 + "/" + map.folder + "/" + file);
      const int depth = std::string(file) == "domains" ? 0 : OB_MAX_SEGMENTS;
      size_t read = 0, missing = 0;
      std::string line, first_missing;
      while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.find('?') < line.find('#')) continue;  // refused: a query
        ++read;
        OB_URLPARTS parts{};
        parse_url(&parts, line.c_str());
        build_key(&parts, depth, nullptr);
        const OB_LISTENTRY* e = find_key(table, parts.key);
        if (e == nullptr || (categories_of(*e) & map.categories) != map.categories) {
          if (missing++ == 0) first_missing = line;
        }
      }
      EXPECT_EQ(missing, 0u) << map.folder << "/" << file << ": " << missing << " of " << read
                             << " not found, first " << first_missing;
    }
  }
}

}  // namespace
