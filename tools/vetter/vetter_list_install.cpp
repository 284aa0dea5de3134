// `vetter list install NEW --to LIST`: puts a new control list in place and
// has the running daemons load it.
//
// Daemons may load LIST at any moment (a SIGHUP from anyone, a helper that
// Squid starts), so LIST is only ever replaced by a rename and is never
// missing or half written. An install holds an exclusive lock (flock) on
// LIST's folder throughout, so two installs never interleave; its temporary
// files have fixed names beside LIST (LIST.install.tmp, LIST.prev.tmp), which
// the next install removes when a killed one left them.
//  1. The file that will become LIST is LIST.install.tmp: a hard link to NEW
//     on LIST's file system (NEW's own name is removed once it is installed,
//     as a move would), else a copy, since a rename cannot cross file
//     systems. That file is checked with verify_list, the engine's own
//     loader, so what was checked is what is installed; a refused list
//     changes nothing. Being a name of its own, it survives step 2 even when
//     NEW is LIST.prev, which is how an administrator goes back. A list that
//     lost more than half of the current one's URL entries is refused too,
//     unless --force: an archive cut short upstream still builds a valid list.
//  2. LIST.prev.tmp becomes a second name of the current LIST (a hard link),
//     or a copy where the file system has no hard links.
//  3. LIST.install.tmp is renamed over LIST, and then LIST.prev.tmp over
//     LIST.prev: LIST.prev is never a name of the file LIST names, at any
//     step, so a kill anywhere leaves two different lists to go back between.
//  4. Every running vetterd started from the daemon configuration --config
//     names is sent SIGHUP, which makes it load its files anew.
//
// The daemons are found and signalled as `vetter reload` finds and signals
// them (vetterd_finder.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "option_walk.h"
#include "vetter_commands.h"
#include "vetter_list_file.h"
#include "vetterd_finder.h"

namespace vetter {
namespace {

constexpr char kHelp[] = R"(
Installs the control list NEW as LIST, the file an engine configuration's
controlfile names, and asks every running vetterd started from the daemon
configuration CONFIG to load it.

  1. NEW is checked exactly as `vetter list verify` checks it, with the
     engine's own loader. A list the engine would refuse is refused, with the
     reason, and nothing changes; so is a file that would let every URL
     through (an empty file, one of zeros, a list with no URL entries), and,
     unless --force, a list with fewer than half of the URL entries of the
     current LIST. NEW on LIST's file system is moved into place (its name
     goes); NEW on another one is first copied beside LIST (NEW stays), and
     the copy is what is checked and installed.
  2. The current LIST, if any, is kept as LIST.prev (a hard link, or a copy
     where the file system has none), replacing the LIST.prev before it.
  3. The new list is renamed over LIST: a daemon loading LIST at any moment
     finds either the old list or the new one, whole. It takes LIST's
     permissions (and its owner, where that is allowed).
  4. Every running vetterd whose one argument is CONFIG (the same file,
     however the path was written) is sent SIGHUP; each then loads its
     files anew while it goes on answering. Under Squid every vetter-squid
     helper runs a vetterd of its own, and all of them are found: processes
     are looked up by name and argument, not through the pid file, which
     names one daemon only. Nothing else is signalled.

One install at a time: an install holds a lock on LIST's folder, and one
started meanwhile waits for it. LIST.install.tmp and LIST.prev.tmp are its
temporary files; one that a killed install left is removed by the next.

To go back: vetter list install LIST.prev --to LIST --config CONFIG.

Options:
  --to LIST        the installed list (required)
  --config CONFIG  the daemon configuration the daemons to reload were
                   started with, e.g. /etc/vetterd.conf (required, unless
                   --no-reload)
  --no-reload      install only; no daemon is signalled
  --force          install a list that lost more than half of the current
                   list's URL entries (a list with none is never installed)
  -h, --help       print this help

Exit status:
  0  installed, and every vetterd started from CONFIG was asked to reload
     (with --no-reload: installed)
  1  NEW refused: the engine would not load it, it lists no URL, it lost
     most of LIST's entries (without --force), or it cannot be read; LIST
     and LIST.prev are unchanged
  2  bad command line
  3  not installed: NEW could not be copied beside LIST, or LIST could not
     be replaced; LIST is unchanged
  4  installed, but no running vetterd was started from CONFIG: none was
     reloaded (one started later loads the new list)
  5  installed, but a vetterd could not be asked to reload (not permitted);
     it is named on standard error
)";

