// Bringing the daemon up before its start confirmation, and taking it down.
//
// ur_init opens the trace log with every class enabled (so start-up is always
// fully traced), reads the daemon configuration, finds the state bit set from
// the host product's files, starts the engine when URL filtering is on,
// and writes the pid file.
#pragma once

#include <cstdint>
#include <memory>

namespace vetter {

// State bit set: bit 0 URL filtering on, bit 1 the install-properties file exists.
inline constexpr uint32_t BSET_URLF = 1;
inline constexpr uint32_t BSET_INSTPROP = 2;

// Written by ur_init on the main thread only; workers get a copy with each request.
extern uint32_t st_bset;

struct Engine;
// 0, or -1 when start-up failed. With URL filtering on, `engine` receives the
// engine loaded from the configuration's engine configuration.
int ur_init(const char* config_path, std::unique_ptr<Engine>* engine);
// Adds bits to `bset` when bit 0 of `flags` is set: 1 if any bit is set
// afterwards, -1 if none, -2 when the host product's configuration is there
// but cannot be read (traced); 0 (doing nothing) when bit 0 of `flags` is clear.
int get_sinfobsetf(uint32_t* bset, uint32_t flags);
// Reads the category names of the engine configuration at its fixed path.
int url_freadcategory();
void categoryin(const char* name);
int fileout_pid();
// Traces, closes the trace log and exits with `status` (-1 gives 255).
[[noreturn]] void ur_finish(int status);

// The category names read by url_freadcategory, in file order.
struct url_cname {
  url_cname* next;
  char* name;
  int index;
};
extern url_cname* url_cname_top;

}  // namespace vetter
