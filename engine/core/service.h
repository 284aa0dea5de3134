// The service record behind the opaque OB_SERVICE handle, and the tag checks.
//
// One record per engine instance, allocated zeroed by OB_Init and released by
// OB_FreeService, which releases everything reachable from it. Tables that
// host-installed memory or mapped-file routines may provide stay raw pointer +
// count: which routine releases them depends on the engine flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "breaker.h"
#include "keyindex.h"
#include "notes.h"
#include "obrix.h"
#include "thread_annotations.h"

namespace obrix {

// Engine flags.
inline constexpr uint32_t kFlagMemoryRoutines = 0x40;  // memory routines installed
inline constexpr uint32_t kFlagMapRoutines = 0x80;     // mapped-file routines installed

// Category server flags.
inline constexpr uint32_t kServerConnected = 0x2;
inline constexpr uint32_t kServerConfigured = 0x4;
// How long one question to the category server may take, its wait for the
// connection included, before it fails.
inline constexpr int32_t kServerTimeoutMs = 5000;
// How many questions may wait on the category server at once. Questions go
// one at a time over its one connection, so the others queue for it, each
// holding a worker; a fifth is refused at once and its request judged
// without the server's categories. Four covers a burst of address URLs
// while the server answers, and leaves the daemon's other workers to the
// requests that never need it while the server hangs.
inline constexpr int kServerQuestionsAtOnce = 4;
// How long the server is taken for down after a question ran out of time:
// questions fail at once meanwhile, then one is let through to see whether
// it answers again. Long enough that a hung server costs one time-out per
// while rather than one per question, short enough that a server back up
// is asked again within seconds.
inline constexpr int32_t kServerDownMs = 10000;

// One file mapped by the engine's own mapped-file routines (newest first).
// Allocated zeroed with std::calloc; released with std::free by the close
// routine, or by OB_FreeService (unmapped and closed) for nodes left on the list.
struct MapNode {
  MapNode* next;
  char tag[16];
  size_t size;
  int fd;
  void* base;
  char* snapshots;  // the folder of the shared snapshot mapped (malloc'd), or null
};

// A list table shared with other processes (lists/snapshot.h): a read-only
// mapping, and the descriptor whose shared lock says it is in use.
struct Snapshot {
  void* base = nullptr;
  size_t size = 0;
  int fd = -1;
};

// Search-engine and domain rules, newest first; allocated zeroed with calloc.
struct SearchSite {
  SearchSite* next;
  int32_t mode;    // 0 allowed, 1 denied, 2 allowed-off; only 1 takes part
  char site[128];  // host pattern, upper-cased
  char param[16];  // query parameter prefix ("Q="), upper-cased
};
struct ExemptDomain {
  ExemptDomain* next;
  int32_t mode;  // 1 restricted, 0 exempt; only 1 takes part
  char domain[128];
  char reserved[16];
};
struct RestrictedWord {
  RestrictedWord* next;
  OB_TYPES types;  // the word's categories; control word 2 for a deny entry, else 0
  char word[80];   // upper-cased; blanks inside a phrase belong to it
  char words[80];  // its words as a search is read: upper-cased, one blank between
};

// Settings of the engine configuration file. Texts are fixed fields (cut to
// size - 1). The passwords are kept for whoever reads them and never logged.
struct ServiceSettings {
  int32_t log_option;  // 0 none, 1 restricted, 2 all_categorized, 3 nt_all
  int32_t nt_log_type;
  int32_t nt_use_usernames;
  char nt_log_text_file[1024];
  char nt_odbc_dsn[32];
  char nt_odbc_table[32];
  char nt_sql_user[32];
  char nt_sql_pass[32];
  char nt_report_dir[1024];
  int32_t ftp_mode;  // 0 incremental, 1 full, 2 not given
  char ftp_site[128];
  char ftp_username[64];
  char ftp_passwd[32];
  char ftp_path[512];
  char control_file[512];
};

// The merged policy of each kind of client, made when the policy store
// changes (policy/merged_policies.h); core only holds and releases it.
struct MergedPolicies;

// Finds std::string keys by a std::string_view, without making a string.
struct TextHash {
  using is_transparent = void;  // NOLINT(readability-identifier-naming): the library's name
  size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// The service record; OB_SERVICE, below, is the C API's name for it.
struct Service {
  char tag[4];  // "OBCT"

  // Control list: entry 0 is the ID line. A mapped list points 4 bytes into its mapping.
  int32_t cntl_count;
  OB_LISTENTRY* cntl_table;
  uint32_t cntl_serial;  // the list's serial, as its file holds it
  // When the table is a shared snapshot (its base is the table): released
  // by unmapping and closing it, and then `snapshot_released` is called, so
  // that the lists' side may remove snapshots nobody holds any more.
  Snapshot cntl_snapshot;
  void (*snapshot_released)();
  KeyIndex cntl_index;  // made with the table and released with it

  // Local site list, sorted by key; capacity is the table's room in entries.
  int32_t site_count;
  OB_LISTENTRY* site_table;
  int32_t site_capacity;

  uint32_t engine_flags;  // OB_FLAG_*
  OB_TYPES* options;      // engine option set, made by the configuration reader

