// Storage routines: installing memory and mapped-file routines, loading the
// control list through the engine's own mapped-file routines and through a
// host's, and what each failure leaves behind.
#include "obext.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "list_fixture.h"
#include "obcload.h"

namespace obrix {

namespace listtest {
namespace {

// Four rows make a table of five entries: the ID line sits at index 0 and the rows' entries follow
// it. Expected counts are therefore kRows.size() + 1.
const std::vector<Row> kRows = {
    {"WWW.A.EXAMPLE", kSex},
    {"WWW.B.EXAMPLE", kDrugs, kEntryKeep},
    {"WWW.C.EXAMPLE/PATH", kUser0, kEntryExempt, 3},
    {"WWW.D.EXAMPLE", kGambling},
};

// Counts every linked node, including those map_file_copy links for attempts that mapped nothing.
int count_nodes(const MapNode* head) {
  int n = 0;
  for (; head != nullptr; head = head->next) ++n;
  return n;
}

// Mapped-file routines of a "host" that record every call. A file is "mapped"
// by copying it into a block of exactly its size, so reading past the end of
// what was mapped is caught by AddressSanitizer.
struct MapRoutines {
  int opens = 0;        // three-argument open
  int sized_opens = 0;  // open with size
  int closes = 0;
  int foreign_closes = 0;  // bases closed that these routines never gave
  // Tags in call order. An open that fails is counted in opens or sized_opens but leaves no tag or
  // path, since map() records those.
  std::vector<std::string> open_tags, close_tags;
  std::vector<std::string> paths;
  // Blocks given out and not yet closed, by base, with the size of the bytes they hold. close()
  // takes a block out, so an empty map means that every mapping came back.
  std::map<void*, size_t> live;
  void* last_base = nullptr;
  // When set, the three-argument open maps these bytes whatever the path.
  const std::vector<char>* fixed_bytes = nullptr;

