// The life cycle of the service handle and of type sets, and list tables.
//
// The service owns everything reachable from it; OB_FreeService releases it
// all in one fixed order, each table through whatever provided it (the host's
// memory routines, the mapped-file close routine, or the heap). The records
// are allocated with nothrow new so that memory exhaustion becomes the result
// the interface names instead of an exception crossing the C boundary.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "alloc_seam.h"
#include "oblog.h"
#include "service.h"

namespace obrix {

namespace {

constexpr char kUnit[] = "./oballoc";

std::atomic<int> g_fail_countdown{0};

constexpr char kControlListTag[] = "OBCNTL";
constexpr char kSiteListTag[] = "OBSITE";

// A mapped table starts this far into its mapping, after the entry count.
constexpr size_t kMappedTableOffset = 4;

OB_SERVICE* new_service() {
  // Value-initialised: every field zero but the socket (-1), the locks constructed.
  OB_SERVICE* service = new (std::nothrow) OB_SERVICE();
  if (service == nullptr) return nullptr;
  std::memcpy(service->tag, "OBCT", 4);
  service->dns_retry = 3;
  service->lookup_failure_default = 1;
  service->settings.ftp_mode = 2;
  return service;
}

void init_types(OB_TYPES& t) {
  std::memset(&t, 0, sizeof t);
  std::memcpy(t.tag, "OBTP", 4);
}

// The nodes of the engine's own mapped-file routines still on the list: the
// control list's node is gone by now if the list was mapped, so these are
// only mappings whose owner never closed them, or failed attempts.
void release_map_nodes(OB_SERVICE& service) {
  MapNode* node = service.map_nodes;
  while (node != nullptr) {
    MapNode* next = node->next;
    if (node->base != nullptr) {  // a failed attempt holds neither mapping nor descriptor
      munmap(node->base, node->size);
      close(node->fd);
    }
    std::free(node->snapshots);
    std::free(node);
    node = next;
  }
  service.map_nodes = nullptr;
}

// Releases a singly linked list of records.
template <typename Node>
void free_list(Node** head) {
  for (Node* node = *head; node != nullptr;) {
    Node* next = node->next;
    RecordDeleter()(node);
    node = next;
  }
  *head = nullptr;
}

}  // namespace

void RecordDeleter::operator()(OB_USER* user) const noexcept {
  std::free(user->name);
  for (int i = 0; i < user->group_count && i < OB_MAX_GROUPS; ++i) std::free(user->groups[i]);
  std::free(user);
}

void RecordDeleter::operator()(OB_POLICY* policy) const noexcept {
  if (policy->types != nullptr) (void)OB_FreeTypes(policy->types);
  std::free(policy);
}

void RecordDeleter::operator()(void* record) const noexcept { std::free(record); }

namespace {

// Releases everything the service owns, then the service.
OB_RC free_service(OB_SERVICE* service) {
  release_key_index(&service->cntl_index);
  ob_table_release(service, kControlListTag, service->cntl_table, true);
  service->cntl_table = nullptr;
  service->cntl_count = 0;
  ob_table_release(service, kSiteListTag, service->site_table, false);
  service->site_table = nullptr;
  service->site_count = 0;
  service->site_capacity = 0;
  for (char** text : {&service->mail_server, &service->primary_email, &service->secondary_email,
                      &service->from_email}) {
    std::free(*text);
    *text = nullptr;
  }
  free_list(&service->search_sites);
  if (service->merged != nullptr) service->release_merged(service->merged);
  service->merged = nullptr;
  free_list(&service->users);
  free_list(&service->ranges);
  free_list(&service->groups);
  free_list(&service->policies);
  free_list(&service->exempt_domains);
  free_list(&service->words);
  free_list(&service->phrases);
  if (service->options != nullptr) (void)OB_FreeTypes(service->options);
  service->options = nullptr;
  release_map_nodes(*service);
  // A connected category server socket is closed too, so that a reload does
  // not leak a descriptor; the connected flag guards against a stale number.
  {
    TimedMutexLock guard(service->srv_lock);
    if ((service->srv_flags & kServerConnected) != 0 && service->srv_socket >= 0) {
      close(service->srv_socket);
    }
  }
  delete service;
  return OBERROK;
}

// A table of a million entries is searched with reads spread over all of it,
// each on a page of its own: with 4 KiB pages nearly every read also misses
// the TLB. Blocks of 2 MiB or more (list tables, and a key index that large)
// are therefore aligned to 2 MiB and asked to be backed by huge pages (where
// the system grants them on request), which makes a search of a
// 10,000,000-entry table about twice as fast.
//
// Tables are mapped from the system rather than taken from the heap: a reload
// frees a whole list's table, and the heap would keep that memory for good
// (after the first such free it serves blocks that size from its arenas), so
// a storm of reloads would leave the daemon as large as its busiest moment.
// An unmapped table goes back to the system at once. The mapping's address
// and length are kept just before the table, for the release; the pages are
// zero when first touched, so no page is touched before it is written.
constexpr size_t kHugePage = size_t{2} << 20;

struct BlockMapping {
  void* base;
  size_t length;
};

void* map_block(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t align = size >= kHugePage ? kHugePage : page;
  // One page in front for the mapping's record, and room to align.
  if (size > std::numeric_limits<size_t>::max() - align - page) return nullptr;
  const size_t length = size + align + page;
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  const uintptr_t start =
      (reinterpret_cast<uintptr_t>(base) + page + align - 1) & ~uintptr_t{align - 1};
  char* block = reinterpret_cast<char*>(start);
  const BlockMapping mapping{base, length};
  std::memcpy(block - sizeof mapping, &mapping, sizeof mapping);
  if (align == kHugePage) (void)madvise(block, size, MADV_HUGEPAGE);
  return block;
}

}  // namespace

OB_LISTENTRY* ob_table_alloc(OB_SERVICE* service, const char* tag, size_t entries) {
  if (entries > std::numeric_limits<size_t>::max() / sizeof(OB_LISTENTRY)) return nullptr;
  if ((service->engine_flags & kFlagMemoryRoutines) != 0) {
    if (service->mem_alloc == nullptr) return nullptr;
    return static_cast<OB_LISTENTRY*>(
        service->mem_alloc(service->mem_context, tag, entries * sizeof(OB_LISTENTRY)));
  }
  if (ob_allocation_fails()) return nullptr;
  return static_cast<OB_LISTENTRY*>(map_block(entries * sizeof(OB_LISTENTRY)));
}

void* ob_block_alloc(size_t bytes) { return map_block(bytes); }

void ob_block_release(void* block) {
  if (block == nullptr) return;
  BlockMapping mapping;
  std::memcpy(&mapping, static_cast<char*>(block) - sizeof mapping, sizeof mapping);
  ::munmap(mapping.base, mapping.length);
}

void ob_table_release(OB_SERVICE* service, const char* tag, OB_LISTENTRY* table,
                      bool may_be_mapped) {
  if (table == nullptr) return;
  if (table == service->cntl_snapshot.base) {
    ::munmap(service->cntl_snapshot.base, service->cntl_snapshot.size);
    ::close(service->cntl_snapshot.fd);
    service->cntl_snapshot = Snapshot{};
    if (service->snapshot_released != nullptr) service->snapshot_released();
    return;
  }
  if ((service->engine_flags & kFlagMemoryRoutines) != 0) {
    if (service->mem_release != nullptr) service->mem_release(service->mem_context, tag, table);
    return;
  }
  if (may_be_mapped && (service->engine_flags & kFlagMapRoutines) != 0) {
    if (service->map_close != nullptr) {
      service->map_close(service->map_context, tag,
                         reinterpret_cast<char*>(table) - kMappedTableOffset);
    }
    return;
  }
  ob_block_release(table);
}

}  // namespace obrix