  int32_t dns_retry;               // reverse look-up attempts (3)
  int32_t dns_switch;              // reverse-resolve unlisted address hosts
  int32_t lookup_failure_default;  // 1: an unresolved address host is refused

  // Memory routines.
  void* mem_context;
  OB_ALLOC_ROUTINE mem_alloc;
  OB_RELEASE_ROUTINE mem_release;
  // Mapped-file routines.
  void* map_context;
  OB_MAPOPEN_ROUTINE map_open;
  OB_MAPOPENSIZE_ROUTINE map_open_size;
  OB_MAPCLOSE_ROUTINE map_close;
  MapNode* map_nodes;  // the engine's own routines' list; map_context points here

  // Category server: address in network order, port, socket, OB_SRV_* flags.
  // srv_lock is held for one whole question and while the settings change;
  // the flags change under it too, but are read without it, so that seeing
  // whether a server is named never waits on another question. A question
  // gives up, its wait for srv_lock included, after srv_timeout_ms (a
  // setting only tests change). srv_breaker lets at most kServerQuestionsAtOnce
  // questions wait at once and refuses them for srv_down_ms after one timed
  // out (also a setting only tests change).
  TimedMutex srv_lock;
  uint32_t srv_addr GUARDED_BY(srv_lock);
  uint16_t srv_port GUARDED_BY(srv_lock);
  int srv_socket GUARDED_BY(srv_lock) = -1;  // -1 while there is none: 0 would name stdin
  std::atomic<uint32_t> srv_flags;
  std::atomic<int32_t> srv_timeout_ms{kServerTimeoutMs};
  Breaker srv_breaker{kServerQuestionsAtOnce};
  std::atomic<int32_t> srv_down_ms{kServerDownMs};

  int32_t cl_access_flag;  // non-zero once the control-list access mode is chosen

  // Content rules (search file), newest first.
  SearchSite* search_sites;
  ExemptDomain* exempt_domains;
  RestrictedWord* words;
  RestrictedWord* phrases;

  // Policy store, newest first.
  OB_USER* users;
  OB_IPRANGE* ranges;
  OB_GROUP* groups;
  OB_POLICY* policies;
  // How many stored ranges have each first and last address (the first in
  // the high half): storing a range warns once per range it repeats.
  std::unordered_map<uint64_t, uint32_t> range_repeats;
  // The names of the stored groups as they are compared (lower case, 31
  // characters): a group of a name held is refused without a walk.
  std::unordered_set<std::string, TextHash, std::equal_to<>> group_names;

  // The store's policies merged per client: made again by every change of
  // the store, or once at the end of a file read into it (merged_batch
  // counts the readings under way), so decisions only read it; released
  // through release_merged. Null while a reading is under way, or when
  // memory ran out making it.
  MergedPolicies* merged;
  void (*release_merged)(MergedPolicies*);
  int32_t merged_batch;
  // The engine log lines of making the set are still to be written: the
  // first decision after it writes them (and a service with an empty store
  // has merged nothing yet).
  std::atomic<bool> merged_untold{true};

  // Block and coach messages, one per category in table order.
  OB_MESSAGE messages[OB_NUM_CATEGORIES];

  ServiceSettings settings;
  // The file whose step made the configuration's reading fail; "" when none.
  char failed_file[1024];

  // Status mail settings: owned strings (malloc'd), or null.
  char* mail_server;
  char* primary_email;
  char* secondary_email;
  char* from_email;

  // Where the readers are, and who hears of the lines they take otherwise
  // than written (notes.h): nobody, unless a host installs a sink.
  NoteSink notes;
};

}  // namespace obrix

struct OB_SERVICE : obrix::Service {};

namespace obrix {

// Releases one record of the service's lists (calloc'd) with what it owns: a
// user's name and group names, a policy's category set; any other record is
// one block. The owner of a record not yet handed to the service, and the
// release of whole lists by OB_FreeService.
struct RecordDeleter {
  void operator()(OB_USER* user) const noexcept;
  void operator()(OB_POLICY* policy) const noexcept;
  void operator()(void* record) const noexcept;
};

// Tag checks: OBERRNULL for a missing handle, OBERRINVHANDLE for a wrong tag,
// else OBERROK. They only read.
// (Once named ob_check_service_tag.)
[[nodiscard]] OB_RC ob_check_service_tag(const void* service);
// (Once named ob_check_types_tag.)
[[nodiscard]] OB_RC ob_check_types_tag(const void* types);

// List tables. A table comes from the memory routines when they are installed
// (flag 0x40; the block is not zeroed), else zeroed from the heap. Null on failure.
[[nodiscard]] OB_LISTENTRY* ob_table_alloc(OB_SERVICE* service, const char* tag, size_t entries);
// Releases a table through whatever provided it: the memory routines when
// installed; else, for a table that may be mapped (the control list) with
// mapped-file routines installed, the close routine given the mapping's base
// (4 bytes before the table); else the heap.
void ob_table_release(OB_SERVICE* service, const char* tag, OB_LISTENTRY* table,
                      bool may_be_mapped);
// A block of the engine's own mapped from the system (from 2 MiB on, backed
// by huge pages where the system grants them), and its release. Null on
// failure.
[[nodiscard]] void* ob_block_alloc(size_t bytes);
void ob_block_release(void* block);

}  // namespace obrix