constexpr int kExitNotInstalled = 3;

struct InstallOptions {
  std::string fresh;  // NEW
  std::string list;
  std::string config;
  bool reload = true;
  bool force = false;
};

std::optional<std::string> parse_install_options(CommandArgs args, InstallOptions* o) {
  std::vector<std::string> positional;
  std::string error;
  // walk_options reads argv[1...] and writes nothing: the command's last word
  // stands in for argv[0].
  const bool ok = walk_options(
      static_cast<int>(args.size()) + 1, const_cast<char**>(args.data() - 1),
      {{"--no-reload", "--force"}, {"--to", "--config"}},
      [o](std::string_view name, const std::string* value, std::string* why) {
        if (name == "--no-reload") {
          o->reload = false;
        } else if (name == "--force") {
          o->force = true;
        } else if (value->empty()) {
          *why = std::string(name) + ": the file name is empty";
          return false;
        } else {
          (name == "--to" ? o->list : o->config) = *value;
        }
        return true;
      },
      &positional, &error);
  if (!ok) return error;
  if (positional.size() != 1) return positional.empty() ? "missing NEW" : "expected one NEW";
  o->fresh = positional[0];
  if (o->list.empty()) return "missing --to LIST";
  if (o->reload && o->config.empty()) {
    return "missing --config CONFIG (the daemon configuration), or --no-reload";
  }
  if (!o->reload && !o->config.empty()) return "--config and --no-reload exclude each other";
  return std::nullopt;
}

std::string why(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// For tests of what a crash leaves: VETTER_LIST_INSTALL_TEST=kill:STEP (or
// stop:STEP) sends the process SIGKILL (SIGSTOP) as it reaches STEP, so a
// test can end it at an exact point rather than at a moment.
void reached(const char* step) {
  static const char* const seam = std::getenv("VETTER_LIST_INSTALL_TEST");
  if (seam == nullptr) return;
  const std::string_view at(seam);
  const size_t colon = at.find(':');
  if (colon == std::string_view::npos || at.substr(colon + 1) != step) return;
  if (at.substr(0, colon) == "kill") ::raise(SIGKILL);
  if (at.substr(0, colon) == "stop") ::raise(SIGSTOP);
}

// The names an install uses beside LIST. Only the holder of the folder's
// lock uses them, so they are fixed: a killed install's are known to the next.
std::string staged_name(const std::string& list) { return list + ".install.tmp"; }
std::string kept_name(const std::string& list) { return list + ".prev.tmp"; }

// A file beside LIST under one of those names, removed again unless it was
// renamed into place.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !placed_) ::unlink(path_.c_str());
  }
  // Creates `name`, empty; false on failure.
  bool create(const std::string& name) {
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    path_ = name;
    return true;
  }
  // Makes `name` a second name of `source`; false on failure.
  bool link(const std::string& source, const std::string& name) {
    if (::link(source.c_str(), name.c_str()) != 0) return false;
    path_ = name;
    return true;
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Flushes the file to disk and closes it; false if anything written was lost.
  bool finish() {
    const bool ok = ::fsync(fd_) == 0;
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 && ok;
  }
  bool rename_to(const std::string& destination) {
    placed_ = ::rename(path_.c_str(), destination.c_str()) == 0;
    return placed_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool placed_ = false;
};

// Copies `from` into `to` (created by the caller); an error, or nothing.
std::optional<std::string> copy_into(const std::string& from, StagedFile* to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return why("cannot open", from);
  std::vector<char> buffer(size_t{1} << 20);
  std::optional<std::string> error;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = why("cannot read", from);
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && !error;) {
      const ssize_t w = ::write(to->fd(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno != EINTR) error = why("cannot write", to->path());
      if (w > 0) done += w;
    }
    if (error) break;
    reached("copying");
  }
  ::close(in);
  if (!error && !to->finish()) error = why("cannot write", to->path());
  return error;
}

