// The policy store ("obfilterurl"): policies, groups, users and client
// address ranges, and the lookups that turn a user name or a client address
// into group names and a group name into its policy.
//
// The four lists are the service's singly linked lists of calloc'd records,
// each new record at the head, so a walk meets the newest first. The lookups
// lean on that order: users and ranges are matched by walking the whole list
// and keeping the last match, which is the record stored first (the one
// nearest the top of the user file); policies and group names stop at the
// first match, the newest record; and OB_CreateGroup refuses a name that
// exists, so the first definition of a group stays. Names are compared
// without regard to case over their first 31 characters, addresses as
// unsigned numbers whose most significant byte is the first dotted component.
//
// A record is built whole before it is linked, with everything it owns held
// by a small owner until then, so running out of memory half-way gives
// OBERRNOSTORE with the lists exactly as they were. Records and user strings
// come from calloc/malloc because OB_FreeService releases them with free.
//
// Logging: the detail lines of an add ("ADD IP: First= ", "Add User: ", ...)
// are plain lines; warnings and the results of entry points that did not
// succeed are timestamped lines of the unit "obfilterurl". A successful call
// logs no result line: the store is filled once per user-file line and read
// once per request.
#include "obpolicy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "alloc_seam.h"
#include "merged_policies.h"
#include "oblog.h"
#include "service.h"
#include "text.h"

