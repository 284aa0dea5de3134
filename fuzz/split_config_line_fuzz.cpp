// Parses arbitrary lines as daemon configuration lines and checks that every
// key and value lies inside the line.
#include <cstdint>
#include <cstring>
#include <string>

#include "config_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= vetter::kConfigLineSize) return 0;
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, strlen(line.c_str()));  // as fgets would hand it over: NUL-terminated
  char* key = nullptr;
  char* values[vetter::kMaxConfigValues + 1];
  int n = vetter::split_config_line(line.data(), &key, values);
  if (n < 0) return 0;
  const char* begin = line.data();
  const char* end = begin + line.size() + 1;
  if (n > vetter::kMaxConfigValues || key < begin || key >= end) __builtin_trap();
  for (int i = 0; i < n; ++i) {
    if (values[i] < begin || values[i] >= end) __builtin_trap();
    if (values[i] + strlen(values[i]) >= end) __builtin_trap();
  }
  if (values[n] != nullptr) __builtin_trap();
  return 0;
}
