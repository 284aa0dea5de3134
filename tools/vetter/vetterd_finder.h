// Finding the running vetterd daemons of one daemon configuration, and
// asking them to reload: `vetter reload` and `vetter list install`.
//
// Finding the daemons: the fixed pid file holds one pid, and under Squid each
// helper runs a vetterd of its own that writes it in turn, so it names one of
// them at best. The kernel knows them all: a daemon is every process named
// vetterd (its executable's name where that can be read, else its command
// name) whose one argument is the configuration file CONFIG names (the
// same file: device and inode; a relative argument is taken from the
// process's working folder). Each candidate is opened as a pidfd before it is
// examined and is signalled through it, so a process that ends meanwhile,
// whose pid is then reused, is never the one signalled; and one that has not
// yet set its SIGHUP handler, whose default action would end it, is left to
// load the files as they are when it starts. Nothing in the daemon or the helper takes
// part.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "vetter_commands.h"

namespace vetter {

// Exit statuses of the commands that ask daemons to reload.
inline constexpr int kExitNoDaemon = 4;     // no vetterd of the configuration runs
inline constexpr int kExitNotAllAsked = 5;  // one could not be signalled (not permitted)

struct Reloads {
  size_t asked = 0;
  size_t refused = 0;  // not permitted
};

// Sends SIGHUP to every vetterd started from `config` (`config_st`, its
// stat), naming each on standard output, and each that cannot be signalled
// on standard error.
Reloads ask_daemons(const Command& self, const std::string& config, const struct stat& config_st);

// ask_daemons, and the exit status it makes: kExitOk, kExitNotAllAsked, or
// kExitNoDaemon (said on standard error).
int reload_daemons(const Command& self, const std::string& config, const struct stat& config_st);

}  // namespace vetter
