// Loads arbitrary bytes as a control list through every way the engine takes
// one in: read from disk into memory (with and without a filter), mapped by
// the engine's own routines, and mapped by a host's routines with and without
// a size. The host "mappings" are copies exactly as large as the input, so a
// read past the end of what was mapped is caught by AddressSanitizer. After a
// load that succeeds, every entry the service holds is read and the order of
// a table read from disk is checked.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "obrix.h"
#include "service.h"

using namespace obrix;

namespace {

// The bytes of the current input, which the host routines "map".
struct Input {
  const uint8_t* data = nullptr;
  size_t size = 0;
};
Input current;

void* copy_input() {
  void* block = std::malloc(current.size == 0 ? 1 : current.size);
  if (current.size != 0) std::memcpy(block, current.data, current.size);
  return block;
}
void* open_with_size(void*, const char*, const char*, size_t* size) {
  *size = current.size;
  return copy_input();
}
void* open_plain(void*, const char*, const char*) { return copy_input(); }
void close_mapping(void*, const char*, void* base) { std::free(base); }

struct Setup {
  std::string path;  // a memory file holding the current input
  int fd = -1;
  OB_SERVICE* heap = nullptr;
  OB_SERVICE* engine_mapped = nullptr;
  OB_SERVICE* host_sized = nullptr;
  OB_SERVICE* host_plain = nullptr;
  OB_TYPES filter{};
};

Setup& setup() {
  static Setup s = [] {
    Setup n;
    n.fd = memfd_create("list", MFD_CLOEXEC);
    if (n.fd < 0) std::abort();
    n.path = "/proc/self/fd/" + std::to_string(n.fd);
    n.heap = OB_Init();
    n.engine_mapped = OB_Init();
    n.host_sized = OB_Init();
    n.host_plain = OB_Init();
    if (!n.heap || !n.engine_mapped || !n.host_sized || !n.host_plain) std::abort();
    if (OB_MappedFileRoutinesEx(n.host_sized, nullptr, open_with_size, close_mapping) != OBERROK ||
        OB_MappedFileRoutines(n.host_plain, nullptr, open_plain, close_mapping) != OBERROK) {
      std::abort();
    }
    OB_InitTypeArea(&n.filter);
    n.filter.cat_lo = 0x4;   // one category
    n.filter.control = 0x1;  // and the exempt flag rule
    return n;
  }();
  return s;
}

// Reads every entry held, and for a table read from disk checks that the keys
// ascend strictly, as the loader promises.
void check_held(const OB_SERVICE* s, bool ordered) {
  if (s->cntl_count < 0) __builtin_trap();
  if (s->cntl_count > 0 && s->cntl_table == nullptr) __builtin_trap();
  volatile uint8_t sink = 0;
  for (int32_t i = 0; i < s->cntl_count; ++i) {
    const OB_LISTENTRY& e = s->cntl_table[i];
    sink = sink ^ e.key[0] ^ e.key[11] ^ e.flags ^ static_cast<uint8_t>(e.cat_hi);
    if (ordered && i > 0 && std::memcmp(s->cntl_table[i - 1].key, e.key, 12) >= 0) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& s = setup();
  current = Input{data, size};
  if (ftruncate(s.fd, 0) != 0 ||
      (size > 0 && pwrite(s.fd, data, size, 0) != static_cast<ssize_t>(size))) {
    std::abort();
  }
  const char* path = s.path.c_str();

  if (OB_LoadControlList(s.heap, nullptr, path) == OBERROK) check_held(s.heap, true);
  if (OB_LoadControlList(s.heap, &s.filter, path) == OBERROK) check_held(s.heap, true);
  if (OB_LoadMMAPControlList(s.engine_mapped, nullptr, path) == OBERROK) {
    check_held(s.engine_mapped, false);
  }
  if (OB_LoadControlList(s.host_sized, nullptr, path) == OBERROK) {
    check_held(s.host_sized, false);
  }
  if (OB_LoadControlList(s.host_plain, nullptr, path) == OBERROK) {
    check_held(s.host_plain, false);
  }
  // Nothing is held between inputs but the last heap table.
  OB_UnloadControlList(s.engine_mapped);
  OB_UnloadControlList(s.host_sized);
  OB_UnloadControlList(s.host_plain);
  return 0;
}
