// Loading, checking and releasing the control list ("./obcload").
//
// A list is read from disk into one table allocated for its whole count, or
// mapped by the installed mapped-file routines and used in place. Either way
// it is accepted only if its keys ascend strictly and its check value (the
// CRC-32 of the count and entries 1 .. N-1) matches, so a damaged or
// half-written file never answers lookups.
//
// The disk path reads the whole entry area with a few large read() calls
// straight into the table and then walks it once: each entry is checked and,
// when a filter drops it, the next kept entry moves down into its slot. Before
// reading, the file's size must hold every entry its count promises, so a
// truncated or lying file is refused before anything is allocated; the mapped
// path makes the same check against the mapping's size before touching it.
//
// A control list the engine reads itself (no host routines) is read into
// the shared snapshot of its version (snapshot.h) when one can be made, and
// taken from there, unread and unchecked again, by every later load of the
// same version: it was checked before it was named. Only a snapshot made by
// this user, in a folder of this user's alone, is ever taken.
//
// The table is built in RAII owners and handed to the service only when it is
// complete; the service's old list is released first, so a failed load leaves
// no list rather than a half-checked one.
#include "obcload.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "crc32.h"
#include "keyindex.h"
#include "listformat.h"
#include "obage.h"
#include "oblog.h"
#include "regular_file.h"
#include "service.h"
#include "snapshot.h"
#include "unique_fd.h"

