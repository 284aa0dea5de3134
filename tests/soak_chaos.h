// The soak's chaos (tests/soak_driver.cpp): a thread that sends the daemon
// SIGHUP, swaps its control list and turns its category server from one
// behaviour to another; the record of what it did and when, which says
// which worlds may have judged a request; and the count of the engine's
// loads of the list, and of those that read a damaged one.
#pragma once

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process_figures.h"
#include "soak_stand_in.h"
#include "unique_fd.h"

namespace vetter {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- The control list and its loads --------------------------------------------------

enum class ListKind : int { kA, kB, kDamaged };
inline constexpr const char* kListNames[] = {"A", "B", "damaged"};

inline std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Puts a list in place as an administrator's update does: a new file
// written beside the list path, then renamed over it.
class ListInstaller {
 public:
  // `path` is the list the engine loads; `a` and `b` the two good lists.
  bool load(const std::string& path, const std::string& a, const std::string& b,
            std::string* error) {
    path_ = path;
    for (auto [file, to] : {std::pair{&a, &a_}, std::pair{&b, &b_}}) {
      std::optional<std::string> bytes = read_whole(*file);
      if (!bytes || bytes->size() < 64) {
        *error = "cannot read the list " + *file;
        return false;
      }
      *to = std::move(*bytes);
    }
    return true;
  }

  const std::string& path() const { return path_; }

  // `cut` (for the damaged list): how much of list A is written, which
  // leaves it shorter than its entry count says.
  bool install(ListKind kind, size_t cut = 0) {
    const std::string& whole = kind == ListKind::kB ? b_ : a_;
    const size_t size = kind == ListKind::kDamaged ? std::min(cut, whole.size() - 1) : whole.size();
    const std::string next = path_ + ".new";
    {
      std::ofstream out(next, std::ios::binary | std::ios::trunc);
      out.write(whole.data(), static_cast<std::streamsize>(size));
      if (!out) return false;
    }
    return std::rename(next.c_str(), path_.c_str()) == 0;
  }

  size_t size_a() const { return a_.size(); }

 private:
  std::string path_, a_, b_;
};

// Counts the engine's loads of the list through inotify on its folder: each
// load opens the list once, and the events of the folder come in order, so
// a load reads whatever the rename before its open put in place. Closes are
// watched too: they wake a wait for the last load to end, and they keep two
// opens from being one event (inotify merges like events in a row).
class LoadWatcher {
 public:
  bool start(const std::string& list_path, ListKind in_place, std::string* error) {
    const std::filesystem::path p(list_path);
    name_ = p.filename().string();
    fd_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (fd_.get() < 0 || ::inotify_add_watch(fd_.get(), p.parent_path().c_str(),
                                             IN_OPEN | IN_CLOSE_NOWRITE | IN_MOVED_TO) < 0) {
      *error = std::string("inotify: ") + std::strerror(errno);
      return false;
    }
    current_ = in_place;
    return true;
  }

  // Also wakes the watcher's reader when a file in the folder of `path` is
  // opened or closed (only the list's events are counted): the end of a load
  // that reads files beside the list can then be awaited.
  bool watch_folder_of(const std::string& path) {
    const std::filesystem::path p(path);
    return ::inotify_add_watch(fd_.get(), p.parent_path().c_str(), IN_OPEN | IN_CLOSE_NOWRITE) >= 0;
  }

  int fd() const { return fd_.get(); }

  // Told before each rename over the list path, by the thread that renames.
  void renaming(ListKind kind) {
    std::lock_guard<std::mutex> lock(lock_);
    renames_.push_back(kind);
  }

  // Takes the events that came; called by the thread that owns the watcher.
  void take_events() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if ((e->mask & IN_Q_OVERFLOW) != 0) overflowed_ = true;
        if (e->len == 0 || name_ != e->name) continue;
        if ((e->mask & IN_MOVED_TO) != 0) {
          std::lock_guard<std::mutex> lock(lock_);
          if (!renames_.empty()) {
            current_ = renames_.front();
            renames_.pop_front();
          }
        } else if ((e->mask & IN_OPEN) != 0) {
          ++opens_;
          if (current_ == ListKind::kDamaged) ++damaged_opens_;
        }
      }
    }
  }

  uint64_t opens() const { return opens_; }
  uint64_t damaged_opens() const { return damaged_opens_; }
  bool overflowed() const { return overflowed_; }

 private:
  UniqueFd fd_;
  std::string name_;
  std::mutex lock_;
  std::deque<ListKind> renames_;  // guarded by lock_
  ListKind current_ = ListKind::kA;
  uint64_t opens_ = 0, damaged_opens_ = 0;
  bool overflowed_ = false;
};

// ---- The chaos ---------------------------------------------------------------------------

// A moment the chaos changed something, measured just before and just after
// the change, so that whatever the change did lies between the two.
struct Change {
  int64_t before_ns, after_ns;
  int what;  // a ServerMode or a ListKind
};

class Chaos {
 public:
  // `server_timeout_ms`: the daemon's patience with the category server.
  // Every `hang_every`-th stall (0: none) outlasts three of its time-outs.
  Chaos(pid_t daemon, ListInstaller& lists, LoadWatcher& loads, CategoryStandIn& server,
        int64_t server_timeout_ms, int64_t hang_every, uint64_t seed)
      : daemon_(daemon),
        lists_(lists),
        loads_(loads),
        server_(server),
        server_timeout_ms_(server_timeout_ms),
        hang_every_(hang_every),
        random_(seed) {}
  ~Chaos() { stop(); }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // After stop() only.
  const std::vector<Change>& server_changes() const { return server_changes_; }
  const std::vector<Change>& list_changes() const { return list_changes_; }
  uint64_t sighups() const { return sighups_; }
  bool install_failed() const { return install_failed_; }

