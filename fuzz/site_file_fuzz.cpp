// Reads arbitrary bytes as a site file, twice: into a fresh service whose
// table lives on the heap, and into one whose table comes from memory routines
// (blocks of exactly the size asked for, never zeroed, so a write past the
// end is caught by AddressSanitizer). Both tables must be sorted without
// repeated keys and must agree entry for entry on everything an entry owns.
// The input goes to a memory file reached through /proc/self/fd.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input_file.h"
#include "obrix.h"
#include "service.h"

using namespace obrix;

namespace {

void* alloc_block(void*, const char*, size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) std::memset(block, 0xA5, size);
  return block;
}
void release_block(void*, const char*, void* block) { std::free(block); }

void check_sorted(const OB_SERVICE* s) {
  if (s->site_count < 0 || (s->site_count > 0 && s->site_table == nullptr)) __builtin_trap();
  if (s->site_count > s->site_capacity) __builtin_trap();
  for (int32_t i = 1; i < s->site_count; ++i) {
    if (std::memcmp(s->site_table[i - 1].key, s->site_table[i].key, 12) >= 0) __builtin_trap();
  }
}

// A host's blocks come unzeroed, so only the bits an entry owns are compared.
void check_same(const OB_SERVICE* a, const OB_SERVICE* b) {
  if (a->site_count != b->site_count) __builtin_trap();
  for (int32_t i = 0; i < a->site_count; ++i) {
    const OB_LISTENTRY& x = a->site_table[i];
    const OB_LISTENTRY& y = b->site_table[i];
    if (std::memcmp(x.key, y.key, 12) != 0 || x.cat_lo != y.cat_lo || x.cat_hi != y.cat_hi ||
        x.kind != y.kind || ((x.flags ^ y.flags) & 0x1) != 0) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = input_as_file(data, size).c_str();

  OB_SERVICE* heap = OB_Init();
  OB_SERVICE* hosted = OB_Init();
  if (heap == nullptr || hosted == nullptr ||
      OB_SharedMemRoutines(hosted, nullptr, alloc_block, release_block) != OBERROK) {
    std::abort();
  }
  const OB_RC rc = OB_ProcessSiteFile(heap, path);
  if (rc != OBERROK && rc != OBERRINVURL) __builtin_trap();
  if (OB_ProcessSiteFile(hosted, path) != rc) __builtin_trap();
  check_sorted(heap);
  check_sorted(hosted);
  check_same(heap, hosted);
  OB_FreeService(heap);
  OB_FreeService(hosted);
  return 0;
}
