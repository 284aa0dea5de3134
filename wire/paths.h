// Where the daemon's fixed files live.
//
// The daemon's files have fixed absolute paths. When VETTERD_ROOT is set and
// not empty, each is taken below it instead, so tests (and a trial run by an
// administrator) never touch the real system directories. Paths written in
// configuration files are used as written.
#pragma once

#include <string>
#include <string_view>

namespace vetter {

inline constexpr std::string_view kTraceDir = "/var/log/vetterd";
inline constexpr std::string_view kPidFile = "/var/run/vetterd.pid";
inline constexpr std::string_view kHostConfig = "/opt/pelu/dorna/etc/dorna.conf";
inline constexpr std::string_view kInstallProperties = "/etc/kasp/install.properties";
inline constexpr std::string_view kEngineConfigFixed = "/opt/pelu/obrix/obrix.config";

// `path` below $VETTERD_ROOT when that is set, else `path` itself.
std::string fixed_path(std::string_view path);

}  // namespace vetter
