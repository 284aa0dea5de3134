// The daemon configuration file: "url_" lines read once at start-up.
//
// The file may hold lines for other components of the host product, so only
// keys beginning with "url_" are handled and all others are left alone. It is
// read under an exclusive advisory lock so that a tool rewriting it is not
// read half-way.
#pragma once

#include <cstdint>
#include <string>

#include "config_line.h"

namespace vetter {

// The category server the engine asks (url_category_server): a dotted IPv4
// address, never a name, so that naming it looks nothing up; port 0 when
// none is named.
struct CategoryServerSetting {
  std::string address;
  uint16_t port = 0;
};

// Daemon settings, fixed once start-up is over (read only afterwards).
extern int g_obrixstat;            // engine state switch: 1 on, 0 off
extern std::string g_obrixconfig;  // engine configuration path; empty when unset
extern uint32_t g_url_trace_mask;  // trace mask after start-up
extern CategoryServerSetting g_category_server;
// The statistics file (url_stats_file), "%p" still unreplaced; empty when unset.
extern std::string g_stats_file;
// The name its series carry beside the pid (url_stats_name), and its mode
// (url_stats_mode).
extern std::string g_stats_name;
extern unsigned g_stats_mode;

// Reads the file. 0 on success; -1 it does not exist; -2 lock failed; -3 no
// stream; -4 a line was rejected by its handler; -5 it cannot be opened or is
// not a regular file (traced).
int config_load(const char* path);

// Handler for "url_" keys: 0, or -1 to reject the line.
int ur_config(const char* key, int count, char** values);

}  // namespace vetter
