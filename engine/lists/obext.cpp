// Storage routines a host program may install for the lists ("./obext"), and
// the engine's own pair of mapped-file routines.
//
// Memory routines provide the blocks that tables live in (for instance memory
// shared between processes); mapped-file routines map a list file so that a
// large control list is used in place rather than copied. Only one kind can be
// installed on a service, for the rest of its life. An installation stores
// each argument as it checks it and sets the engine flag only once all are
// present, so a failed one leaves its earlier arguments stored but inactive
// until a later installation of the same kind succeeds.
//
// The engine's own routines keep one node per mapped file in a newest-first
// list whose head lives in the service; that head's address is the context
// they are installed with. They take no lock: calls on one service are
// serialised by the caller.
//
// What they map is a copy of the file, made at the load, and not the file
// itself. Lookups read a mapped list with no way to notice that it changed,
// and a file that is emptied under a shared mapping takes its pages with it:
// overwriting the list in place (`cp new.list control.list` truncates it
// first) would end the process with SIGBUS at the next lookup, and a rewrite
// of the same length would change the list under a binary search. The copy
// is the list version's shared snapshot (snapshot.h), which nothing writes
// once it is named and which every process of this user that maps the same
// version maps too, so the list a service holds is the list it loaded and
// checked, as with a list read into memory. It is made beside the list, on
// its file system, so its pages stay file pages that the system may drop and
// read again as it would the list's (a file system that shares blocks
// between copies does so here too). Where no snapshot can be had, the copy
// is an unnamed file of this process's own beside the list, or a memory file
// where not even that can be made (a directory the process may not write).
#include "obext.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "listformat.h"
#include "obcload.h"
#include "oblog.h"
#include "regular_file.h"
#include "service.h"
#include "snapshot.h"
#include "text.h"
#include "unique_fd.h"