namespace obrix {

// inet_addr gives the address in network order; reversing its bytes yields
// the first component in the most significant byte only on a little-endian
// host, which is what the engine is built for.
static_assert(std::endian::native == std::endian::little,
              "ob_address_value swaps inet_addr's bytes: little-endian hosts only");

namespace {

constexpr char kUnit[] = "obfilterurl";

// Names are compared over this many characters.
constexpr size_t kNameLength = OB_NAME_SIZE - 1;

// ---- Allocation, through the tests' failure seam ----

// A zeroed record, or null.
template <typename Record>
Record* new_record() {
  if (ob_allocation_fails()) return nullptr;
  return static_cast<Record*>(std::calloc(1, sizeof(Record)));
}

// A zeroed range record with room for `group_count` group names, or null. A
// user file may hold a hundred thousand ranges of one group each: a record
// of 200 names would be 6 KB for the 32 bytes it uses.
OB_IPRANGE* new_range(int32_t group_count) {
  if (ob_allocation_fails()) return nullptr;
  const size_t names = static_cast<size_t>(std::clamp(group_count, 0, int32_t{OB_MAX_GROUPS}));
  return static_cast<OB_IPRANGE*>(
      std::calloc(1, offsetof(OB_IPRANGE, groups) + names * sizeof(OB_IPRANGE::groups[0])));
}

// An owned, terminated copy of `text`, or null.
char* copy_text(std::string_view text) {
  if (ob_allocation_fails()) return nullptr;
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// ---- Names ----

// A fixed name field, which a caller may have filled to the last byte.
template <size_t N>
std::string_view field(const char (&text)[N]) {
  return std::string_view(text, strnlen(text, N));
}

bool names_equal(std::string_view a, std::string_view b) { return NameEqual()(a, b); }

// A name as the store's set of group names holds it: what names_equal compares.
struct ComparedName {
  explicit ComparedName(std::string_view name) {
    const std::string_view cut = significant_name(name);
    for (size_t i = 0; i < cut.size(); ++i) text[i] = ascii_lower(cut[i]);
    size = cut.size();
  }
  std::string_view view() const { return std::string_view(text, size); }
  char text[kNameLength];
  size_t size;
};

// The names of a group list, in order, at most OB_MAX_GROUPS: the pieces
// between commas (empty ones skipped) when the list holds a comma, else the
// whole text, even an empty one. Returns the number of names.
using GroupNames = std::array<std::string_view, OB_MAX_GROUPS>;
int32_t split_groups(std::string_view list, GroupNames& names) {
  if (list.find(',') == std::string_view::npos) {
    names[0] = list;
    return 1;
  }
  int32_t count = 0;
  while (count < OB_MAX_GROUPS) {
    const size_t comma = list.find(',');
    const std::string_view piece = list.substr(0, comma);
    if (!piece.empty()) names[static_cast<size_t>(count++)] = piece;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return count;
}

// ---- The store ----

void add_policy(OB_SERVICE* service, OB_POLICY* policy) {
  policy->next = service->policies;
  service->policies = policy;
  ob_policies_changed(service);
}

// A policy that could not be stored; the store took it, so it releases it.
void release_policy(OB_POLICY* policy) {
  if (policy->types != nullptr) (void)OB_FreeTypes(policy->types);
  std::free(policy);
}

[[nodiscard]] OB_RC add_ip_range(OB_SERVICE* service, const char* first_text, const char* last_text,
                                 const char* groups) {
  const uint32_t first = ob_address_value(first_text);
  const uint32_t last = ob_address_value(last_text);
  // One warning for every stored range of the same addresses, counted
  // rather than found by a walk of the list.
  const uint64_t addresses = uint64_t{first} << 32 | last;
  const auto repeated = service->range_repeats.find(addresses);
  for (uint32_t i = repeated != service->range_repeats.end() ? repeated->second : 0; i > 0; --i) {
    log_unit_text(kUnit, "OB_AddIPRange: ", "Range already exists.");
  }

  GroupNames names;
  const int32_t group_count = groups != nullptr ? split_groups(groups, names) : 0;
  std::unique_ptr<OB_IPRANGE, RecordDeleter> range(new_range(group_count));
  if (!range) return OBERRNOSTORE;
  try {
    ++service->range_repeats[addresses];  // nothing after this fails: the range is stored
  } catch (const std::bad_alloc&) {
    return OBERRNOSTORE;
  }
  range->first = first;
  range->last = last;
  log_detail_unsigned("ADD IP: First= ", first);
  log_detail_unsigned("ADD IP: Last= ", last);
  if (groups != nullptr) {
    range->group_count = group_count;
    for (int32_t i = 0; i < range->group_count; ++i) {
      copy_truncated(range->groups[i], names[static_cast<size_t>(i)]);
    }
    log_detail_decimal("Total= ", range->group_count);
  }
  range->next = service->ranges;
  service->ranges = range.release();
  ob_policies_changed(service);
  return OBERROK;
}

[[nodiscard]] OB_RC add_user(OB_SERVICE* service, const char* name, const char* groups) {
  log_detail_text("Add User: ", name);
  log_detail_text("Groups: ", groups);
  if (name == nullptr) return OBERRINVALID;

  std::unique_ptr<OB_USER, RecordDeleter> user(new_record<OB_USER>());
  if (!user) return OBERRNOSTORE;
  user->name = copy_text(name);
  if (user->name == nullptr) return OBERRNOSTORE;
  if (groups != nullptr) {
    GroupNames names;
    const int32_t count = split_groups(groups, names);
    for (int32_t i = 0; i < count; ++i) {
      user->groups[i] = copy_text(names[static_cast<size_t>(i)]);
      if (user->groups[i] == nullptr) return OBERRNOSTORE;
      user->group_count = i + 1;
    }
  }
  user->next = service->users;
  service->users = user.release();
  ob_policies_changed(service);
  return OBERROK;
}

[[nodiscard]] OB_RC create_group(OB_SERVICE* service, const char* name, const char* policy) {
  if (name == nullptr || policy == nullptr) return OBERRINVALID;
  const ComparedName compared(name);
  if (service->group_names.contains(compared.view())) return kGroupExists;
  std::unique_ptr<OB_GROUP, RecordDeleter> group(new_record<OB_GROUP>());
  if (!group) return OBERRNOSTORE;
  copy_truncated(group->name, name);
  copy_truncated(group->policy, policy);
  try {
    service->group_names.emplace(compared.view());
  } catch (const std::bad_alloc&) {
    return OBERRNOSTORE;
  }
  group->next = service->groups;
  service->groups = group.release();
  ob_policies_changed(service);
  return OBERROK;
}

[[nodiscard]] OB_RC delete_group(OB_SERVICE* service, const char* name) {
  if (name == nullptr) return OBERRINVALID;
  for (OB_GROUP** link = &service->groups; *link != nullptr; link = &(*link)->next) {
    OB_GROUP* group = *link;
    if (names_equal(field(group->name), name)) {
      *link = group->next;
      const auto held = service->group_names.find(ComparedName(field(group->name)).view());
      if (held != service->group_names.end()) service->group_names.erase(held);
      std::free(group);
      ob_policies_changed(service);
      return OBERROK;
    }
  }
  return OBNOTFOUND;
}

void delete_group_list(OB_SERVICE* service) {
  for (OB_GROUP* group = service->groups; group != nullptr;) {
    OB_GROUP* next = group->next;
    std::free(group);
    group = next;
  }
  service->groups = nullptr;
  service->group_names.clear();
  ob_policies_changed(service);
}

[[nodiscard]] OB_RC get_users_groups(const OB_SERVICE* service, const char* name,
                                     char (*groups)[OB_NAME_SIZE], int32_t* count) {
  if (name == nullptr || groups == nullptr || count == nullptr) return OBERRINVALID;
  const OB_USER* user = ob_find_user(service, name);
  if (user == nullptr) return OBNOTFOUND;
  for (int32_t i = 0; i < user->group_count; ++i) copy_truncated(groups[i], user->groups[i]);
  *count = user->group_count;
  return OBERROK;
}

[[nodiscard]] OB_RC get_ip_range_groups(const OB_SERVICE* service, const char* address,
                                        char (*groups)[OB_NAME_SIZE], int32_t* count) {
  if (address == nullptr || groups == nullptr || count == nullptr) return OBERRINVALID;
  const OB_IPRANGE* found = ob_find_range(service, address);
  if (found == nullptr) return OBNOTFOUND;
  for (int32_t i = 0; i < found->group_count; ++i) {
    copy_truncated(groups[i], field(found->groups[i]));
  }
  *count = found->group_count;
  return OBERROK;
}

[[nodiscard]] OB_RC count_users(const OB_SERVICE* service, const char* name, int32_t* count) {
  if (name == nullptr || count == nullptr) return OBERRINVALID;
  int32_t n = 0;
  for (const OB_USER* user = service->users; user != nullptr; user = user->next) {
    if (user->name != nullptr && names_equal(user->name, name)) ++n;
  }
  *count = n;
  return n > 0 ? OBERROK : OBNOTFOUND;
}

[[nodiscard]] OB_RC get_policy_name(const OB_SERVICE* service, const char* group_name,
                                    char* policy) {
  if (group_name == nullptr || policy == nullptr) return OBERRINVALID;
  const OB_GROUP* group = ob_find_group(service, group_name);
  if (group == nullptr) return OBNOTFOUND;
  copy_truncated(policy, OB_NAME_SIZE, field(group->policy));
  return OBERROK;
}

[[nodiscard]] OB_RC retrieve_policy(const OB_SERVICE* service, const char* name, OB_POLICY* out) {
  if (name == nullptr || out == nullptr) return OBERRINVALID;
  const OB_POLICY* policy = ob_find_policy(service, name);
  return policy != nullptr ? OB_CopyPolicy(out, policy) : OB_RC{OBNOTFOUND};
}

// The result line of an entry point that did not succeed; success is silent.
OB_RC reported(const char* name, OB_RC rc, SourceLocation where = SourceLocation::current()) {
  if (rc != OBERROK) (void)ob_returned(kUnit, name, rc, where);
  return rc;
}

}  // namespace

uint32_t ip_to_int(const char* text) {
  uint32_t value = 0;
  if (text == nullptr) return value;
  for (int part = 0; part < 4; ++part) {
    if (*text < '0' || *text > '9') break;
    uint32_t number = 0;  // modulo 256 all the way: the low byte is all that is kept
    for (; *text >= '0' && *text <= '9'; ++text) {
      number = (number * 10 + static_cast<uint32_t>(*text - '0')) & 0xFFu;
    }
    value |= number << (8 * part);
    if (part < 3) {
      if (*text != '.') break;
      ++text;
    }
  }
  return value;
}

const OB_USER* ob_find_user(const OB_SERVICE* service, std::string_view name) {
  const OB_USER* found = nullptr;
  for (const OB_USER* user = service->users; user != nullptr; user = user->next) {
    if (user->name != nullptr && names_equal(user->name, name)) found = user;
  }
  return found;
}

const OB_IPRANGE* ob_find_range(const OB_SERVICE* service, const char* address) {
  return ob_find_range(service, ob_address_value(address));
}

const OB_IPRANGE* ob_find_range(const OB_SERVICE* service, uint32_t value) {
  const OB_IPRANGE* found = nullptr;
  for (const OB_IPRANGE* range = service->ranges; range != nullptr; range = range->next) {
    if (range->first <= value && value <= range->last) found = range;
  }
  return found;
}

const OB_GROUP* ob_find_group(const OB_SERVICE* service, std::string_view name) {
  for (const OB_GROUP* group = service->groups; group != nullptr; group = group->next) {
    if (names_equal(field(group->name), name)) return group;
  }
  return nullptr;
}

const OB_POLICY* ob_find_policy(const OB_SERVICE* service, std::string_view name) {
  for (const OB_POLICY* policy = service->policies; policy != nullptr; policy = policy->next) {
    if (names_equal(field(policy->name), name)) return policy;
  }
  return nullptr;
}

uint32_t ob_address_value(const char* text) {
  if (text == nullptr || *text == '\0') return 0xFFFFFFFFu;
  return byte_swap32(static_cast<uint32_t>(inet_addr(text)));
}

}  // namespace obrix

using namespace obrix;

// The store takes the record whatever happens: with a missing or wrong handle
// it cannot be stored, and since the result is OBERROK all the same (the
// caller could not tell), the record is released here -- its category set
// through OB_FreeTypes, then the record -- so that nothing leaks. A missing
// record stores nothing.
OB_RC OB_AddPolicy(OB_SERVICE* service, OB_POLICY* policy) OB_NOEXCEPT {
  if (policy == nullptr) return OBERROK;
  const OB_RC rc = ob_check_service_tag(service);
  if (rc != OBERROK) {
    log_unit_text(kUnit, "OB_AddPolicy: invalid handle, policy released: ", OBLogRtnCodes(rc));
    release_policy(policy);
    return OBERROK;
  }
  add_policy(service, policy);
  return OBERROK;
}

OB_RC OB_AddIP_Range(OB_SERVICE* service, const char* first, const char* last,
                     const char* groups) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = add_ip_range(service, first, last, groups);
  return reported("OB_AddIP_Range", rc);
}

OB_RC OB_AddUser(OB_SERVICE* service, const char* user, const char* groups) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = add_user(service, user, groups);
  return reported("OB_AddUser", rc);
}