// Gives the staged file the installed list's permissions and owner.
void take_over_mode(const Command& self, const std::string& path, const struct stat& list) {
  if (::chmod(path.c_str(), list.st_mode & 07777) != 0) {
    complain(self, "note: %s", why("cannot set the permissions of", path).c_str());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_uid != list.st_uid || st.st_gid != list.st_gid) &&
      ::chown(path.c_str(), list.st_uid, list.st_gid) != 0) {
    complain(self, "note: %s (it keeps its own)",
             why("cannot give the old list's owner to", path).c_str());
  }
}

// Makes LIST.prev.tmp a second name of LIST, or a copy of it where the file
// system has no hard links; an error, or nothing.
std::optional<std::string> stage_previous(const std::string& list, StagedFile* kept) {
  if (kept->link(list, kept_name(list))) return std::nullopt;
  if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP) {
    return why("cannot link", list);
  }
  if (!kept->create(kept_name(list))) return why("cannot create", kept_name(list));
  return copy_into(list, kept);
}

// Holds an exclusive lock on LIST's folder while it lives: every install into
// the folder takes it first. The folder rather than a lock file beside LIST,
// so that an install leaves no file of its own behind.
class FolderLock {
 public:
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Waits for the lock, saying so when another install holds it; an error,
  // or nothing.
  std::optional<std::string> take(const Command& self, const std::string& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return why("cannot open the folder", folder);
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
    if (errno != EWOULDBLOCK) return why("cannot lock the folder", folder);
    complain(self, "note: waiting for another install into %s", folder.c_str());
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return why("cannot lock the folder", folder);
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

// Whether `path` and `name` name one entry of one folder (not: one file).
bool is_same_name(const std::string& path, const std::string& name) {
  auto base = [](const std::string& p) { return p.substr(p.find_last_of('/') + 1); };
  struct stat a {
  }, b{};
  return base(path) == base(name) && ::stat(list_folder_of(path).c_str(), &a) == 0 &&
         ::stat(list_folder_of(name).c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// The URL entries of the installed list, for comparing the new one with it;
// nothing when it cannot be read as a whole list.
std::optional<size_t> installed_url_entries(const std::string& list) {
  ListFile current;
  std::string error;
  if (!read_list_file(list, &current, &error) || !current.complete() || current.count == 0) {
    return std::nullopt;
  }
  return current.url_entries();
}

int run_install(const Command& self, CommandArgs args) {
  InstallOptions o;
  if (auto error = parse_install_options(args, &o)) {
    complain(self, "%s", error->c_str());
    return kExitUsage;
  }
  struct stat config_st {};
  if (o.reload && ::stat(o.config.c_str(), &config_st) != 0) {
    complain(self, "%s", why("cannot find the daemon configuration", o.config).c_str());
    return kExitUsage;
  }
  const std::string folder = list_folder_of(o.list);
  FolderLock lock;
  if (auto error = lock.take(self, folder)) {
    complain(self, "%s; nothing installed", error->c_str());
    return kExitNotInstalled;
  }
  reached("locked");
  struct stat fresh_st {
  }, list_st{}, folder_st{};
  if (::stat(o.fresh.c_str(), &fresh_st) != 0) {
    complain(self, "%s; %s is unchanged", why("cannot read", o.fresh).c_str(), o.list.c_str());
    return kExitFailed;
  }
  if (!S_ISREG(fresh_st.st_mode)) {
    complain(self, "%s is not a regular file; %s is unchanged", o.fresh.c_str(), o.list.c_str());
    return kExitFailed;
  }
  const bool list_exists = ::stat(o.list.c_str(), &list_st) == 0;
  if (list_exists && fresh_st.st_dev == list_st.st_dev && fresh_st.st_ino == list_st.st_ino) {
    complain(self, "%s is %s already", o.fresh.c_str(), o.list.c_str());
    return kExitUsage;
  }
  if (list_exists && !S_ISREG(list_st.st_mode)) {
    complain(self, "%s is not a regular file; nothing installed", o.list.c_str());
    return kExitNotInstalled;
  }
  if (::stat(folder.c_str(), &folder_st) != 0) {
    complain(self, "%s; nothing installed", why("cannot reach the folder of", o.list).c_str());
    return kExitNotInstalled;
  }
  // What a killed install left goes, unless it is NEW itself.
  for (const std::string& name : {staged_name(o.list), kept_name(o.list)}) {
    if (is_same_name(o.fresh, name)) {
      complain(self, "%s is a name the install uses for its temporary files: rename it first",
               o.fresh.c_str());
      return kExitUsage;
    }
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
      complain(self, "%s; nothing installed", why("cannot remove", name).c_str());
      return kExitNotInstalled;
    }
  }

  // 1. The file to install, beside LIST under a name of its own (so that
  // step 2 cannot touch it, even when NEW is LIST.prev), and checked.
  StagedFile staged;
  const bool linked =
      fresh_st.st_dev == folder_st.st_dev && staged.link(o.fresh, staged_name(o.list));
  if (!linked) {
    std::optional<std::string> error;
    if (!staged.create(staged_name(o.list))) error = why("cannot create", staged_name(o.list));
    if (!error) error = copy_into(o.fresh, &staged);
    if (error) {
      complain(self, "%s; %s is unchanged", error->c_str(), o.list.c_str());
      return kExitNotInstalled;
    }
  }
  reached("staged");
  VerifiedList verified;
  if (!verify_list(self, staged.path(), o.fresh, &verified)) {
    complain(self, "%s refused; %s is unchanged", o.fresh.c_str(), o.list.c_str());
    return kExitFailed;
  }
  // A list that lost most of the current one's entries is most likely a
  // download or a build cut short, which still makes a valid list.
  if (list_exists && !o.force) {
    const std::optional<size_t> current = installed_url_entries(o.list);
    if (!current) {
      complain(self, "note: %s cannot be read as a list: the new list is not compared with it",
               o.list.c_str());
    } else if (verified.url_entries * 2 < *current) {
      complain(self,
               "%s: %zu URL entries, fewer than half of the %zu of %s: refused (--force installs "
               "it); %s is unchanged",
               o.fresh.c_str(), verified.url_entries, *current, o.list.c_str(), o.list.c_str());
      return kExitFailed;
    }
  }
  if (list_exists) take_over_mode(self, staged.path(), list_st);

  // 2. The current list kept under a name of its own; 3. the new one in its
  // place, and then the kept one as LIST.prev. LIST.prev is never a name of
  // the file LIST names, whenever the install ends.
  StagedFile kept;
  if (list_exists) {
    if (auto error = stage_previous(o.list, &kept)) {
      complain(self, "%s; %s is unchanged", error->c_str(), o.list.c_str());
      return kExitNotInstalled;
    }
    reached("kept");
  }
  if (!staged.rename_to(o.list)) {
    complain(self, "%s; %s is unchanged", why("cannot rename over", o.list).c_str(),
             o.list.c_str());
    return kExitNotInstalled;
  }
  reached("placed");
  const std::string prev = o.list + ".prev";
  bool prev_kept = list_exists && kept.rename_to(prev);
  if (list_exists && !prev_kept) {
    complain(self, "%s: the list before is not kept", why("cannot rename over", prev).c_str());
  }
  // NEW was moved, not copied: its name goes, unless it names another file
  // by now (LIST.prev, when that was NEW).
  struct stat now {};
  if (linked && ::stat(o.fresh.c_str(), &now) == 0 && now.st_dev == fresh_st.st_dev &&
      now.st_ino == fresh_st.st_ino) {
    ::unlink(o.fresh.c_str());
  }
  sync_list_folder_of(o.list);
  std::string installed = o.list + " installed: " + verified.summary;
  if (prev_kept) installed += "; the previous list is " + prev;
  std::printf("%s\n", installed.c_str());
  std::fflush(stdout);

  // 4. The daemons told.
  if (!o.reload) return kExitOk;
  return reload_daemons(self, o.config, config_st);
}

}  // namespace

const Command kListInstall{
    "list install",
    "NEW --to LIST (--config CONFIG | --no-reload) [--force]",
    "install a control list, keep the previous one, and have running daemons load it",
    kHelp,
    run_install,
};

}  // namespace vetter
