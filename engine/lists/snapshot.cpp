// Shared, read-only snapshots of a control list version: see snapshot.h.
#include "snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "listformat.h"
#include "unique_fd.h"

namespace obrix {

namespace {

// Raised whenever what a snapshot holds, or how it is named, changes, so a
// snapshot left by another build is never taken for one of this build's.
constexpr int kSnapshotFormat = 1;

std::string g_memory_root = "/dev/shm";

constexpr size_t kHugePage = size_t{2} << 20;

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// Only this user may have made or changed it.
bool owned_here(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string user_folder_name() { return "obrix-lists-" + std::to_string(::geteuid()); }

}  // namespace

bool snapshot_key(int fd, const unsigned char* head, char form, SnapshotKey* key) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *key = SnapshotKey{};
  key->form = form;
  key->dev = st.st_dev;
  key->ino = st.st_ino;
  key->size = st.st_size;
  key->mtime_ns = nanoseconds(st.st_mtim);
  key->ctime_ns = nanoseconds(st.st_ctim);
  std::memcpy(&key->count, head, 4);
  std::memcpy(&key->serial, head + kListCountSize, 4);
  std::memcpy(&key->check_value, head + kListCountSize + 4, 4);
  return true;
}

bool snapshot_key_holds(int fd, const SnapshotKey& key) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == key.dev && st.st_ino == key.ino &&
         st.st_size == key.size && nanoseconds(st.st_mtim) == key.mtime_ns &&
         nanoseconds(st.st_ctim) == key.ctime_ns;
}

std::string snapshot_name(const SnapshotKey& key) {
  char name[256];
  std::snprintf(name, sizeof name,
                "v%d-%c-%" PRIx64 "-%" PRIx64 "-%" PRIx64 "-%" PRIx64 "-%" PRIx64
                "-%08x-%08x-%08x-%08x-%08x-%x",
                kSnapshotFormat, key.form, static_cast<uint64_t>(key.dev),
                static_cast<uint64_t>(key.ino), static_cast<uint64_t>(key.size),
                static_cast<uint64_t>(key.mtime_ns), static_cast<uint64_t>(key.ctime_ns), key.count,
                key.serial, key.check_value, key.filter_lo, key.filter_hi, key.filter_controls);
  return name;
}

std::string memory_snapshot_folder() { return g_memory_root + "/" + user_folder_name(); }

void set_memory_snapshot_root(std::string_view root) { g_memory_root = std::string(root); }

std::string mapped_snapshot_folder(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const std::string dir =
      slash == nullptr ? "." : std::string(path, slash == path ? 1 : size_t(slash - path));
  return dir + "/." + user_folder_name();
}

void* map_snapshot(int fd, size_t size, int prot) {
  if (size < kHugePage) return ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  // Room to align in, given back on both sides.
  char* room = static_cast<char*>(
      ::mmap(nullptr, size + kHugePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (room == MAP_FAILED) return MAP_FAILED;
  char* start = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(room) + kHugePage - 1) &
                                        ~uintptr_t{kHugePage - 1});
  void* base = ::mmap(start, size, prot, MAP_SHARED | MAP_FIXED, fd, 0);
  if (start > room) ::munmap(room, static_cast<size_t>(start - room));
  ::munmap(start + size, static_cast<size_t>(room + kHugePage - start));
  if (base == MAP_FAILED) ::munmap(start, size);
  return base;
}

void* map_for_filling(int fd, size_t size) {
  const auto length = static_cast<off_t>(size);
  if (::ftruncate(fd, length) != 0) return MAP_FAILED;
  void* base = map_snapshot(fd, size, PROT_READ | PROT_WRITE);
  if (base == MAP_FAILED) return MAP_FAILED;
  // One page of each huge page's span is taken, and the span collapsed into
  // a huge page (zero beyond that page, nothing copied): MADV_COLLAPSE
  // (Linux 6.1; the C library's headers may not name it yet), which works
  // whatever the system's huge page setting for memory files. Where it
  // cannot, the rest of the room is taken in small pages.
  constexpr int kCollapse = 25;
  const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
  if (size >= kHugePage) {
    for (off_t at = 0; at + static_cast<off_t>(kHugePage) <= length; at += kHugePage) {
      if (::fallocate(fd, 0, at, page) != 0) break;
    }
    (void)::madvise(base, size, kCollapse);
  }
  if (::fallocate(fd, 0, 0, length) != 0) {
    ::munmap(base, size);
    return MAP_FAILED;
  }
  return base;
}

int open_snapshot_folder(const std::string& folder, bool create) {
  if (create) (void)::mkdir(folder.c_str(), 0700);  // by the first loader; checked either way
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !owned_here(st)) {
    return -1;
  }
  return fd.release();
}

bool open_snapshot(int folder_fd, const std::string& name, size_t size, Snapshot* out) {
  UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !owned_here(st)) {
    return false;
  }
  const auto held = static_cast<size_t>(st.st_size);
  if (held == 0 || (size != 0 ? held != size : held % kListEntrySize != 0)) return false;
  // A sweep that holds it exclusively is removing it; once the lock is
  // ours, a snapshot with no name left was removed just before.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return false;
  if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return false;
  void* base = map_snapshot(fd.get(), held, PROT_READ);
  if (base == MAP_FAILED) return false;
  *out = Snapshot{base, held, fd.release()};
  return true;
}

bool lock_for_making(int folder_fd) {
  // About 60 s in all, the longest a very large list takes on a busy machine.
  auto pause = std::chrono::milliseconds(1);
  for (auto waited = std::chrono::milliseconds(0); waited < std::chrono::seconds(60);
       waited += pause) {
    if (::flock(folder_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return false;
}

int create_snapshot_file(int folder_fd) {
  UniqueFd fd(::openat(folder_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_SH) != 0) return -1;
  return fd.release();
}

bool publish_snapshot(int folder_fd, int fd, const std::string& name) {
  if (::linkat(fd, "", folder_fd, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  // Linking a descriptor takes a privilege; through /proc it takes none.
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, proc, folder_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

void release_snapshot(Snapshot* snapshot) {
  if (snapshot->base != nullptr) ::munmap(snapshot->base, snapshot->size);
  if (snapshot->fd >= 0) ::close(snapshot->fd);
  *snapshot = Snapshot{};
}

void sweep_snapshots(const std::string& folder) {
  const int folder_fd = open_snapshot_folder(folder, false);
  if (folder_fd < 0) return;
  DIR* dir = ::fdopendir(folder_fd);
  if (dir == nullptr) {
    ::close(folder_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    UniqueFd fd(::openat(folder_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held, named;
    if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        !owned_here(held) || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    // Nobody maps it. Removed only if the name still leads to the file
    // locked: names are only ever added, by linking, and taken away under
    // this lock.
    if (::fstatat(folder_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      (void)::unlinkat(folder_fd, entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

}  // namespace obrix
