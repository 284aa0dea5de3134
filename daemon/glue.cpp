// Placeholder glue while the engine is not linked into the daemon.
#include "glue.h"

#include <cstring>

namespace vetter {

int g_obrix_inits = 0;

int obrix_init(const char*) { return 0; }

uint32_t obrix_url(const char*, const char*, uint32_t, char* message, int* message_type) {
  std::strcpy(message, "URL forbidden");
  *message_type = 0;
  return 0;
}

uint64_t obrix_categorize(char*) { return 0; }

void obrix_free(int) {}

void control_load() {}

}  // namespace vetter