namespace obrix {

namespace {

constexpr char kUnit[] = "./obcload";

// A table from ob_table_alloc that has not been handed out yet: released
// through whatever provided it (never a mapping: mapped lists are not tables
// of ours).
struct TableReleaser {
  OB_SERVICE* service;
  const char* tag;
  void operator()(OB_LISTENTRY* table) const noexcept {
    ob_table_release(service, tag, table, false);
  }
};
using TablePtr = std::unique_ptr<OB_LISTENTRY, TableReleaser>;

// A mapping from the installed mapped-file routines that has not been handed
// out yet: given back to the close routine.
struct MappingCloser {
  OB_SERVICE* service;
  const char* tag;
  void operator()(void* base) const noexcept {
    service->map_close(service->map_context, tag, base);
  }
};
using MappingPtr = std::unique_ptr<void, MappingCloser>;

// Reads up to `length` bytes, retrying short reads and interrupts. Returns the
// number read (less than asked only at the end of the file), or -1 on an error.
ssize_t read_full(int fd, void* buffer, size_t length) noexcept {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::read(fd, out + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

uint32_t load_count(const unsigned char bytes[kListCountSize]) noexcept {
  uint32_t count;
  std::memcpy(&count, bytes, sizeof count);
  return count;
}

// The size in bytes a list of `count` entries needs, or 0 when such a list
// cannot be held (its count does not fit the service's signed count, or its
// size does not fit in memory).
size_t list_bytes_needed(uint32_t count) noexcept {
  if (count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return 0;
  // At most 4 + 24 * (2^31 - 1): exact in 64 bits, checked against size_t.
  const uint64_t needed = kListCountSize + uint64_t{kListEntrySize} * count;
  if (needed > std::numeric_limits<size_t>::max()) return 0;
  return static_cast<size_t>(needed);
}

// True when `available` bytes hold the whole list `count` promises; logs the
// refusal otherwise.
bool holds_whole_list(uint32_t count, uint64_t available) noexcept {
  size_t needed = list_bytes_needed(count);
  if (needed != 0 && available >= needed) return true;
  log_detail("ERROR! List file too short for its entry count");
  return false;
}

// The filter of a filtered load: an entry is kept when it shares a category
// with the filter or is marked to be kept by every filtered load; and, when
// the filter names controls 1-3 and the entry has flags, only when its flags
// match one of those controls or the keep mark.
struct Filter {
  uint32_t cat_lo;
  uint32_t cat_hi;
  uint32_t controls;

  bool active() const noexcept { return (cat_lo | cat_hi) != 0; }
  bool keeps(const OB_LISTENTRY& e) const noexcept {
    if ((e.cat_lo & cat_lo) == 0 && (e.cat_hi & cat_hi) == 0 && (e.flags & kEntryKeep) == 0) {
      return false;
    }
    uint32_t wanted = controls & 0x7;
    if (wanted != 0 && e.flags != 0 && (e.flags & (wanted | kEntryKeep)) == 0) return false;
    return true;
  }
};

// Walks the `count` entries read into `table` in file order: checks their
// order, rewrites the ID line (check value into category low, 0 into category
// high), drops what the filter drops by moving each kept entry down to the
// next free slot, and returns the number kept in *kept. The CRC is not
// touched here: it covers the entries as read, kept or not.
[[nodiscard]] OB_RC check_and_filter(OB_LISTENTRY* table, uint32_t count, const Filter& filter,
                                     uint32_t* check_value, int32_t* kept) noexcept {
  uint64_t last_head = 0;
  uint32_t last_tail = 0;
  int32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Slot i is still as read: kept entries only ever move to slots below it.
    OB_LISTENTRY entry = table[i];
    const uint64_t head = key_head(entry.key);
    const uint32_t tail = key_tail(entry.key);
    if (i > 0 && (head < last_head || (head == last_head && tail <= last_tail))) {
      log_detail_unsigned("ERROR! List keys out of order at entry ", i);
      return OBERRINVALID;
    }
    if (i == 0) {
      log_detail_hex64("ID line: ", entry.cat_lo, entry.cat_hi);
      log_detail_unsigned("List SN = ", id_serial(entry));
      *check_value = id_check_value(entry);
      entry.cat_lo = *check_value;
      entry.cat_hi = 0;
      log_detail_hex("List CRC = ", static_cast<int32_t>(*check_value));
    }
    if (filter.active() && !filter.keeps(entry)) continue;
    table[n++] = entry;
    last_head = head;
    last_tail = tail;
  }
  *kept = n;
  return OBERROK;
}

// The check value of a list: the count bytes, then entries 1 .. count-1.
uint32_t list_crc(const unsigned char count_bytes[kListCountSize], const OB_LISTENTRY* entries,
                  uint32_t count) noexcept {
  uint32_t running = crc32_add(count_bytes, kListCountSize, crc32_init());
  if (count > 1) running = crc32_add(entries + 1, kListEntrySize * (count - 1), running);
  return crc32_term(running);
}

// A list read into a snapshot that other processes loading the same version
// share (snapshot.h): found ready, or filled here and named once checked.
struct SharedFill {
  SnapshotKey key{};
  std::string folder, name;
  UniqueFd folder_fd, fd;
  OB_LISTENTRY* table = nullptr;  // the snapshot being filled, mapped for writing
  size_t length = 0;

  SharedFill() = default;
  SharedFill(const SharedFill&) = delete;
  SharedFill& operator=(const SharedFill&) = delete;
  ~SharedFill() {
    if (table != nullptr) ::munmap(table, length);
  }

  // True when the snapshot of this version is there: it is then held in *shared.
  bool find(int list_fd, const Filter& filter, Snapshot* shared) {
    unsigned char head[kListCountSize + kListEntrySize];
    if (::pread(list_fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        !snapshot_key(list_fd, head, 'm', &key)) {
      return false;
    }
    key.filter_lo = filter.active() ? filter.cat_lo : 0;
    key.filter_hi = filter.active() ? filter.cat_hi : 0;
    key.filter_controls = filter.active() ? filter.controls : 0;
    folder = memory_snapshot_folder();
    folder_fd.reset(open_snapshot_folder(folder, true));
    if (folder_fd.get() < 0) return false;
    name = snapshot_name(key);
    if (open_snapshot(folder_fd.get(), name, 0, shared)) return true;
    // Made by another process meanwhile, or to be made here.
    return lock_for_making(folder_fd.get()) && open_snapshot(folder_fd.get(), name, 0, shared);
  }

  // Starts a snapshot of `entries` entries: `table` is then where they are
  // read, or stays null.
  void begin(uint32_t entries) {
    if (folder_fd.get() < 0) return;
    fd.reset(create_snapshot_file(folder_fd.get()));
    length = kListEntrySize * entries;
    if (fd.get() < 0) return;
    void* base = map_for_filling(fd.get(), length);
    if (base != MAP_FAILED) table = static_cast<OB_LISTENTRY*>(base);
  }

  // Keeps the first `kept` entries, checked, as the snapshot held in
  // *shared; named for others unless the list changed while it was read.
  bool finish(int list_fd, int32_t kept, Snapshot* shared) {
    if (kept <= 0) return false;
    const size_t size = kListEntrySize * static_cast<size_t>(kept);
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return false;
    void* base = map_snapshot(fd.get(), size, PROT_READ);
    if (base == MAP_FAILED) return false;
    ::munmap(table, length);
    table = nullptr;
    *shared = Snapshot{base, size, fd.release()};
    if (snapshot_key_holds(list_fd, key) && !publish_snapshot(folder_fd.get(), shared->fd, name)) {
      // Made meanwhile by another process: that one is shared, this one goes.
      Snapshot theirs;
      if (open_snapshot(folder_fd.get(), name, size, &theirs)) {
        release_snapshot(shared);
        *shared = theirs;
      }
    }
    return true;
  }
};

void sweep_memory_snapshots() { sweep_snapshots(memory_snapshot_folder()); }

[[nodiscard]] OB_RC load_control_list(OB_SERVICE* service, OB_TYPES* filter,
                                      const char* path) noexcept {
  Filter f{0, 0, 0};
  OB_RC rc = ob_check_types_tag(filter);
  if (rc == OBERRINVHANDLE) return rc;
  if (rc == OBERROK) f = Filter{filter->cat_lo, filter->cat_hi, filter->control};

  free_control_list(service);
  OB_LISTENTRY* table = nullptr;
  int32_t count = 0;
  uint32_t serial = 0;
  // A list read by the engine itself (no host routines) is shared with the
  // other processes that load the same version.
  const bool share = (service->engine_flags & (kFlagMemoryRoutines | kFlagMapRoutines)) == 0;
  Snapshot snapshot;
  rc = load_list(service, kControlListTag, path, f.cat_lo, f.cat_hi, f.controls, &table, &count,
                 &serial, share ? &snapshot : nullptr);
  if (rc == OBERROK) {
    service->cntl_table = table;
    service->cntl_count = count;
    service->cntl_serial = serial;
    if (snapshot.base != nullptr) {
      service->cntl_snapshot = snapshot;
      service->snapshot_released = sweep_memory_snapshots;
    }
    build_key_index(table, static_cast<size_t>(count), &service->cntl_index);
  }
  if (share) sweep_memory_snapshots();
  return rc;
}

}  // namespace

OB_RC load_list(OB_SERVICE* service, const char* tag, const char* path, uint32_t filter_lo,
                uint32_t filter_hi, uint32_t filter_controls, OB_LISTENTRY** table, int32_t* count,
                uint32_t* serial, Snapshot* shared) {
  if ((service->engine_flags & kFlagMapRoutines) != 0 &&
      std::strstr(tag, kControlListTag) != nullptr) {
    return load_mapped_list(service, tag, path, table, count, serial);
  }
  if (path == nullptr) return OBERROPEN;

  UniqueFd fd(ob_open_regular(path, O_RDONLY));
  if (fd.get() < 0) return OBERROPEN;

  // A short read leaves the missing bytes 0: an empty file is an empty list.
  unsigned char count_bytes[kListCountSize] = {};
  if (read_full(fd.get(), count_bytes, sizeof count_bytes) < 0) return OBERRIO;
  const uint32_t entries = load_count(count_bytes);
  log_detail_unsigned("Entry Count = ", entries);

  if (entries == 0) {
    // An empty list still gets a table (of room for one entry), so a held
    // list always has one to release.
    TablePtr empty(ob_table_alloc(service, tag, 1), TableReleaser{service, tag});
    if (!empty) return OBERRNOSTORE;
    *table = empty.release();
    *count = 0;
    return OBERROK;
  }

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return OBERRIO;
  if (!holds_whole_list(entries, st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size))) {
    return OBERRINVALID;
  }

  const Filter filter{filter_lo, filter_hi, filter_controls};
  SharedFill fill;
  if (shared != nullptr) {
    if (fill.find(fd.get(), filter, shared)) {
      *table = static_cast<OB_LISTENTRY*>(shared->base);
      *count = static_cast<int32_t>(shared->size / kListEntrySize);
      if (serial != nullptr) *serial = fill.key.serial;
      log_detail_unsigned("List SN = ", fill.key.serial);
      log_detail("Shared snapshot of this list version used");
      return OBERROK;
    }
    fill.begin(entries);
  }
  TablePtr held(fill.table != nullptr ? nullptr : ob_table_alloc(service, tag, entries),
                TableReleaser{service, tag});
  OB_LISTENTRY* into = fill.table != nullptr ? fill.table : held.get();
  if (into == nullptr) return OBERRNOSTORE;
  const size_t area = kListEntrySize * entries;
  ssize_t got = read_full(fd.get(), into, area);
  if (got < 0) return OBERRTRUNC;
  if (static_cast<size_t>(got) < area) {
    // The file shrank since its size was taken.
    log_detail_unsigned("ERROR! List file ended early, entries read = ",
                        static_cast<uint32_t>(static_cast<size_t>(got) / kListEntrySize));
    return OBERRINVALID;
  }

  // The check value covers the entries exactly as read, so take it before
  // the walk rewrites the ID line and moves kept entries down.
  const uint32_t calculated = list_crc(count_bytes, into, entries);
  const uint32_t list_serial = id_serial(into[0]);  // before the walk rewrites it
  uint32_t check_value = 0;
  int32_t kept = 0;
  OB_RC rc = check_and_filter(into, entries, filter, &check_value, &kept);
  if (rc != OBERROK) return rc;
  log_detail_hex("Calculated CRC = ", static_cast<int32_t>(calculated));
  if (calculated != check_value) {
    log_detail("ERROR! CRC's do NOT match!");
    return OBERRINVALID;
  }
  if (fill.table != nullptr) {
    if (!fill.finish(fd.get(), kept, shared)) {
      // Checked, but it could not be kept as a snapshot: a private copy after all.
      held.reset(ob_table_alloc(service, tag, std::max<size_t>(static_cast<size_t>(kept), 1)));
      if (!held) return OBERRNOSTORE;
      std::memcpy(held.get(), fill.table, kListEntrySize * static_cast<size_t>(kept));
    }
  }
  *table = held ? held.release() : static_cast<OB_LISTENTRY*>(shared->base);
  *count = kept;
  if (serial != nullptr) *serial = list_serial;
  return OBERROK;
}

OB_RC load_mapped_list(OB_SERVICE* service, const char* tag, const char* path, OB_LISTENTRY** table,
                       int32_t* count, uint32_t* serial) {
  void* base = nullptr;
  uint64_t size = 0;
  bool sized = true;
  if (service->map_open != nullptr && std::strstr(tag, kControlListTag) != nullptr) {
    log_detail("Memory Map list.");
    base = service->map_open(service->map_context, tag, path);
    sized = false;
  } else if (service->map_open_size != nullptr) {
    size_t mapped_size = 0;
    base = service->map_open_size(service->map_context, tag, path, &mapped_size);
    size = mapped_size;
  }
  if (base == nullptr) return OBERROPEN;
  MappingPtr mapping(base, MappingCloser{service, tag});
  if (!sized) {
    // This open routine reports no size; the file it mapped tells.
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0) {
      log_detail_text("ERROR! Cannot take the size of the mapped list ", path);
      return OBERRINVALID;
    }
    size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  }
  const auto* bytes = static_cast<const unsigned char*>(base);

  // Count, serial and check value; bytes the mapping does not hold read as 0.
  unsigned char head[kListCountSize + 8] = {};
  std::memcpy(head, bytes, std::min<uint64_t>(size, sizeof head));
  const uint32_t entries = load_count(head);
  uint32_t serial_in_file, check_value;
  std::memcpy(&serial_in_file, head + 4, 4);
  std::memcpy(&check_value, head + 8, 4);
  log_detail_unsigned("Entries = ", entries);
  log_detail_unsigned("List SN = ", serial_in_file);
  log_detail_hex("List CRC = ", static_cast<int32_t>(check_value));

  if (entries == 0) {
    // Nothing will ever refer to this mapping: give it back now rather than
    // keep it (and its descriptor) for the life of the service.
    *table = nullptr;
    *count = 0;
    return OBERROK;
  }
  if (!holds_whole_list(entries, size)) return OBERRINVALID;

  const auto* list = reinterpret_cast<const OB_LISTENTRY*>(bytes + kListCountSize);
  const uint32_t calculated = list_crc(bytes, list, entries);
  log_detail_hex("Calculated CRC = ", static_cast<int32_t>(calculated));
  if (calculated != check_value) {
    log_detail("ERROR: CRC's do NOT match!");
    return OBERRINVALID;
  }
  *table = reinterpret_cast<OB_LISTENTRY*>(static_cast<unsigned char*>(mapping.release()) +
                                           kListCountSize);
  *count = static_cast<int32_t>(entries);
  if (serial != nullptr) *serial = serial_in_file;
  return OBERROK;
}

void free_control_list(OB_SERVICE* service) {
  release_key_index(&service->cntl_index);
  if (service->cntl_table != nullptr) {
    ob_table_release(service, kControlListTag, service->cntl_table, true);
  }
  service->cntl_count = 0;
  service->cntl_table = nullptr;
  service->cntl_serial = 0;
}

}  // namespace obrix

using namespace obrix;

OB_RC OB_LoadControlList(OB_SERVICE* service, OB_TYPES* filter, const char* path) OB_NOEXCEPT {
  log_unit_line(kUnit, "OB_LoadControlList");
  log_detail_text("  Control List=", path);
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = load_control_list(service, filter, path);
  return ob_returned(kUnit, "OB_LoadControlList", rc);
}

void OB_UnloadControlList(OB_SERVICE* service) OB_NOEXCEPT {
  constexpr char kLabel[] = "OB_UnloadCtlList: ";
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERRNULL) {
    log_unit_text(kUnit, kLabel, "NULL service handle detected!");
    return;
  }
  if (rc != OBERROK) {
    log_unit_text(kUnit, kLabel, OBLogRtnCodes(rc));
    return;
  }
  if ((service->engine_flags & kFlagMapRoutines) != 0) {
    log_unit_text(kUnit, kLabel, "Unloading memory mapped control list");
    free_control_list(service);
  } else {
    // A list in ordinary memory goes only with a new load or the service.
    log_unit_text(kUnit, kLabel, "Control list not memory mapped");
  }
}

OB_RC OB_ControlListStatus(OB_SERVICE* service) OB_NOEXCEPT {
  log_unit_line(kUnit, "OB_ControlListStatus");
  return ob_returned(kUnit, "OB_ControlListStatus", ob_check_service_tag(service));
}

OB_RC OB_ControlListInfo(OB_SERVICE* service, uint32_t* entries, uint32_t* serial,
                         uint32_t* date) OB_NOEXCEPT {
  log_unit_line(kUnit, "OB_ControlListInfo");
  uint32_t n = 0, id = 0, when = 0;
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK && (service->cntl_table == nullptr || service->cntl_count < 1)) {
    rc = OBERRINVALID;
  }
  if (rc == OBERROK) {
    id = service->cntl_serial;
    const bool dated =
        list_age_date(service, service->cntl_table, service->cntl_count, &when) == OBERROK;
    n = static_cast<uint32_t>(service->cntl_count - 1 - (dated ? 1 : 0));
  }
  if (entries != nullptr) *entries = n;
  if (serial != nullptr) *serial = id;
  if (date != nullptr) *date = when;
  return ob_returned(kUnit, "OB_ControlListInfo", rc);
}
