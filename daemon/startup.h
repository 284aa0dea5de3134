// Bringing the daemon up before its start confirmation, and taking it down.
//
// start_daemon opens the trace log with every class enabled (so start-up is
// always fully traced), reads the daemon configuration, finds the state bits
// from the host product's files, starts the engine when URL filtering is on,
// and writes the pid file.
#pragma once

#include <cstdint>
#include <memory>

namespace vetter {

// State bits: URL filtering is on, and the install-properties file exists.
inline constexpr uint32_t kStateFiltering = 1;          // (once BSET_URLF)
inline constexpr uint32_t kStateInstallProperties = 2;  // (once BSET_INSTPROP)

// Written by start_daemon on the main thread only; workers get a copy with
// each request. (Once named st_bset.)
extern uint32_t g_state_bits;

struct Engine;
// Start-up, up to the confirmation: false when it failed. With URL filtering
// on, `engine` receives the engine loaded from the daemon configuration's
// engine configuration. (Once named ur_init.)
[[nodiscard]] bool start_daemon(const char* config_path, std::unique_ptr<Engine>* engine);
// Adds the bits the host product's files set to `bits`; false when the host
// product's configuration is there but cannot be read (traced). (Once named
// get_sinfobsetf.)
[[nodiscard]] bool read_state_bits(uint32_t* bits);
// Whether the engine configuration at its fixed path can be opened (traced
// when not): with URL filtering on, the daemon does not start without it.
// (Once named url_freadcategory, when it also kept the category names of
// that file, which nothing read.)
[[nodiscard]] bool fixed_engine_config_opens();
// Writes the daemon's pid to the pid file; false (traced) when it could not.
// (Once named fileout_pid.)
bool write_pid_file();
// Traces, closes the trace log and exits with `status` (-1 gives 255).
// (Once named ur_finish.)
[[noreturn]] void finish_daemon(int status);

}  // namespace vetter
