// Finding and signalling the daemons of one configuration through /proc.
#include "vetterd_finder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vetter {
namespace {

// The pidfd calls by number: the C library's header for them declares them
// without C linkage in C++ on some systems.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// A small file of /proc/PID, whole; nothing when it cannot be read.
std::optional<std::string> proc_file(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

// Whether process `pid` is a vetterd started from the configuration `config`.
bool is_daemon_of(pid_t pid, const struct stat& config) {
  // The executable's name, where it can be read (by its owner and root)...
  const std::string proc = "/proc/" + std::to_string(pid);
  char exe[4096];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (n > 0) {
    std::string_view path(exe, static_cast<size_t>(n));
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);  // an upgraded binary
    if (path.substr(path.find_last_of('/') + 1) != "vetterd") return false;
  } else {
    // ... else the command name the kernel keeps, readable by everyone.
    if (proc_file(pid, "comm") != "vetterd\n") return false;
  }
  // The command line: the program and its one argument, the configuration.
  const std::optional<std::string> cmdline = proc_file(pid, "cmdline");
  if (!cmdline) return false;
  std::vector<std::string_view> argv;
  for (std::string_view rest = *cmdline; !rest.empty();) {
    const size_t end = rest.find('\0');
    argv.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (argv.size() != 2 || argv[1].empty()) return false;
  const std::string argument =
      argv[1][0] == '/' ? std::string(argv[1]) : proc + "/cwd/" + std::string(argv[1]);
  struct stat st {};
  return ::stat(argument.c_str(), &st) == 0 && st.st_dev == config.st_dev &&
         st.st_ino == config.st_ino;
}

// Whether the process has its SIGHUP handler in place. vetterd sets it
// before it loads anything, so one that has not is starting and loads the new
// list anyway; and the signal's default action would end it.
bool catches_sighup(pid_t pid) {
  const std::optional<std::string> status = proc_file(pid, "status");
  const size_t at = status ? status->find("\nSigCgt:") : std::string::npos;
  if (at == std::string::npos) return false;
  const unsigned long long caught = std::strtoull(status->c_str() + at + 8, nullptr, 16);
  return ((caught >> (SIGHUP - 1)) & 1) != 0;
}

}  // namespace

Reloads ask_daemons(const Command& self, const std::string& config, const struct stat& config_st) {
  Reloads r;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) {
    complain(self, "cannot list the processes in /proc: %s", std::strerror(errno));
    return r;
  }
  const pid_t self_pid = ::getpid();
  while (const dirent* d = ::readdir(proc.get())) {
    char* end = nullptr;
    const long number = std::strtol(d->d_name, &end, 10);
    if (*end != '\0' || number <= 0 || number == self_pid) continue;
    const pid_t pid = static_cast<pid_t>(number);
    // Opened first: whatever is examined below, the signal goes to this
    // process. (A kernel before 5.3 has no pidfd: the pid it is, then.)
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0 && errno != ENOSYS) continue;  // ended already
    if (is_daemon_of(pid, config_st)) {
      if (!catches_sighup(pid)) {
        ++r.asked;
        std::printf("vetterd %d (%s) is starting: it loads the files as they are now\n",
                    static_cast<int>(pid), config.c_str());
      } else if ((pidfd >= 0 ? signal_pidfd(pidfd, SIGHUP) : ::kill(pid, SIGHUP)) == 0) {
        ++r.asked;
        std::printf("vetterd %d (%s) asked to reload\n", static_cast<int>(pid), config.c_str());
      } else if (errno != ESRCH) {  // one that ended meanwhile reloads nothing
        ++r.refused;
        complain(self, "vetterd %d (%s) cannot be asked to reload: %s", static_cast<int>(pid),
                 config.c_str(), std::strerror(errno));
      }
    }
    if (pidfd >= 0) ::close(pidfd);
  }
  return r;
}

int reload_daemons(const Command& self, const std::string& config, const struct stat& config_st) {
  const Reloads r = ask_daemons(self, config, config_st);
  if (r.refused > 0) return kExitNotAllAsked;
  if (r.asked == 0) {
    complain(self, "no running vetterd was started from %s: none reloaded", config.c_str());
    return kExitNoDaemon;
  }
  return kExitOk;
}

}  // namespace vetter