 private:
  int64_t between(int64_t low_ms, int64_t high_ms) {
    return std::uniform_int_distribution<int64_t>(low_ms, high_ms)(random_);
  }

  void run() {
    const Clock::time_point start = Clock::now();
    Clock::time_point next_hup = start + milliseconds(between(20, 250));
    Clock::time_point next_list = start + milliseconds(between(300, 1200));
    Clock::time_point next_server = start + milliseconds(between(200, 800));
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      const Clock::time_point next = std::min({next_hup, next_list, next_server});
      // The chaos keeps its own pace; stop() cuts a pause short.
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
      const Clock::time_point now = Clock::now();
      if (now >= next_hup) {
        if (::kill(daemon_, SIGHUP) == 0) ++sighups_;
        next_hup = now + milliseconds(between(20, 250));
      }
      if (now >= next_list) next_list = now + milliseconds(change_list());
      if (now >= next_server) next_server = now + milliseconds(change_server());
    }
  }

  // Every fifth list change puts a damaged list in place for a few seconds;
  // the others swap the good ones, so that both have served before the first
  // damaged one. The time until the next change, in ms.
  int64_t change_list() {
    const bool damaged = list_step_++ % 5 == 2;
    if (!damaged) good_ = good_ == ListKind::kA ? ListKind::kB : ListKind::kA;
    const ListKind kind = damaged ? ListKind::kDamaged : good_;
    const size_t cut = static_cast<size_t>(between(static_cast<int64_t>(lists_.size_a() / 4),
                                                   static_cast<int64_t>(lists_.size_a() - 1)));
    const int64_t before = now_ns();
    loads_.renaming(kind);
    if (!lists_.install(kind, cut)) install_failed_ = true;
    list_changes_.push_back({before, now_ns(), static_cast<int>(kind)});
    return damaged ? between(1000, 2000) : between(400, 1400);
  }

  // The server answers properly between each of its misbehaviours, which
  // come in turn, the stall last: it holds up every request that needs the
  // server for a time-out, and a short soak should see the others first.
  // Some stalls outlast three of the daemon's time-outs, as a server that
  // hangs does: the questions that come meanwhile queue for its one
  // connection, and must each give up at their own time. The time until the
  // next change, in ms.
  int64_t change_server() {
    static constexpr ServerMode kMisbehaviours[] = {ServerMode::kCloseMidLine, ServerMode::kGarbage,
                                                    ServerMode::kStall};
    const bool proper = server_step_ % 2 == 1;
    const ServerMode mode = proper ? ServerMode::kProper : kMisbehaviours[(server_step_ / 2) % 3];
    ++server_step_;
    const int64_t before = now_ns();
    server_.set_mode(mode);
    server_changes_.push_back({before, now_ns(), static_cast<int>(mode)});
    if (mode == ServerMode::kStall && hang_every_ > 0 && ++stalls_ % hang_every_ == 0) {
      return between(3 * server_timeout_ms_ + 500, 3 * server_timeout_ms_ + 1500);
    }
    return proper ? between(200, 800) : between(300, 800);
  }

  const pid_t daemon_;
  ListInstaller& lists_;
  LoadWatcher& loads_;
  CategoryStandIn& server_;
  const int64_t server_timeout_ms_;
  const int64_t hang_every_;
  std::mt19937_64 random_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by lock_
  // The chaos thread's own until stop() has joined it.
  std::vector<Change> server_changes_, list_changes_;
  uint64_t sighups_ = 0;
  uint64_t list_step_ = 0, server_step_ = 0;
  int64_t stalls_ = 0;
  ListKind good_ = ListKind::kA;
  bool install_failed_ = false;
};

// Which worlds may have judged a request, from when it was sent and answered.
class Admissible {
 public:
  Admissible(const Chaos& chaos, int64_t start_ns, int64_t server_timeout_ns)
      : timeout_ns_(server_timeout_ns) {
    first_list_[static_cast<int>(ListKind::kA)] = start_ns;
    for (const Change& c : chaos.list_changes()) {
      int64_t& first = first_list_[c.what];
      if (first < 0) first = c.before_ns;
    }
    // Each mode holds from just before its change to just after the next.
    int mode = static_cast<int>(ServerMode::kProper);
    int64_t from = start_ns;
    for (const Change& c : chaos.server_changes()) {
      spans_.push_back({from, c.after_ns, mode});
      mode = c.what;
      from = c.before_ns;
    }
    spans_.push_back({from, std::numeric_limits<int64_t>::max(), mode});
  }

  bool list(ListKind kind, int64_t answer_ns) const {
    const int64_t first = first_list_[static_cast<int>(kind)];
    return first >= 0 && first <= answer_ns;
  }
  // The stand-in answered properly at some moment of [sent, answer].
  bool server_proper(int64_t sent_ns, int64_t answer_ns) const {
    return any_span(sent_ns, answer_ns, true);
  }
  // It misbehaved at some moment from `server_timeout_ns` before the request on.
  bool server_failing(int64_t sent_ns, int64_t answer_ns) const {
    return any_span(sent_ns - timeout_ns_, answer_ns, false);
  }

 private:
  struct Span {
    int64_t from_ns, to_ns;
    int mode;
  };
  bool any_span(int64_t from, int64_t to, bool proper) const {
    for (const Span& s : spans_) {
      if (s.from_ns <= to && s.to_ns >= from &&
          (s.mode == static_cast<int>(ServerMode::kProper)) == proper) {
        return true;
      }
    }
    return false;
  }

  int64_t timeout_ns_;
  std::array<int64_t, 3> first_list_ = {-1, -1, -1};
  std::vector<Span> spans_;
};

}  // namespace vetter