  void* map(const char* tag, const char* path, const std::vector<char>& bytes) {
    open_tags.emplace_back(tag);
    paths.emplace_back(path);
    // malloc(0) may return null, which a caller would take for a failed open. One byte keeps an
    // empty file a successful mapping of size 0, which the "nothing at all" case relies on.
    void* base = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (!bytes.empty()) std::memcpy(base, bytes.data(), bytes.size());
    live[base] = bytes.size();
    last_base = base;
    return base;
  }
  // Static, so that it can be installed as a plain function pointer; the object comes back through
  // the context given at installation.
  static void* open(void* context, const char* tag, const char* path) {
    auto* self = static_cast<MapRoutines*>(context);
    ++self->opens;
    // Tested before the path is looked at, so that a path naming no file can still give a mapping.
    if (self->fixed_bytes != nullptr) return self->map(tag, path, *self->fixed_bytes);
    if (::access(path, R_OK) != 0) return nullptr;
    std::string text = read_text(path);
    return self->map(tag, path, std::vector<char>(text.begin(), text.end()));
  }
  static void* open_with_size(void* context, const char* tag, const char* path, size_t* size) {
    auto* self = static_cast<MapRoutines*>(context);
    ++self->sized_opens;
    *size = 0;
    // Null reports the failure, with the size already set to 0 and the call already counted.
    if (::access(path, R_OK) != 0) return nullptr;
    std::string text = read_text(path);
    *size = text.size();
    return self->map(tag, path, std::vector<char>(text.begin(), text.end()));
  }
  static void close(void* context, const char* tag, void* base) {
    auto* self = static_cast<MapRoutines*>(context);
    ++self->closes;
    self->close_tags.emplace_back(tag);
    // A base these routines never gave, or one closed twice, is counted and not freed, so the
    // mistake shows as a failed expectation instead of damaging the heap.
    if (self->live.erase(base) == 0) {
      ++self->foreign_closes;
      return;
    }
    std::free(base);
  }
  ~MapRoutines() {
    // Frees what was never closed, so that a lost mapping is reported once, by the tests' checks
    // on live, and not a second time as a leak.
    for (auto& [base, size] : live) std::free(base);
  }
};

class HostMapping : public ListTest {
 protected:
  // The base teardown has to come first: the checks below ask whether every mapping has been
  // closed by then. map_ is the context the service was given, so it has to outlive any close
  // call.
  void TearDown() override {
    ListTest::TearDown();
    service_ = nullptr;
    EXPECT_EQ(map_.foreign_closes, 0);
    EXPECT_TRUE(map_.live.empty()) << "every mapping was closed";
  }
  MapRoutines map_;
};

// ---- Installing ------------------------------------------------------------------

using Installing = ListTest;

// One installation attempt, by name.
struct Install {
  const char* name;
  // Takes both contexts and uses the one for its kind, so a test can loop over the kinds with the
  // same arguments.
  std::function<OB_RC(OB_SERVICE*, MapRoutines*, MemoryRoutines*)> call;
};
const Install kMemory{"memory routines", [](OB_SERVICE* s, MapRoutines*, MemoryRoutines* m) {
                        return OB_SharedMemRoutines(s, m, MemoryRoutines::alloc,
                                                    MemoryRoutines::release);
                      }};
const Install kMapped{"mapped-file routines", [](OB_SERVICE* s, MapRoutines* m, MemoryRoutines*) {
                        return OB_MappedFileRoutines(s, m, MapRoutines::open, MapRoutines::close);
                      }};
// Sets the same engine flag as kMapped but stores its open routine in map_open_size and leaves
// map_open alone.
const Install kMappedEx{
    "mapped-file routines with size", [](OB_SERVICE* s, MapRoutines* m, MemoryRoutines*) {
      return OB_MappedFileRoutinesEx(s, m, MapRoutines::open_with_size, MapRoutines::close);
    }};

TEST_F(Installing, EachKindRefusesTheOther) {
  struct Case {
    Install first, second;
    uint32_t flags;  // engine flags after both
  };
  const Case cases[] = {
      {kMemory, kMapped, kFlagMemoryRoutines},
      {kMemory, kMappedEx, kFlagMemoryRoutines},
      {kMapped, kMemory, kFlagMapRoutines},
      {kMappedEx, kMemory, kFlagMapRoutines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first.name) + " then " + c.second.name);
    // A kind stays installed for the life of a service, so each pair needs a fresh one.
    OB_SERVICE* s = OB_Init();
    ASSERT_NE(s, nullptr);
    MapRoutines map;
    MemoryRoutines mem;
    EXPECT_EQ(c.first.call(s, &map, &mem), OBERROK);
    EXPECT_EQ(c.second.call(s, &map, &mem), OBERRINVALID);
    // The refused call returns on the other kind's flag before it stores anything, so only the
    // first kind's flag is set.
    EXPECT_EQ(s->engine_flags, c.flags);
    // The same kind again is accepted.
    EXPECT_EQ(c.first.call(s, &map, &mem), OBERROK);
    // Freed while map and mem are still in scope, because the service holds their addresses as
    // contexts.
    EXPECT_EQ(OB_FreeService(s), OBERROK);
  }
}

// The expected leftovers follow the order in which the installers store and check: context, then
// the allocate or open routine, then the release or close routine. The first one missing ends the
// call, so what comes after it stays unset.
TEST_F(Installing, AMissingRoutineStoresWhatCameBeforeItAndSetsNoFlag) {
  // Only its address is used, as a value to recognise in the service; no routine is called with
  // it.
  int context = 0;
  struct Case {
    const char* name;
    std::function<OB_RC(OB_SERVICE*)> call;
    std::function<bool(const OB_SERVICE*)> stored;  // what the failed call left
  };
  const Case cases[] = {
      {"memory: no allocate routine",
       [&](OB_SERVICE* s) { return OB_SharedMemRoutines(s, &context, nullptr, nullptr); },
       [&](const OB_SERVICE* s) { return s->mem_context == &context && s->mem_alloc == nullptr; }},
      {"memory: no release routine",
       [&](OB_SERVICE* s) {
         return OB_SharedMemRoutines(s, &context, MemoryRoutines::alloc, nullptr);
       },
       [&](const OB_SERVICE* s) {
         return s->mem_context == &context && s->mem_alloc == MemoryRoutines::alloc &&
                s->mem_release == nullptr;
       }},
      {"mapped: no open routine",
       [&](OB_SERVICE* s) {
         // A close routine is given here, yet map_close must stay null: the missing open routine
         // ends the call before close is stored.
         return OB_MappedFileRoutines(s, &context, nullptr, MapRoutines::close);
       },
       [&](const OB_SERVICE* s) {
         return s->map_context == &context && s->map_open == nullptr && s->map_close == nullptr;
       }},
      {"mapped: no close routine",
       [&](OB_SERVICE* s) {
         return OB_MappedFileRoutines(s, &context, MapRoutines::open, nullptr);
       },
       [&](const OB_SERVICE* s) {
         return s->map_context == &context && s->map_open == MapRoutines::open &&
                s->map_close == nullptr;
       }},
      {"mapped with size: no open routine",
       [&](OB_SERVICE* s) {
         return OB_MappedFileRoutinesEx(s, &context, nullptr, MapRoutines::close);
       },
       [&](const OB_SERVICE* s) {
         return s->map_context == &context && s->map_open_size == nullptr &&
                s->map_close == nullptr;
       }},
      {"mapped with size: no close routine",
       [&](OB_SERVICE* s) {
         return OB_MappedFileRoutinesEx(s, &context, MapRoutines::open_with_size, nullptr);
       },
       [&](const OB_SERVICE* s) {
         return s->map_context == &context && s->map_open_size == MapRoutines::open_with_size &&
                s->map_close == nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OB_SERVICE* s = OB_Init();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(c.call(s), OBERRINVALID);
    EXPECT_EQ(s->engine_flags, 0u);
    EXPECT_TRUE(c.stored(s));
    // Nothing was installed, so either kind can still be.
    MapRoutines map;
    MemoryRoutines mem;
    // Works after a failed mapped-file attempt too, since the installers test the engine flags and
    // not the pointers left behind.
    EXPECT_EQ(kMemory.call(s, &map, &mem), OBERROK);
    EXPECT_EQ(OB_FreeService(s), OBERROK);
  }
}

TEST_F(Installing, BadServiceIsRefused) {
  // As large as a service and zero after the four bytes of a wrong tag, so that anything a refused
  // call stored would show.
  char fake[sizeof(OB_SERVICE)] = "OBTP";
  auto* bad = reinterpret_cast<OB_SERVICE*>(fake);
  MapRoutines map;
  MemoryRoutines mem;
  for (const Install& i : {kMemory, kMapped, kMappedEx}) {
    SCOPED_TRACE(i.name);
    EXPECT_EQ(i.call(nullptr, &map, &mem), OBERRNULL);
    EXPECT_EQ(i.call(bad, &map, &mem), OBERRINVHANDLE);
  }
  // For a bad handle the load passes a null context and lets the installation report the error, so
  // the path is never opened.
  EXPECT_EQ(OB_LoadMMAPControlList(nullptr, nullptr, "x"), OBERRNULL);
  EXPECT_EQ(OB_LoadMMAPControlList(bad, nullptr, "x"), OBERRINVHANDLE);
  // Skips the four tag bytes; the rest, where contexts, routines and flags would go, must still be
  // zero.
  EXPECT_EQ(std::string(fake + 4, sizeof fake - 4), std::string(sizeof fake - 4, '\0'));
}

// The failed call leaves map_open stored but the flag clear. Loading has to go by the flag, or it
// would call an open routine that has no close routine to match.
TEST_F(HostMapping, FailedMappedInstallLeavesLoadsOnTheHeap) {
  ASSERT_EQ(OB_MappedFileRoutines(service_, &map_, MapRoutines::open, nullptr), OBERRINVALID);
  ListBytes list = ListBytes::build(kRows);
  ASSERT_EQ(load(write(list)), OBERROK);
  EXPECT_EQ(map_.opens + map_.sized_opens, 0);
  // This field tells the two ways of loading apart: a disk load puts the check value into the ID
  // line, while a mapped list keeps the line as the file has it.
  EXPECT_EQ(table()[0].cat_lo, list.check_value()) << "the ID line was rewritten: a disk load";
}

// The size variant neither clears nor replaces map_open, so after both calls the service holds two
// open routines. The three-argument one is used even though the installation that stored it
// failed.
TEST_F(HostMapping, ALeftOverOpenRoutineIsPreferredOnceTheKindIsInstalled) {
  ASSERT_EQ(OB_MappedFileRoutines(service_, &map_, MapRoutines::open, nullptr), OBERRINVALID);
  ASSERT_EQ(
      OB_MappedFileRoutinesEx(service_, &map_, MapRoutines::open_with_size, MapRoutines::close),
      OBERROK);
  ListBytes list = ListBytes::build(kRows);
  LogCapture log(dir_.path());
  ASSERT_EQ(load(write(list)), OBERROK);
  EXPECT_EQ(map_.opens, 1);
  EXPECT_EQ(map_.sized_opens, 0);
  EXPECT_NE(log.text().find("Memory Map list.\n"), std::string::npos);
}

TEST_F(Installing, InstallingRoutinesReleasesAHeapListThroughTheHeap) {
  const std::string path = write(ListBytes::build(kRows));
  for (const Install& i : {kMemory, kMapped, kMappedEx}) {
    SCOPED_TRACE(i.name);
    OB_SERVICE* s = OB_Init();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(OB_LoadControlList(s, nullptr, path.c_str()), OBERROK);
    MapRoutines map;
    MemoryRoutines mem;
    // The installation releases the list before it sets the new flag, because the release path
    // picks its routine by the flags.
    ASSERT_EQ(i.call(s, &map, &mem), OBERROK);
    // The heap table never reaches the new routines (AddressSanitizer would
    // also report it leaked if it were simply dropped).
    EXPECT_EQ(s->cntl_table, nullptr);
    EXPECT_EQ(s->cntl_count, 0);
    // This load goes through the routines just installed, and freeing the service must hand its
    // storage back to them, which the empty live maps below show.
    EXPECT_EQ(OB_LoadControlList(s, nullptr, path.c_str()), OBERROK);
    EXPECT_EQ(OB_FreeService(s), OBERROK);
    EXPECT_EQ(map.foreign_closes, 0);
    EXPECT_EQ(mem.foreign_releases, 0);
    EXPECT_TRUE(map.live.empty());
    EXPECT_TRUE(mem.live.empty());
  }
}

// ---- The engine's own mapped-file routines ---------------------------------------

class EngineMapping : public ListTest {
 protected:
  // Installs the engine's own routines and loads in one call. It can be repeated on one service,
  // since installing the same kind again is accepted.
  OB_RC load_mapped(const std::string& path) {
    return OB_LoadMMAPControlList(service_, nullptr, path.c_str());
  }
  const MapNode* nodes() const { return service_->map_nodes; }
};

TEST_F(EngineMapping, ListIsUsedInPlace) {
  ListBytes list = ListBytes::build(kRows, 31);
  const std::string path = write(list);
  ASSERT_EQ(load_mapped(path), OBERROK);
  EXPECT_NE(service_->engine_flags & kFlagMapRoutines, 0u);
  // The context is the address of the list head inside the service, so the routines push and
  // unlink nodes there directly.
  EXPECT_EQ(service_->map_context, &service_->map_nodes);
  ASSERT_EQ(count_nodes(nodes()), 1);
  EXPECT_STREQ(nodes()->tag, "OBCNTL");
  EXPECT_EQ(nodes()->size, list.bytes.size());
  // The node keeps the descriptor of the mapped copy open until the copy is unmapped.
  EXPECT_GE(nodes()->fd, 0);
  // The table begins four bytes into the mapping, right after the entry count, which shows that
  // the entries were not copied to a block of their own.
  EXPECT_EQ(static_cast<char*>(nodes()->base) + 4, reinterpret_cast<char*>(service_->cntl_table));
  std::vector<OB_LISTENTRY> t = table();
  ASSERT_EQ(t.size(), kRows.size() + 1);
  // The ID line stays as the file has it: serial, check value.
  for (size_t i = 0; i < t.size(); ++i) EXPECT_TRUE(same_entry(t[i], list.entry(i))) << i;
  EXPECT_EQ(read_text(path), std::string(list.bytes.begin(), list.bytes.end()))
      << "the engine never writes into the mapping";
}

// Each list is loaded once, then its file is emptied and rewritten while the service still holds
// it. The entries must read as loaded after each step, because what is mapped is a copy and not
// the file.
TEST_F(EngineMapping, TheListHeldIsTheListLoadedWhateverBecomesOfItsFile) {
  const ListBytes list = ListBytes::build(kRows);
  // A memory file, reached through /proc: no unnamed file can be made beside
  // it, so its copy is held in memory.
  const int memory = ::memfd_create("list", MFD_CLOEXEC);
  ASSERT_GE(memory, 0);
  const std::string in_memory = "/proc/self/fd/" + std::to_string(memory);
  write_bytes(in_memory, list.bytes);
  for (const std::string& path : {write(list), in_memory}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(load_mapped(path), OBERROK);
    // Reads every entry again from the held table. Were the file itself mapped, reading after the
    // truncation would end the process with SIGBUS.
    auto expect_as_loaded = [&] {
      const std::vector<OB_LISTENTRY> t = table();
      ASSERT_EQ(t.size(), kRows.size() + 1);
      for (size_t i = 0; i < t.size(); ++i) EXPECT_TRUE(same_entry(t[i], list.entry(i))) << i;
    };
    // Emptied, as cp does before it writes: the file's own pages would be gone.
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    expect_as_loaded();
    // Rewritten in place with a list of the same length.
    write_bytes(path, ListBytes(list).flip_byte(ListBytes::offset(2)).fix_check_value().bytes);
    expect_as_loaded();
  }
  ::close(memory);
}

TEST_F(EngineMapping, FilterDoesNotApply) {
  const std::string path = write(ListBytes::build(kRows));
  ASSERT_EQ(load_mapped(path), OBERROK);
  OB_TYPES filter = filter_of(kUser0);
  // The flag is still set, so this plain load maps the list as well. Only one row carries kUser0,
  // yet all five entries stay, since a list used in place is not filtered.
  ASSERT_EQ(load(path, &filter), OBERROK);
  EXPECT_EQ(service_->cntl_count, int32_t(kRows.size() + 1));
}

TEST_F(EngineMapping, LoadingAgainUnmapsTheFirstMapping) {
  const std::string first = write(ListBytes::build(kRows), "first.bin");
  const std::string second = write(ListBytes::build({{"ONLY.EXAMPLE", kSex}}), "second.bin");
  ASSERT_EQ(load_mapped(first), OBERROK);
  ASSERT_EQ(load_mapped(second), OBERROK);
  // One node, not two: the mapping of the first list was closed. The new count of 2 is the ID line
  // and the single entry.
  ASSERT_EQ(count_nodes(nodes()), 1);
  EXPECT_EQ(service_->cntl_count, 2);
  EXPECT_EQ(static_cast<char*>(nodes()->base) + 4, reinterpret_cast<char*>(service_->cntl_table));
}

TEST_F(EngineMapping, UnloadReleasesTheMapping) {
  ASSERT_EQ(load_mapped(write(ListBytes::build(kRows))), OBERROK);
  LogCapture log(dir_.path());
  OB_UnloadControlList(service_);
  EXPECT_TRUE(has_no_list());
  EXPECT_EQ(count_nodes(nodes()), 0);
  EXPECT_NE(log.text().find("OB_UnloadCtlList: Unloading memory mapped control list\n"),
            std::string::npos);
  OB_UnloadControlList(service_);  // nothing held: nothing happens
  EXPECT_EQ(count_nodes(nodes()), 0);
}

TEST_F(EngineMapping, DamagedListsAreRefusedAndUnmapped) {
  const ListBytes good = ListBytes::build(kRows);
  struct Case {
    const char* name;
    ListBytes list;
    OB_RC rc;
    // Entries held after the load, with the ID line counted.
    int32_t count;
  };
  // The intact list is 4 + 5 x 24 = 124 bytes. Cutting one byte leaves 123 for five entries, and a
  // count of six asks for 148, so both are refused by size, the second although its check value
  // was made to match. The serial lies outside the check value, so changing it does no harm. A
  // count of 0 loads without error but leaves no list.
  const Case cases[] = {
      {"untouched", good, OBERROK, int32_t(kRows.size() + 1)},
      {"serial changed", ListBytes(good).set_serial(5), OBERROK, int32_t(kRows.size() + 1)},
      // Only the check value is checked on this path, not the order.
      {"entries swapped, check value fixed", ListBytes(good).swap_entries(1, 2).fix_check_value(),
       OBERROK, int32_t(kRows.size() + 1)},
      {"category bit changed", ListBytes(good).flip_byte(ListBytes::offset(2)), OBERRINVALID, 0},
      {"last byte cut off", ListBytes(good).truncate(good.bytes.size() - 1), OBERRINVALID, 0},
      {"count raised, check value fixed",
       ListBytes(good).set_count(good.count() + 1).fix_check_value(), OBERRINVALID, 0},
      {"count 0xFFFFFFFF", ListBytes(good).set_count(0xFFFFFFFFu), OBERRINVALID, 0},
      {"count 0", ListBytes(good).set_count(0), OBERROK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one service, so a refused load must also let go of the list held from the
    // case before: the count falls to 0 and no node is left.
    EXPECT_EQ(load_mapped(write(c.list)), c.rc);
    EXPECT_EQ(service_->cntl_count, c.count);
    EXPECT_EQ(count_nodes(nodes()), c.count > 0 ? 1 : 0) << "only a held list stays mapped";
    if (c.count == 0) {
      EXPECT_TRUE(has_no_list());
    }
  }
}

TEST_F(EngineMapping, CrcMismatchIsLogged) {
  ListBytes list = ListBytes::build(kRows, 9);
  // Changed after the check value was built and without fixing it, so the two values in the log
  // differ.
  list.flip_byte(ListBytes::offset(1));
  const std::string path = write(list);
  LogCapture log(dir_.path());
  ASSERT_EQ(load_mapped(path), OBERRINVALID);
  const std::string text = log.text();
  // Each line is looked for anywhere in the log, so their order is not tested. The two CRC lines
  // are matched only up to the value. Five entries are the four rows and the ID line.
  for (const char* line :
       {"OB_LoadMMAPControlList\n", "OB_MappedFileRoutinesEx returned:OBERROK\n", "Entries = 5\n",
        "List SN = 9\n", "List CRC = 0x", "Calculated CRC = 0x", "ERROR: CRC's do NOT match!\n",
        "OB_LoadMMAPControlList returned:OBERRINVALID\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << text;
  }
}

TEST_F(EngineMapping, FilesThatCannotBeMapped) {
  // A file this process may read but not map for writing: a memory file
  // sealed against writes. (The tests run as root, so permission bits would
  // not stop the open.)
  const ListBytes list = ListBytes::build(kRows);
  int sealed = ::memfd_create("sealed-list", MFD_ALLOW_SEALING | MFD_CLOEXEC);
  ASSERT_GE(sealed, 0);
  ASSERT_EQ(::write(sealed, list.bytes.data(), list.bytes.size()), ssize_t(list.bytes.size()));
  // The seals go on after the write, which F_SEAL_WRITE would refuse. The file still opens for
  // reading and writing, but a shared writable mapping of it fails.
  ASSERT_EQ(::fcntl(sealed, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK), 0);
  const std::string sealed_path = "/proc/self/fd/" + std::to_string(sealed);
  // An empty file opens, but its node keeps size 0 and mmap refuses a length of zero, so it counts
  // as not mapped.
  write_bytes(dir_.file("empty"), {});

  struct Case {
    const char* name;
    std::string path;
    // The size is recorded before the mapping is tried, so the sealed file leaves its full length
    // although its base is null. A path that does not open leaves 0.
    size_t node_size;  // the size the failed attempt recorded
  };
  const Case cases[] = {
      {"no such file", dir_.file("missing.bin"), 0},
      {"a directory", dir_.path(), 0},
      {"sealed against writes", sealed_path, list.bytes.size()},
      {"empty: nothing to map", dir_.file("empty"), 0},
  };
  // Readable as an ordinary list first.
  ASSERT_EQ(load(sealed_path), OBERROK);
  int attempts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_mapped(c.path), OBERROPEN);
    EXPECT_TRUE(has_no_list());
    // Each attempt leaves a node without a mapping, newest first.
    ++attempts;
    // Nodes of failed attempts pile up, since unmap_file_copy finds nodes by their base and takes
    // nothing for a null one.
    ASSERT_EQ(count_nodes(nodes()), attempts);
    EXPECT_EQ(nodes()->base, nullptr);
    EXPECT_EQ(nodes()->fd, -1);
    EXPECT_EQ(nodes()->size, c.node_size);
    EXPECT_STREQ(nodes()->tag, "OBCNTL");
  }
  ::close(sealed);
}

TEST_F(EngineMapping, FreeOfAnUnknownAddressChangesNothing) {
  const ListBytes list = ListBytes::build(kRows);
  ASSERT_EQ(load_mapped(write(list)), OBERROK);
  const MapNode before = *nodes();
  int never_mapped = 0;
  // Three kinds of wrong address: one never mapped, null, and the table itself, which lies four
  // bytes past the base. Only the exact base that was returned closes a mapping.
  for (void* address : {static_cast<void*>(&never_mapped), static_cast<void*>(nullptr),
                        static_cast<void*>(service_->cntl_table)}) {
    testing::internal::CaptureStderr();
    unmap_file_copy(&service_->map_nodes, "OBCNTL", address);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " free invalid address\n");
    ASSERT_EQ(count_nodes(nodes()), 1);
    EXPECT_EQ(nodes()->base, before.base);
    EXPECT_EQ(nodes()->fd, before.fd);
  }
  EXPECT_TRUE(same_entry(service_->cntl_table[1], list.entry(1))) << "still mapped";
}

TEST(MapFileCopy, MissingFileLinksANodeWithoutAddress) {
  TempDir dir;
  MapNode* head = nullptr;
  // Any value but 0, so the check below proves that the failed call wrote the size.
  size_t size = 123;
  EXPECT_EQ(map_file_copy(&head, "OBSITE1", dir.file("missing").c_str(), &size), nullptr);
  EXPECT_EQ(size, 0u);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->next, nullptr);
  EXPECT_EQ(head->base, nullptr);
  EXPECT_EQ(head->fd, -1);
  EXPECT_STREQ(head->tag, "OBSITE1");
  // Freed by hand: with a null base the node cannot be released through unmap_file_copy.
  std::free(head);
}

TEST(MapFileCopy, MapsNewestFirstAndFreesByAddress) {
  TempDir dir;
  const ListBytes list = ListBytes::build(kRows);
  write_bytes(dir.file("a"), list.bytes);
  // Not a list at all: the routine maps any file that is not empty, and checking the content is
  // left to the load.
  write_bytes(dir.file("b"), std::vector<char>(5000, 'b'));
  MapNode* head = nullptr;
  size_t size_a = 0, size_b = 0;
  void* a = map_file_copy(&head, "A", dir.file("a").c_str(), &size_a);
  void* b = map_file_copy(&head, "B", dir.file("b").c_str(), &size_b);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(size_a, list.bytes.size());
  EXPECT_EQ(size_b, 5000u);
  EXPECT_EQ(std::memcmp(a, list.bytes.data(), size_a), 0);
  ASSERT_EQ(count_nodes(head), 2);
  EXPECT_EQ(head->base, b);
  // Removes the older node, behind the head, so the link inside b's node has to be mended;
  // removing b afterwards has to reset the head itself.
  unmap_file_copy(&head, "A", a);
  ASSERT_EQ(count_nodes(head), 1);
  EXPECT_EQ(head->base, b);
  unmap_file_copy(&head, "B", b);
  EXPECT_EQ(head, nullptr);
}

// Memory routines are already installed, so the mapped-file kind is refused and the load ends
// there. No allocation is asked for, because the list is never read. The 1008 in the log is
// OBERRINVALID as a number.
TEST_F(EngineMapping, SetupFailureIsLogged) {
  MemoryRoutines mem;
  ASSERT_EQ(OB_SharedMemRoutines(service_, &mem, MemoryRoutines::alloc, MemoryRoutines::release),
            OBERROK);
  LogCapture log(dir_.path());
  EXPECT_EQ(load_mapped(write(ListBytes::build(kRows))), OBERRINVALID);
  EXPECT_EQ(service_->engine_flags & kFlagMapRoutines, 0u);
  EXPECT_NE(log.text().find("Error: Memory Mapped setup Failed 1008\n"), std::string::npos);
  EXPECT_EQ(mem.allocs, 0);
}

TEST_F(EngineMapping, AfterAHeapLoad) {
  const std::string path = write(ListBytes::build(kRows));
  ASSERT_EQ(load(path), OBERROK);
  // Had the heap table been passed to unmap_file_copy, no node would match it and "free invalid
  // address" would appear here.
  testing::internal::CaptureStderr();
  ASSERT_EQ(load_mapped(path), OBERROK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the heap table went to the heap";
  EXPECT_EQ(count_nodes(nodes()), 1);
}

// ---- A host's mapped-file routines -----------------------------------------------

TEST_F(HostMapping, OpenWithSizeGetsTagAndPathAndCloseGetsTheBase) {
  ASSERT_EQ(
      OB_MappedFileRoutinesEx(service_, &map_, MapRoutines::open_with_size, MapRoutines::close),
      OBERROK);
  const ListBytes list = ListBytes::build(kRows);
  const std::string path = write(list);
  ASSERT_EQ(load(path), OBERROK);
  ASSERT_EQ(map_.sized_opens, 1);
  EXPECT_EQ(map_.open_tags.at(0), "OBCNTL");
  EXPECT_EQ(map_.paths.at(0), path);
  // Kept now, because the next load overwrites last_base.
  void* first = map_.last_base;
  // The host's block is used in place too, with the table right after the four-byte count.
  EXPECT_EQ(static_cast<char*>(first) + 4, reinterpret_cast<char*>(service_->cntl_table));
  EXPECT_EQ(service_->cntl_count, int32_t(list.count()));

  ASSERT_EQ(load(path), OBERROK);
  EXPECT_EQ(map_.closes, 1);
  EXPECT_EQ(map_.close_tags.at(0), "OBCNTL");
  EXPECT_EQ(map_.live.count(first), 0u) << "the first mapping was the one closed";
}

TEST_F(HostMapping, DamagedMappingsAreClosedUntouchedPastTheirEnd) {
  ASSERT_EQ(
      OB_MappedFileRoutinesEx(service_, &map_, MapRoutines::open_with_size, MapRoutines::close),
      OBERROK);
  const ListBytes good = ListBytes::build(kRows);
  struct Case {
    const char* name;
    ListBytes list;
    OB_RC rc;
  };
  // Each mapping is exactly the file's size, so a read past its end would be
  // reported by AddressSanitizer.
  const Case cases[] = {
      {"check value differs", ListBytes(good).flip_byte(ListBytes::offset(3) + 5), OBERRINVALID},
      {"one entry short", ListBytes(good).truncate(good.bytes.size() - 24), OBERRINVALID},
      {"count raised, check value fixed",
       ListBytes(good).set_count(good.count() + 1).fix_check_value(), OBERRINVALID},
      {"count 0x7FFFFFFF", ListBytes(good).set_count(0x7FFFFFFFu), OBERRINVALID},
      {"count 0x80000000", ListBytes(good).set_count(0x80000000u), OBERRINVALID},
      {"cut inside the ID line", ListBytes(good).truncate(9), OBERRINVALID},
      {"cut inside the count", ListBytes(good).truncate(3), OBERRINVALID},
      {"count 0 alone", ListBytes{{0, 0, 0, 0}}, OBERROK},
      {"nothing at all", ListBytes(good).truncate(0), OBERROK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service and its routines are shared by all cases, so the counters start again for each.
    map_.closes = 0;
    map_.sized_opens = 0;
    EXPECT_EQ(load(write(c.list)), c.rc);
    EXPECT_TRUE(has_no_list());
    EXPECT_EQ(map_.sized_opens, 1);
    // Holds for the accepted cases as well: a list without entries is not kept, so its mapping is
    // closed at once.
    EXPECT_EQ(map_.closes, 1) << "nothing held stays mapped";
  }
}

TEST_F(HostMapping, OpenFailureIsOpenError) {
  ASSERT_EQ(
      OB_MappedFileRoutinesEx(service_, &map_, MapRoutines::open_with_size, MapRoutines::close),
      OBERROK);
  // The open routine returns null, which is reported as a failed open and not as a damaged list.
  // There is no base to close.
  EXPECT_EQ(load(dir_.file("missing")), OBERROPEN);
  EXPECT_TRUE(has_no_list());
}

// This open routine hands back no size, so the load takes it from the file at the path. That size
// is what exposes the list cut by one byte below.
TEST_F(HostMapping, ThreeArgumentOpenIsSizedByTheFile) {
  ASSERT_EQ(OB_MappedFileRoutines(service_, &map_, MapRoutines::open, MapRoutines::close), OBERROK);
  const ListBytes good = ListBytes::build(kRows);
  ASSERT_EQ(load(write(good)), OBERROK);
  EXPECT_EQ(map_.opens, 1);
  EXPECT_EQ(service_->cntl_count, int32_t(good.count()));

  ListBytes cut = ListBytes(good).truncate(good.bytes.size() - 1);
  EXPECT_EQ(load(write(cut)), OBERRINVALID);
  EXPECT_TRUE(has_no_list());

  // A routine that maps something even though the path names no file: there
  // is no size to check the mapping against, so it is refused and closed.
  map_.fixed_bytes = &good.bytes;
  // The result is OBERRINVALID and not OBERROPEN, because the routine did return a base.
  EXPECT_EQ(load(dir_.file("missing")), OBERRINVALID);
  EXPECT_TRUE(has_no_list());
  // One close for the good list when the next load replaced it, one for the cut list and one for
  // the mapping without a size.
  EXPECT_EQ(map_.closes, 3);
}

}  // namespace
}  // namespace listtest

}  // namespace obrix
