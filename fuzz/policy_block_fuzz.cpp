// Reads arbitrary bytes as the policy blocks of an engine configuration file,
// block after block until the file ends, as the configuration reader would,
// then checks every stored policy: a name and extensions that fit their
// fields, at most 200 extensions, a category set of its own, and only the
// actions 0, 1, 2 and 4 in its hours tables. Releasing the service must free
// every policy (LeakSanitizer sees a dropped block that was not released).
// The input goes to a memory file reached through /proc/self/fd.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input_file.h"
#include "obpolicyblock.h"
#include "obrix.h"
#include "service.h"

using namespace obrix;

namespace {

bool terminated(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

bool valid_hours(const OB_HOURS& table) {
  for (int32_t action : table.action) {
    if (action != 0 && action != 1 && action != 2 && action != 4) return false;
  }
  return true;
}

void check_policy(const OB_POLICY& p) {
  if (!terminated(p.name, sizeof p.name)) __builtin_trap();
  if (p.types == nullptr || std::memcmp(p.types->tag, "OBTP", 4) != 0) __builtin_trap();
  if (p.file_ext_count < 0 || p.file_ext_count > OB_MAX_FILEEXT) __builtin_trap();
  for (int i = 0; i < p.file_ext_count; ++i) {
    if (!terminated(p.file_ext[i], sizeof p.file_ext[i])) __builtin_trap();
  }
  for (const OB_SCHEDULE& entry : p.schedule) {
    if (!valid_hours(entry.hours)) __builtin_trap();
  }
  if (!valid_hours(p.personal_hours) || !valid_hours(p.file_hours)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = input_as_file(data, size).c_str();
  std::FILE* file = std::fopen(path, "re");
  OB_SERVICE* service = OB_Init();
  if (file == nullptr || service == nullptr) std::abort();

  // Each block ends with 0; -1 says the file ended, anything else that
  // nothing was read, which would make a caller that goes on loop for ever.
  int rc;
  while ((rc = parse_policy_info(file, service)) == 0) {
  }
  if (rc != -1) __builtin_trap();

  for (const OB_POLICY* p = service->policies; p != nullptr; p = p->next) check_policy(*p);
  std::fclose(file);
  OB_FreeService(service);
  return 0;
}
