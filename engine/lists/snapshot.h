// Shared, read-only snapshots of a control list version.
//
// Every daemon that loads the same version of a list with the same filter
// maps one file instead of holding a copy of its own. A snapshot is named
// for what it holds: the list file's identity (device, inode, size,
// modification and change times) and its count, serial and check value,
// the load's filter, and the form it takes (the table as read into memory,
// or the file's bytes as mapped). A list changed in any way, in place or by
// a rename, has another name, so a loader never finds a snapshot of another
// version; one made from a file that changed while it was made is never
// named at all.
//
// A snapshot is made as an unnamed file, filled, checked and then linked
// under its name, so a name only ever shows a complete snapshot; nothing
// ever writes into a named one. Snapshots live in a folder of their own,
// created 0700 by the process's user and refused (the loader then keeps a
// private copy, as before sharing) when it, or a file in it, belongs to
// anyone else, is writable by others or is a symbolic link.
//
// Each process holds a shared lock (flock) on every snapshot it maps, from
// before it is named until it is unmapped. A sweep of the folder, after each
// load and whenever a snapshot is released, removes every snapshot it can
// lock exclusively without waiting: those nobody maps any more.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "obrix.h"
#include "service.h"

namespace obrix {

// What a snapshot is of: the list file and the load that made it.
struct SnapshotKey {
  char form;  // 'm': the table as read into memory; 'f': the file's bytes
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtime_ns;
  int64_t ctime_ns;
  uint32_t count;  // the list's count, serial and check value, as its file holds them
  uint32_t serial;
  uint32_t check_value;
  uint32_t filter_lo;  // the load's filter (all 0: none)
  uint32_t filter_hi;
  uint32_t filter_controls;
};

// The key of the list open on `fd`, whose first bytes are `head` (at least
// the count and the ID line); false when the file cannot be looked at.
bool snapshot_key(int fd, const unsigned char* head, char form, SnapshotKey* key);
// Whether the file on `fd` is still the one `key` was taken of.
bool snapshot_key_holds(int fd, const SnapshotKey& key);
// The file name of the snapshot of `key`.
std::string snapshot_name(const SnapshotKey& key);

// The folder for snapshots of lists held in memory: a folder of a memory file
// system, for this user. Tests move it below a folder of their own.
std::string memory_snapshot_folder();
void set_memory_snapshot_root(std::string_view root);
// The folder for snapshots of mapped lists: beside the list at `path`.
std::string mapped_snapshot_folder(const char* path);

// Maps `size` bytes of the snapshot file `fd` shared with `prot`, at a 2 MiB
// boundary, so that pages of a memory file made huge are mapped huge:
// MAP_FAILED when it cannot be mapped.
void* map_snapshot(int fd, size_t size, int prot);
// Takes the room for `size` bytes in the new snapshot file `fd` and maps it
// for writing: MAP_FAILED when there is no room. The room is taken before
// anything is written: a memory file system out of room would otherwise end
// the process with SIGBUS at a write into the mapping. Where the system
// gives them, the pages are huge: a table of millions of entries is searched
// with reads all over it, and with small pages nearly every read also misses
// the TLB. Every process that maps the snapshot then maps them huge.
void* map_for_filling(int fd, size_t size);

// Opens the folder (with `create`, creating it 0700 when missing) and checks
// that this user alone may change it: its descriptor, or -1.
int open_snapshot_folder(const std::string& folder, bool create);
// Maps the snapshot `name` of `folder_fd` when it is there, belongs to this
// user and holds `size` bytes (any multiple of an entry when `size` is 0).
bool open_snapshot(int folder_fd, const std::string& name, size_t size, Snapshot* out);
// Waits until this process alone makes snapshots in the folder (the lock goes
// with `folder_fd`), so that helpers started together read a new list once,
// not once each: true then. False when another maker took too long (a list
// on a hung file system); making one's own is then no worse.
bool lock_for_making(int folder_fd);
// A new unnamed file in the folder, already locked shared, or -1.
int create_snapshot_file(int folder_fd);
// Names the complete snapshot file `fd`. False when the name is taken (by
// another process that made the same snapshot meanwhile) or cannot be made.
bool publish_snapshot(int folder_fd, int fd, const std::string& name);
// Unmaps and closes `snapshot`, which gives up its lock.
void release_snapshot(Snapshot* snapshot);
// Removes the snapshots of `folder` that nobody holds.
void sweep_snapshots(const std::string& folder);

}  // namespace obrix