using namespace obrix;

OB_SERVICE* OB_Init(void) OB_NOEXCEPT {
  log_unit_line(kUnit, "OB_Init");
  OB_SERVICE* service = new_service();
  if (service == nullptr) return nullptr;
  log_service_detail(service);
  return service;
}

OB_RC OB_FreeService(OB_SERVICE* service) OB_NOEXCEPT {
  log_unit_line(kUnit, "OB_FreeService");
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = free_service(service);
  return ob_returned(kUnit, "OB_FreeService", rc);
}

OB_TYPES* OB_AllocateTypes(void) OB_NOEXCEPT {
  auto* types = new (std::nothrow) OB_TYPES;
  if (types == nullptr) {
    log_unit_text(kUnit, nullptr, "Allocate Types Failed");
    return nullptr;
  }
  init_types(*types);
  return types;
}

void OB_InitTypeArea(void* area) OB_NOEXCEPT {
  if (area != nullptr) init_types(*static_cast<OB_TYPES*>(area));
}

OB_RC OB_FreeTypes(OB_TYPES* types) OB_NOEXCEPT {
  OB_RC rc = ob_check_types_tag(types);
  if (rc != OBERROK) return ob_returned(kUnit, "OB_FreeTypes", rc);
  delete types;
  return OBERROK;
}

namespace obrix {

void ob_fail_allocation(int n) { g_fail_countdown.store(n, std::memory_order_relaxed); }

bool ob_allocation_fails() {
  // One decrement a call, so that two threads never both take the failure.
  return g_fail_countdown.load(std::memory_order_relaxed) > 0 &&
         g_fail_countdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

}  // namespace obrix
