// Reads arbitrary bytes as a user file into a fresh service, checks that the
// records it made are whole (counts within bounds, names terminated, no group
// name twice), then looks up what was stored: the first user and every range
// by its own first address must be found, every group must give a policy
// name, and a group can be deleted. The input goes to a memory file reached
// through /proc/self/fd.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input_file.h"
#include "obrix.h"
#include "service.h"

namespace {

bool terminated(const char (&field)[OB_NAME_SIZE]) {
  return std::memchr(field, '\0', OB_NAME_SIZE) != nullptr;
}

void check_records(const OB_SERVICE* s) {
  for (const OB_USER* u = s->users; u != nullptr; u = u->next) {
    if (u->name == nullptr || u->group_count < 0 || u->group_count > OB_MAX_GROUPS) {
      __builtin_trap();
    }
    for (int32_t i = 0; i < u->group_count; ++i) {
      if (u->groups[i] == nullptr) __builtin_trap();
    }
  }
  for (const OB_IPRANGE* r = s->ranges; r != nullptr; r = r->next) {
    if (r->group_count < 0 || r->group_count > OB_MAX_GROUPS) __builtin_trap();
    for (int32_t i = 0; i < r->group_count; ++i) {
      if (!terminated(r->groups[i])) __builtin_trap();
    }
  }
  for (const OB_GROUP* g = s->groups; g != nullptr; g = g->next) {
    if (!terminated(g->name) || !terminated(g->policy)) __builtin_trap();
    for (const OB_GROUP* h = g->next; h != nullptr; h = h->next) {
      if (strncasecmp(g->name, h->name, OB_NAME_SIZE - 1) == 0) __builtin_trap();
    }
  }
  if (s->policies != nullptr) __builtin_trap();
}

void check_lookups(OB_SERVICE* s) {
  static char slots[OB_MAX_GROUPS][OB_NAME_SIZE];
  int32_t count = -1;
  if (s->users != nullptr) {
    if (OB_GetUsersGroups(s, s->users->name, slots, &count) != OBERROK) __builtin_trap();
    if (count < 0 || count > OB_MAX_GROUPS) __builtin_trap();
    for (int32_t i = 0; i < count; ++i) {
      if (std::memchr(slots[i], '\0', OB_NAME_SIZE) == nullptr) __builtin_trap();
    }
    int32_t records = 0;
    if (OB_NbrofUserGroups(s, s->users->name, &records) != OBERROK || records < 1) {
      __builtin_trap();
    }
  }
  for (const OB_IPRANGE* r = s->ranges; r != nullptr; r = r->next) {
    if (r->first > r->last) continue;
    struct in_addr address;
    address.s_addr = htonl(r->first);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) __builtin_trap();
    count = -1;
    if (OB_GetIPRangeGroups(s, text, slots, &count) != OBERROK) __builtin_trap();
    if (count < 0 || count > OB_MAX_GROUPS) __builtin_trap();
  }
  (void)OB_GetIPRangeGroups(s, "10.0.0.1", slots, &count);
  for (const OB_GROUP* g = s->groups; g != nullptr; g = g->next) {
    char policy[OB_NAME_SIZE];
    if (OB_GetPolicyname(s, g->name, policy) != OBERROK) __builtin_trap();
  }
  OB_POLICY scratch{};
  if (OB_RetrievePolicy(s, "default", &scratch) != OBNOTFOUND) __builtin_trap();
  if (s->groups != nullptr) {
    char name[OB_NAME_SIZE];
    std::memcpy(name, s->groups->name, sizeof name);
    if (OB_DeleteGroup(s, name) != OBERROK) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = input_as_file(data, size).c_str();
  OB_SERVICE* service = OB_Init();
  if (service == nullptr) std::abort();
  char status[64] = "";
  if (OB_ProcessUserFile(service, path, status, sizeof status) != 0) {
    __builtin_trap();
  }
  check_records(service);
  check_lookups(service);
  OB_FreeService(service);
  return 0;
}
