// Test fixtures for control lists, shared by the loader's and the storage
// routines' tests.
//
// A list is built from a readable table of rows (key text, categories, flags)
// through the engine's own key, encoder and CRC code, so a test says what is
// in the list rather than spelling bytes. ListBytes then damages it the ways
// real files go wrong (a flipped byte, entries out of order, a lying count, a
// cut-off tail), and fix_check_value() makes a damaged list pass the CRC so
// that the check under test is the one that has to catch it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "crc32.h"
#include "listformat.h"
#include "listwriter.h"
#include "obkey.h"
#include "oblog.h"
#include "obtypes.h"
#include "service.h"

namespace obrix {

namespace listtest {

// The category bit of row `index` of the category table (0-39).
constexpr uint64_t cat(int index) {
  return index < 30 ? uint64_t{1} << (index + 2) : uint64_t{1} << (index - 30 + 54);
}
inline constexpr uint64_t kSex = cat(0);
inline constexpr uint64_t kDrugs = cat(1);
inline constexpr uint64_t kGambling = cat(6);
inline constexpr uint64_t kUser0 = cat(30);

inline uint32_t lo(uint64_t categories) { return static_cast<uint32_t>(categories); }
inline uint32_t hi(uint64_t categories) { return static_cast<uint32_t>(categories >> 32); }

// One entry of a list, as a test writes it.
struct Row {
  const char* text;  // key text
  uint64_t categories;
  uint8_t flags = 0;
  uint8_t kind = 0;
};

inline OB_LISTENTRY make_entry(const Row& row) {
  OB_LISTENTRY e{};
  e.cat_lo = lo(row.categories);
  e.cat_hi = hi(row.categories);
  e.flags = row.flags;
  e.kind = row.kind;
  ob_key(row.text, e.key);
  return e;
}

inline bool same_entry(const OB_LISTENTRY& a, const OB_LISTENTRY& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The bytes of a list file. Entry 0 is the ID line; entry i starts at
// offset(i). Each damage helper returns *this so they chain.
class ListBytes {
 public:
  static ListBytes build(const std::vector<Row>& rows, uint32_t serial = 7) {
    std::vector<OB_LISTENTRY> entries;
    for (const Row& r : rows) entries.push_back(make_entry(r));
    sort_and_merge_entries(&entries);
    ListBytes list;
    list.bytes = encode_control_list(serial, entries);
    return list;
  }

  static size_t offset(size_t entry) { return kListCountSize + kListEntrySize * entry; }

  uint32_t count() const {
    uint32_t n;
    std::memcpy(&n, bytes.data(), sizeof n);
    return n;
  }
  OB_LISTENTRY entry(size_t i) const {
    OB_LISTENTRY e;
    std::memcpy(&e, bytes.data() + offset(i), sizeof e);
    return e;
  }
  uint32_t check_value() const { return id_check_value(entry(0)); }
  uint32_t serial() const { return id_serial(entry(0)); }
  // The index in the file of the entry whose key text is `text`.
  size_t index_of(const char* text) const {
    uint8_t key[kListKeySize];
    ob_key(text, key);
    for (size_t i = 1; offset(i + 1) <= bytes.size(); ++i) {
      if (std::memcmp(entry(i).key, key, sizeof key) == 0) return i;
    }
    ADD_FAILURE() << "no entry for " << text;
    return 0;
  }

  ListBytes& set_entry(size_t i, const OB_LISTENTRY& e) {
    std::memcpy(bytes.data() + offset(i), &e, sizeof e);
    return *this;
  }
  ListBytes& flip_byte(size_t n, uint8_t mask = 0x01) {
    bytes.at(n) = static_cast<char>(bytes.at(n) ^ mask);
    return *this;
  }
  ListBytes& swap_entries(size_t i, size_t j) {
    OB_LISTENTRY a = entry(i), b = entry(j);
    return set_entry(i, b).set_entry(j, a);
  }
  ListBytes& copy_key(size_t from, size_t to) {
    OB_LISTENTRY e = entry(to);
    std::memcpy(e.key, entry(from).key, kListKeySize);
    return set_entry(to, e);
  }
  ListBytes& set_count(uint32_t n) {
    std::memcpy(bytes.data(), &n, sizeof n);
    return *this;
  }
  ListBytes& set_serial(uint32_t serial) {
    OB_LISTENTRY id = entry(0);
    id.cat_lo = serial;
    return set_entry(0, id);
  }
  ListBytes& set_id_flags(uint8_t flags) {
    OB_LISTENTRY id = entry(0);
    id.flags = flags;
    return set_entry(0, id);
  }
  ListBytes& truncate(size_t size) {
    bytes.resize(size);
    return *this;
  }
  // Recomputes the check value over what the count says is there (or what
  // there is, if less), as an honest writer of these bytes would have.
  ListBytes& fix_check_value() {
    size_t end = std::min(bytes.size(), offset(count()));
    uint32_t running = crc32_add(bytes.data(), kListCountSize, crc32_init());
    if (end > offset(1)) running = crc32_add(bytes.data() + offset(1), end - offset(1), running);
    OB_LISTENTRY id = entry(0);
    id.cat_hi = crc32_term(running);
    return set_entry(0, id);
  }

  std::vector<char> bytes;
};

// A scratch directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "obrix_list_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_bytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The engine log switched on into "ob.log" in `dir` for the life of this
// object (the log is always written to the working directory).
class LogCapture {
 public:
  explicit LogCapture(const std::string& dir) : file_(dir + "/ob.log") {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) old_cwd_ = cwd;
    if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir;
    g_engine_log_on = 1;
    open_engine_log();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    close_engine_log();
    g_engine_log_on = 0;
    if (!old_cwd_.empty() && ::chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back";
  }
  std::string text() const { return read_text(file_); }

 private:
  std::string file_;
  std::string old_cwd_;
};

// Whether each of `pieces` occurs in `text` after the one before it.
inline ::testing::AssertionResult in_order(const std::string& text,
                                           std::initializer_list<std::string> pieces) {
  size_t at = 0;
  for (const std::string& piece : pieces) {
    const size_t found = text.find(piece, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing, in order: " << piece << "\nin:\n" << text;
    }
    at = found + piece.size();
  }
  return ::testing::AssertionSuccess();
}

// Memory routines that record what the engine asks of them. Blocks come
// filled with 0xA5, never zeroed, as a host's shared memory may be; the Nth
// allocation (1-based) fails when fail_at is N.
struct MemoryRoutines {
  int allocs = 0;
  int releases = 0;
  int foreign_releases = 0;  // blocks released that these routines never gave
  int fail_at = 0;
  std::vector<std::string> alloc_tags, release_tags;
  std::vector<size_t> sizes;
  std::set<void*> live;
  std::vector<void*> released;
  void* last_block = nullptr;

  static void* alloc(void* context, const char* tag, size_t size) {
    auto* self = static_cast<MemoryRoutines*>(context);
    ++self->allocs;
    self->alloc_tags.emplace_back(tag);
    self->sizes.push_back(size);
    if (self->allocs == self->fail_at) return nullptr;
    void* block = std::malloc(size == 0 ? 1 : size);
    std::memset(block, 0xA5, size);
    self->live.insert(block);
    self->last_block = block;
    return block;
  }
  static void release(void* context, const char* tag, void* block) {
    auto* self = static_cast<MemoryRoutines*>(context);
    ++self->releases;
    self->release_tags.emplace_back(tag);
    self->released.push_back(block);
    if (self->live.erase(block) == 0) {
      ++self->foreign_releases;
      return;
    }
    std::free(block);
  }
  ~MemoryRoutines() {
    for (void* block : live) std::free(block);
  }
};

// A service in a scratch directory, released after each test.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "no scratch directory";
    service_ = OB_Init();
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override {
    if (service_ != nullptr) {
      EXPECT_EQ(OB_FreeService(service_), OBERROK);
    }
  }

  std::string write(const ListBytes& list, const std::string& name = "list.bin") {
    std::string path = dir_.file(name);
    write_bytes(path, list.bytes);
    return path;
  }
  OB_RC load(const std::string& path, OB_TYPES* filter = nullptr) {
    return OB_LoadControlList(service_, filter, path.c_str());
  }
  // The loaded table, ID line first.
  std::vector<OB_LISTENTRY> table() const {
    if (service_->cntl_table == nullptr) return {};
    return std::vector<OB_LISTENTRY>(service_->cntl_table,
                                     service_->cntl_table + service_->cntl_count);
  }
  bool has_no_list() const { return service_->cntl_table == nullptr && service_->cntl_count == 0; }

  TempDir dir_;
  OB_SERVICE* service_ = nullptr;
};

// The controls of a type set, as control numbers.
inline uint32_t controls(std::initializer_list<int> numbers) {
  uint32_t word = 0;
  for (int n : numbers) word |= ob_control_bit(n);
  return word;
}

// A type set usable as a load filter.
inline OB_TYPES filter_of(uint64_t categories, uint32_t controls = 0) {
  OB_TYPES t;
  OB_InitTypeArea(&t);
  t.cat_lo = lo(categories);
  t.cat_hi = hi(categories);
  t.control = controls;
  return t;
}

}  // namespace listtest

}  // namespace obrix