namespace obrix {

namespace {

constexpr char kUnit[] = "./obext";

// Sets `flag` once an installation is complete. A control list already held
// was provided by the heap, and the release path follows the flags: release it
// now, while the flags still name what provided it, rather than hand a heap
// table to the new routines later.
void activate(OB_SERVICE* service, uint32_t flag) noexcept {
  if ((service->engine_flags & flag) == 0 && service->cntl_table != nullptr) {
    log_detail("  Control list released: storage routines installed");
    free_control_list(service);
  }
  service->engine_flags |= flag;
}

[[nodiscard]] OB_RC install_memory_routines(OB_SERVICE* service, void* context,
                                            OB_ALLOC_ROUTINE alloc,
                                            OB_RELEASE_ROUTINE release) noexcept {
  if ((service->engine_flags & kFlagMapRoutines) != 0) return OBERRINVALID;
  service->mem_context = context;
  if (alloc == nullptr) return OBERRINVALID;
  service->mem_alloc = alloc;
  if (release == nullptr) return OBERRINVALID;
  service->mem_release = release;
  activate(service, kFlagMemoryRoutines);
  return OBERROK;
}

// Either open routine: `open` (three arguments) or `open_with_size`.
[[nodiscard]] OB_RC install_mapped_routines(OB_SERVICE* service, void* context,
                                            OB_MAPOPEN_ROUTINE open,
                                            OB_MAPOPENSIZE_ROUTINE open_with_size,
                                            OB_MAPCLOSE_ROUTINE close) noexcept {
  if ((service->engine_flags & kFlagMemoryRoutines) != 0) return OBERRINVALID;
  service->map_context = context;
  if (open == nullptr && open_with_size == nullptr) return OBERRINVALID;
  if (open != nullptr) service->map_open = open;
  if (open_with_size != nullptr) service->map_open_size = open_with_size;
  if (close == nullptr) return OBERRINVALID;
  service->map_close = close;
  activate(service, kFlagMapRoutines);
  return OBERROK;
}

[[nodiscard]] OB_RC load_mapped_control_list(OB_SERVICE* service, const char* path) noexcept {
  // A bad handle gets no context; the installation then reports the handle.
  void* context = ob_check_service_tag(service) == OBERROK ? &service->map_nodes : nullptr;
  OB_RC rc = OB_MappedFileRoutinesEx(service, context, map_file_copy, unmap_file_copy);
  if (rc != OBERROK) {
    log_detail_decimal("Error: Memory Mapped setup Failed ", static_cast<int32_t>(rc));
    return rc;
  }
  return OB_LoadControlList(service, nullptr, path);
}

// An unnamed file in the directory of `path`, or -1.
int open_beside(const char* path) noexcept {
  char dir[PATH_MAX];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (length >= sizeof dir) return -1;
  std::memcpy(dir, path, length);
  dir[length] = '\0';
  return ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Copies up to `size` bytes from the start of `from` to `to`, in the kernel
// where it can (and the file system may share blocks), else through a buffer.
// The bytes copied (fewer when `from` ends early), or -1.
ssize_t copy_bytes(int from, int to, size_t size) noexcept {
  off64_t in = 0, out = 0;
  bool in_kernel = true;
  while (static_cast<size_t>(in) < size) {
    const size_t want = size - static_cast<size_t>(in);
    ssize_t n;
    if (in_kernel) {
      n = ::copy_file_range(from, &in, to, &out, want, 0);
      if (n < 0 && errno != EINTR) {
        in_kernel = false;  // not between these two files: copy through the buffer
        continue;
      }
    } else {
      char buffer[64 * 1024];
      n = ::pread(from, buffer, std::min(want, sizeof buffer), in);
      if (n > 0) {
        if (::pwrite(to, buffer, static_cast<size_t>(n), out) != n) return -1;
        in += n;
        out += n;
      } else if (n < 0 && errno != EINTR) {
        return -1;
      }
    }
    if (n == 0) break;
  }
  return static_cast<ssize_t>(in);
}

// The shared snapshot of the `size` bytes of the list open on `fd`, in the
// snapshot folder beside `path`, found or made (snapshot.h): false when none
// can be had. Named as soon as it is made: every load checks what it maps.
bool shared_copy(int fd, const char* path, size_t size, Snapshot* out, std::string* folder) {
  unsigned char head[kListCountSize + kListEntrySize];
  SnapshotKey key;
  if (size < sizeof head || ::pread(fd, head, sizeof head, 0) != ssize_t{sizeof head} ||
      !snapshot_key(fd, head, 'f', &key)) {
    return false;
  }
  *folder = mapped_snapshot_folder(path);
  UniqueFd folder_fd(open_snapshot_folder(*folder, true));
  if (folder_fd.get() < 0) return false;
  const std::string name = snapshot_name(key);
  if (open_snapshot(folder_fd.get(), name, size, out)) return true;
  // Made by another process meanwhile, or to be made here.
  if (lock_for_making(folder_fd.get()) && open_snapshot(folder_fd.get(), name, size, out)) {
    return true;
  }
  UniqueFd copy(create_snapshot_file(folder_fd.get()));
  if (copy.get() < 0 || copy_bytes(fd, copy.get(), size) != static_cast<ssize_t>(size)) {
    return false;
  }
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, copy.get(), 0);
  if (base == MAP_FAILED) return false;
  *out = Snapshot{base, size, copy.release()};
  if (snapshot_key_holds(fd, key) && !publish_snapshot(folder_fd.get(), out->fd, name)) {
    // Made meanwhile by another process: that one is shared, this one goes.
    Snapshot theirs;
    if (open_snapshot(folder_fd.get(), name, size, &theirs)) {
      release_snapshot(out);
      *out = theirs;
    }
  }
  return true;
}

// A copy of the first `*size` bytes of `fd` that only this process holds (see
// the top of the file): its descriptor, with `*size` the bytes it holds, or -1.
int private_copy(int fd, const char* path, size_t* size) noexcept {
  for (const bool beside : {true, false}) {
    const int copy = beside ? open_beside(path) : ::memfd_create("control list", MFD_CLOEXEC);
    if (copy < 0) continue;
    const ssize_t copied = copy_bytes(fd, copy, *size);
    if (copied >= 0) {
      *size = static_cast<size_t>(copied);
      return copy;
    }
    ::close(copy);
  }
  return -1;
}

}  // namespace

void* map_file_copy(void* context, const char* tag, const char* path, size_t* size) {
  auto** head = static_cast<MapNode**>(context);
  auto* node = static_cast<MapNode*>(std::calloc(1, sizeof(MapNode)));
  if (node == nullptr) {
    std::fputs(" calloc failed\n", stderr);
    return nullptr;
  }
  node->fd = -1;  // a node without a mapping owns no descriptor
  int fd = path != nullptr ? ob_open_regular(path, O_RDWR) : -1;
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) node->size = static_cast<size_t>(st.st_size);
    // The file must still open and map for writing, as it always had to;
    // then its copy takes its place.
    void* base = ::mmap(nullptr, node->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    Snapshot shared;
    std::string folder;
    if (base != MAP_FAILED) {
      ::munmap(base, node->size);
      if (shared_copy(fd, path, node->size, &shared, &folder)) {
        ::close(fd);
        fd = shared.fd;
        base = shared.base;
        node->snapshots = strdup(folder.c_str());
        sweep_snapshots(folder);
      } else {
        const int copy = private_copy(fd, path, &node->size);
        ::close(fd);
        fd = copy;
        base = copy < 0 ? MAP_FAILED : ::mmap(nullptr, node->size, PROT_READ, MAP_SHARED, copy, 0);
      }
    }
    if (base != MAP_FAILED) {
      node->fd = fd;
      node->base = base;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  if (size != nullptr) *size = node->size;
  copy_truncated(node->tag, tag != nullptr ? tag : "");
  // Linked even when the file did not map, as a record of the attempt.
  node->next = *head;
  *head = node;
  return node->base;
}

void unmap_file_copy(void* context, const char* /*tag*/, void* base) {
  auto** link = static_cast<MapNode**>(context);
  for (; base != nullptr && *link != nullptr; link = &(*link)->next) {
    MapNode* node = *link;
    if (node->base != base) continue;
    ::munmap(node->base, node->size);
    ::close(node->fd);
    *link = node->next;
    if (node->snapshots != nullptr) sweep_snapshots(node->snapshots);
    std::free(node->snapshots);
    std::free(node);
    return;
  }
  std::fputs(" free invalid address\n", stderr);
}

}  // namespace obrix

using namespace obrix;

OB_RC OB_SharedMemRoutines(OB_SERVICE* service, void* context, OB_ALLOC_ROUTINE alloc,
                           OB_RELEASE_ROUTINE release) OB_NOEXCEPT {
  log_unit_line(kUnit, "OB_SharedMemRoutines");
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = install_memory_routines(service, context, alloc, release);
  return ob_returned(kUnit, "OB_SharedMemRoutines", rc);
}

OB_RC OB_MappedFileRoutines(OB_SERVICE* service, void* context, OB_MAPOPEN_ROUTINE open,
                            OB_MAPCLOSE_ROUTINE close) OB_NOEXCEPT {
  log_unit_line(kUnit, "OB_MappedFileRoutines");
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = install_mapped_routines(service, context, open, nullptr, close);
  return ob_returned(kUnit, "OB_MappedFileRoutines", rc);
}

OB_RC OB_MappedFileRoutinesEx(OB_SERVICE* service, void* context,
                              OB_MAPOPENSIZE_ROUTINE open_with_size,
                              OB_MAPCLOSE_ROUTINE close) OB_NOEXCEPT {
  log_unit_line(kUnit, "OB_MappedFileRoutinesEx");
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = install_mapped_routines(service, context, nullptr, open_with_size, close);
  return ob_returned(kUnit, "OB_MappedFileRoutinesEx", rc);
}

OB_RC OB_LoadMMAPControlList(OB_SERVICE* service, void* /*unused*/, const char* path) OB_NOEXCEPT {
  log_unit_line(kUnit, "OB_LoadMMAPControlList");
  return ob_returned(kUnit, "OB_LoadMMAPControlList", load_mapped_control_list(service, path));
}