OB_RC OB_CreateGroup(OB_SERVICE* service, const char* group, const char* policy) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = create_group(service, group, policy);
  return reported("OB_CreateGroup", rc);
}

OB_RC OB_DeleteGroup(OB_SERVICE* service, const char* group) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = delete_group(service, group);
  return reported("OB_DeleteGroup", rc);
}

OB_RC OB_DeleteGroupList(OB_SERVICE* service) OB_NOEXCEPT {
  const OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) delete_group_list(service);
  return reported("OB_DeleteGroupList", rc);
}

OB_RC OB_GetUsersGroups(OB_SERVICE* service, const char* user, char (*groups)[OB_NAME_SIZE],
                        int32_t* count) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = get_users_groups(service, user, groups, count);
  return reported("OB_GetUsersGroups", rc);
}

OB_RC OB_GetIPRangeGroups(OB_SERVICE* service, const char* address, char (*groups)[OB_NAME_SIZE],
                          int32_t* count) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = get_ip_range_groups(service, address, groups, count);
  return reported("OB_GetIPRangeGroups", rc);
}

OB_RC OB_NbrofUserGroups(OB_SERVICE* service, const char* user, int32_t* count) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = count_users(service, user, count);
  return reported("OB_NbrofUserGroups", rc);
}

OB_RC OB_GetPolicyname(OB_SERVICE* service, const char* group, char* policy) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = get_policy_name(service, group, policy);
  return reported("OB_GetPolicyname", rc);
}

OB_RC OB_RetrievePolicy(OB_SERVICE* service, const char* name, OB_POLICY* out) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = retrieve_policy(service, name, out);
  return reported("OB_RetrievePolicy", rc);
}

// Field for field, the link and the category-set pointer included: the copy
// shares the source's OB_TYPES and does NOT own it, and it is on no list. So
// a record filled by this function (the filter decision's scratch record)
// must never be given to OB_FreeTypes, OB_AddPolicy or anything else that
// releases its set: that would free the stored policy's set under it.
OB_RC OB_CopyPolicy(OB_POLICY* destination, const OB_POLICY* source) OB_NOEXCEPT {
  if (destination == nullptr || source == nullptr) return reported("OB_CopyPolicy", OBERRINVALID);
  if (destination != source) std::memcpy(destination, source, sizeof *destination);
  return OBERROK;
}
