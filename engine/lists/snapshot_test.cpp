// Shared snapshots of a control list: one per list version and filter, made
// once and mapped by every service that loads it, for a list read into memory
// and for a mapped one; removed once nobody maps them; never taken from a
// folder or file that another user could have planted.
#include "snapshot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "list_fixture.h"
#include "obcload.h"

namespace obrix {

namespace listtest {
namespace {

// Three rows make a list whose count is 4: the count takes in entry 0, which is no URL entry, so
// the rows are entries 1 to 3.
const std::vector<Row> kRows = {
    {"WWW.A.EXAMPLE", kSex},
    {"WWW.B.EXAMPLE", kDrugs, kEntryKeep},
    {"WWW.D.EXAMPLE", kGambling},
};
// One row fewer than kRows, so the count alone (3 against 4) shows which version a service holds,
// before any entry is compared.
const std::vector<Row> kNewRows = {
    {"WWW.A.EXAMPLE", kSex},
    {"WWW.E.EXAMPLE", kSex},
};

// The two ways the engine reads a list itself.
enum class Form { kMemory, kMapped };

// A folder that is missing or cannot be opened gives an empty set instead of an exception, so an
// empty result does not prove that the folder exists.
std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Gives 0 when fstat fails, so two bad descriptors would compare as equal; a test that expects
// equality checks the descriptors first where a load might not have shared. The device is left out
// because the snapshots compared lie in one folder.
ino_t inode_of(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Runs each test once per form. Several services in one process can stand in for several daemons:
// a flock lock belongs to the open file, not to the process, so a second open of the same snapshot
// conflicts with the first just as another process's would.
class Sharing : public ListTest, public ::testing::WithParamInterface<Form> {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    // The root is state of the whole process, so it is moved before the first load; otherwise a
    // memory load would work in the real /dev/shm.
    set_memory_snapshot_root(dir_.file("shm"));
    ASSERT_EQ(::mkdir(dir_.file("shm").c_str(), 0755), 0);
    // The list gets a folder of its own because the mapped form puts its snapshot folder beside
    // the list.
    ASSERT_EQ(::mkdir(dir_.file("lists").c_str(), 0755), 0);
  }
  void TearDown() override {
    // Whatever is still in others_ is freed here, also after a failed ASSERT. A test that frees
    // such a service itself must take it out of others_, or it is freed twice.
    for (OB_SERVICE* s : others_) EXPECT_EQ(OB_FreeService(s), OBERROK);
    ListTest::TearDown();
    set_memory_snapshot_root("/dev/shm");
  }

  OB_SERVICE* another_service() {
    others_.push_back(OB_Init());
    return others_.back();
  }
  OB_RC load_into(OB_SERVICE* s, const std::string& path, OB_TYPES* filter = nullptr) {
    // The filter reaches the memory form alone; the mapped call has no use of it here.
    if (GetParam() == Form::kMapped) return OB_LoadMMAPControlList(s, nullptr, path.c_str());
    return OB_LoadControlList(s, filter, path.c_str());
  }
  std::string list_path() const { return dir_.file("lists/control.list"); }
  std::string folder() const {
    return GetParam() == Form::kMapped ? mapped_snapshot_folder(list_path().c_str())
                                       : memory_snapshot_folder();
  }
  // The snapshot a service maps, by its descriptor; -1 when none.
  static int snapshot_fd(const OB_SERVICE* s) {
    if (s->cntl_snapshot.fd >= 0) return s->cntl_snapshot.fd;
    // The descriptor in map_nodes counts as a snapshot only when snapshots is set. A mapped load
    // that shares nothing must come out as -1, which the planted cases rely on.
    return s->map_nodes != nullptr && s->map_nodes->snapshots != nullptr ? s->map_nodes->fd : -1;
  }
  // A list in place by a rename, as `vetter list install` puts one.
  void install(const ListBytes& list) {
    // Written under a second name and then renamed, so the list at the path is a new inode and the
    // old file's bytes stay untouched for whoever still has it open.
    write_bytes(list_path() + ".new", list.bytes);
    ASSERT_EQ(::rename((list_path() + ".new").c_str(), list_path().c_str()), 0);
  }
  // The URL entries the service holds are those of `list`.
  static void expect_holds(const OB_SERVICE* s, const ListBytes& list) {
    // An ASSERT because the loop below indexes the table up to this count. It ends only this
    // helper; the calling test goes on.
    ASSERT_EQ(s->cntl_count, static_cast<int32_t>(list.count()));
    EXPECT_EQ(s->cntl_serial, list.serial());
    for (uint32_t i = 1; i < list.count(); ++i) {
      EXPECT_TRUE(same_entry(s->cntl_table[i], list.entry(i))) << i;
    }
  }

  std::vector<OB_SERVICE*> others_;
};

INSTANTIATE_TEST_SUITE_P(Forms, Sharing, ::testing::Values(Form::kMemory, Form::kMapped),
                         [](const auto& info) {
                           // Names the runs "Memory" and "Mapped"; without this they would be
                           // numbered 0 and 1.
                           return info.param == Form::kMemory ? "Memory" : "Mapped";
                         });

TEST_P(Sharing, OneVersionIsMadeOnceAndMappedByEveryLoader) {
  const ListBytes list = ListBytes::build(kRows);
  install(list);
  ASSERT_EQ(load_into(service_, list_path()), OBERROK);
  // Exactly one also shows that the load's own sweep spared the new snapshot, which its maker
  // holds locked.
  ASSERT_EQ(names_in(folder()).size(), 1u);
  OB_SERVICE* second = another_service();
  ASSERT_EQ(load_into(second, list_path()), OBERROK);
  EXPECT_EQ(names_in(folder()).size(), 1u);
  ASSERT_GE(snapshot_fd(service_), 0);
  ASSERT_GE(snapshot_fd(second), 0);
  EXPECT_EQ(inode_of(snapshot_fd(service_)), inode_of(snapshot_fd(second)));
  expect_holds(service_, list);
  expect_holds(second, list);
  // Nobody may write into it, not even its maker.
  EXPECT_EQ(::fcntl(snapshot_fd(second), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST_P(Sharing, ANewVersionLeavesTheOldOneToThoseThatMapIt) {
  const ListBytes old_list = ListBytes::build(kRows, 1);
  const ListBytes new_list = ListBytes::build(kNewRows, 2);
  install(old_list);
  ASSERT_EQ(load_into(service_, list_path()), OBERROK);
  install(new_list);
  OB_SERVICE* reloaded = another_service();
  ASSERT_EQ(load_into(reloaded, list_path()), OBERROK);
  // The sweep after the second load cannot remove the old snapshot, because service_ still holds
  // its shared lock.
  EXPECT_EQ(names_in(folder()).size(), 2u);
  expect_holds(service_, old_list);
  expect_holds(reloaded, new_list);
  // The old version goes with the last service that maps it; the new one stays.
  const std::set<std::string> both = names_in(folder());
  ASSERT_EQ(OB_FreeService(service_), OBERROK);
  // Cleared so that the freed service is not reached again when the fixture is taken down.
  service_ = nullptr;
  const std::set<std::string> left = names_in(folder());
  ASSERT_EQ(left.size(), 1u);
  OB_SERVICE* third = another_service();
  ASSERT_EQ(load_into(third, list_path()), OBERROK);
  EXPECT_EQ(inode_of(snapshot_fd(third)), inode_of(snapshot_fd(reloaded)));
  EXPECT_EQ(names_in(folder()), left);
  for (OB_SERVICE*& s : others_) {
    ASSERT_EQ(OB_FreeService(s), OBERROK);
  }
  others_.clear();
  EXPECT_TRUE(names_in(folder()).empty());
}

TEST_P(Sharing, AListOverwrittenInPlaceIsAnotherVersion) {
  const ListBytes list = ListBytes::build(kRows);
  install(list);
  ASSERT_EQ(load_into(service_, list_path()), OBERROK);
  // Same length, one category changed, as `cp new.list control.list` leaves it.
  ListBytes changed = ListBytes(list).flip_byte(ListBytes::offset(2)).fix_check_value();
  // Written over the same path without a rename, so the name has to differ through the times and
  // the check value, not the size.
  write_bytes(list_path(), changed.bytes);
  OB_SERVICE* second = another_service();
  ASSERT_EQ(load_into(second, list_path()), OBERROK);
  // In the mapped form this holds only because the service maps the snapshot: the list file itself
  // has just changed under it.
  expect_holds(service_, list);
  expect_holds(second, changed);
  EXPECT_NE(inode_of(snapshot_fd(service_)), inode_of(snapshot_fd(second)));
}

TEST_P(Sharing, SnapshotsLeftByEndedProcessesAreRemovedAtTheNextLoad) {
  install(ListBytes::build(kRows));
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  // One nobody holds, as a process killed while it mapped it leaves it; and
  // one still held by a process that is running.
  write_bytes(folder() + "/left", std::vector<char>(48, 'x'));
  write_bytes(folder() + "/held", std::vector<char>(48, 'x'));
  const int held = ::open((folder() + "/held").c_str(), O_RDONLY | O_CLOEXEC);
  // Any shared lock makes the sweep's attempt at an exclusive one fail, whatever the file is
  // called or contains.
  ASSERT_EQ(::flock(held, LOCK_SH), 0);
  ASSERT_EQ(load_into(service_, list_path()), OBERROK);
  const std::set<std::string> names = names_in(folder());
  EXPECT_EQ(names.count("left"), 0u);
  EXPECT_EQ(names.count("held"), 1u);
  EXPECT_EQ(names.size(), 2u) << "the held one and the list's";
  ::close(held);
}

TEST_P(Sharing, WhatAnotherUserCouldHavePlantedIsNeverUsed) {
  const ListBytes list = ListBytes::build(kRows);
  install(list);
  // The name this load's snapshot takes.
  SnapshotKey key;
  {
    const int fd = ::open(list_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(snapshot_key(fd, reinterpret_cast<const unsigned char*>(list.bytes.data()),
                             GetParam() == Form::kMapped ? 'f' : 'm', &key));
    ::close(fd);
  }
  // The name depends on the list file's inode and times, so the list must stay untouched from here
  // through every case below.
  const std::string name = snapshot_name(key);
  // A "snapshot" that would answer otherwise: the list with one category changed.
  const ListBytes forged = ListBytes(list).flip_byte(ListBytes::offset(2)).fix_check_value();
  std::vector<char> forged_table = forged.bytes;
  if (GetParam() == Form::kMemory) {
    // The memory form holds the table without the count in front. With it cut off, the forgery has
    // the right size and would be accepted if ownership and links were not checked.
    forged_table.erase(forged_table.begin(), forged_table.begin() + kListCountSize);
  }
  const std::string elsewhere = dir_.file("elsewhere");
  // Owned by this user and 0700, so in the first case nothing but the link itself gives a reason
  // to refuse it.
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  write_bytes(elsewhere + "/" + name, forged_table);

  struct Case {
    const char* name;
    void (*plant)(const std::string& folder, const std::string& file, const std::string& elsewhere);
    bool shared;  // whether the load still shares a snapshot of its own making
  };
  // A bad folder ends sharing for that load, while a bad file in a good folder does not.
  const Case cases[] = {
      {"folder is a symbolic link",
       [](const std::string& folder, const std::string&, const std::string& elsewhere) {
         ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
       },
       false},
      {"folder belongs to another user",
       [](const std::string& folder, const std::string& file, const std::string& elsewhere) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         std::filesystem::copy_file(elsewhere + "/" + file, folder + "/" + file);
         // Giving a file away takes privilege, so this case and the other chown case pass only
         // when run as root.
         ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
       },
       false},
      {"folder writable by others",
       [](const std::string& folder, const std::string& file, const std::string& elsewhere) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         std::filesystem::copy_file(elsewhere + "/" + file, folder + "/" + file);
         // The umask would take the write bits out of mkdir's mode; chmod is not subject to it.
         ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
       },
       false},
      {"folder cannot be made",
       [](const std::string& folder, const std::string&, const std::string&) {
         // A plain file in the folder's place makes both creating the folder and opening it as one
         // fail.
         write_bytes(folder, {});
       },
       false},
      {"snapshot belongs to another user",
       [](const std::string& folder, const std::string& file, const std::string& elsewhere) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         std::filesystem::copy_file(elsewhere + "/" + file, folder + "/" + file);
         ASSERT_EQ(::chown((folder + "/" + file).c_str(), 4242, 4242), 0);
       },
       true},
      {"snapshot is a symbolic link",
       [](const std::string& folder, const std::string& file, const std::string& elsewhere) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(::symlink((elsewhere + "/" + file).c_str(), (folder + "/" + file).c_str()), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the path free. When the folder is a link, remove_all removes the link and
    // not its target, so the forgery outlives the round.
    std::filesystem::remove_all(folder());
    c.plant(folder(), name, elsewhere);
    OB_SERVICE* s = another_service();
    ASSERT_EQ(load_into(s, list_path()), OBERROK);
    expect_holds(s, list);
    EXPECT_EQ(snapshot_fd(s) >= 0, c.shared);
    ASSERT_EQ(OB_FreeService(s), OBERROK);
    others_.pop_back();
    EXPECT_TRUE(std::filesystem::exists(elsewhere + "/" + name)) << "nothing planted is removed";
  }
  std::filesystem::remove_all(folder());
}

TEST_P(Sharing, LoadersStartedTogetherEndWithOneSnapshot) {
  // Large enough that a load takes a while: each may find no snapshot yet.
  std::vector<Row> rows;
  std::vector<std::string> texts;
  // All strings are in place before the next loop takes pointers into them, since a growing vector
  // may move its strings.
  for (int i = 0; i < 50000; ++i) texts.push_back("WWW.HOST" + std::to_string(i) + ".EXAMPLE");
  for (const std::string& text : texts) rows.push_back({text.c_str(), kSex});
  const ListBytes list = ListBytes::build(rows);
  install(list);
  // Made before the threads start, because another_service changes others_ without a lock.
  OB_SERVICE* services[] = {another_service(), another_service(), another_service()};
  std::vector<std::thread> loads;
  std::atomic<int> ready{0};
  for (OB_SERVICE* s : services) {
    loads.emplace_back([&, s] {
      ready.fetch_add(1);
      // Holds each thread until all three have arrived, so the loads overlap. The 3 must match the
      // number of services, or the wait could last for ever.
      while (ready.load() < 3) {
      }
      EXPECT_EQ(load_into(s, list_path()), OBERROK);
    });
  }
  for (std::thread& t : loads) t.join();
  for (OB_SERVICE* s : services) {
    ASSERT_GE(snapshot_fd(s), 0);
    EXPECT_EQ(inode_of(snapshot_fd(s)), inode_of(snapshot_fd(services[0])));
    expect_holds(s, list);
  }
}

TEST(MemorySnapshots, AFilteredLoadHasASnapshotOfItsOwn) {
  TempDir dir;
  set_memory_snapshot_root(dir.path());
  const ListBytes list = ListBytes::build(kRows);
  write_bytes(dir.file("control.list"), list.bytes);
  OB_SERVICE* whole = OB_Init();
  OB_SERVICE* filtered = OB_Init();
  OB_TYPES filter = filter_of(kSex);
  ASSERT_EQ(OB_LoadControlList(whole, nullptr, dir.file("control.list").c_str()), OBERROK);
  ASSERT_EQ(OB_LoadControlList(filtered, &filter, dir.file("control.list").c_str()), OBERROK);
  // The filter is part of the name, so one list file gives two snapshots.
  EXPECT_EQ(names_in(memory_snapshot_folder()).size(), 2u);
  EXPECT_EQ(whole->cntl_count, int32_t(kRows.size() + 1));
  EXPECT_LT(filtered->cntl_count, whole->cntl_count);
  EXPECT_EQ(OB_FreeService(whole), OBERROK);
  EXPECT_EQ(OB_FreeService(filtered), OBERROK);
  EXPECT_TRUE(names_in(memory_snapshot_folder()).empty());
  set_memory_snapshot_root("/dev/shm");
}

}  // namespace
}  // namespace listtest
}  // namespace obrix
