// soak_driver: one vetterd under load while everything around it misbehaves,
// and every answer checked. scripts/soak lays out its files and runs it.
//
// What a proxy counts on, whatever happens around the daemon: every request
// is answered exactly once, with the verdict that one of the configurations
// live at the time gives. The driver puts that to the test in two steps:
//
//  1. Calm runs. The daemon judges the stream's records once under each of
//     four worlds: control list A or B, with the category server answering
//     properly or failing, a few requests at a time (so that every question
//     reaches the server). These are the only verdicts a request may get,
//     besides 5 (config-error) while a damaged list is held.
//  2. The soak. The records are fed again, cycled to the number asked for
//     (paced over --seconds when given), while a chaos thread sends SIGHUP at
//     random intervals down to 20 ms apart, swaps the control list between A
//     and B and, for a few seconds at a time, a truncated copy (each by
//     writing a new file and renaming it over the list path, as an
//     administrator's update does), and turns the category server stand-in
//     from answering properly to stalling, closing mid-line or answering
//     garbage, and back.
//
// An answer is right when it equals the verdict of a world that may have
// judged it: list A from the start, list B or the damaged list once they had
// been put in place before the answer came; the server's proper answer when
// the stand-in answered properly at some moment between the request and its
// answer, and its failure when the stand-in misbehaved at some moment from
// one server time-out before the request (a question waiting behind a
// stalled one fails at its own deadline), and the while the daemon then
// takes the server for down, to its answer. The stand-in answers
// each URL with categories of its own, so an answer that belonged to another
// question shows as wrong.
//
// Reloads are counted where they happen: the engine opens the list to load
// it, and an inotify watch on the list's folder sees each open, in order
// with the renames, so the driver knows which list each load read.
//
// The category server stand-in is in soak_stand_in.h; the chaos, the list
// swaps, the count of loads and what the chaos's record allows, in
// soak_chaos.h.
//
// Figures go to standard output, one "name value" a line; notes go to
// standard error. Exit status 0 when nothing was lost, duplicated, wrong or
// unexpected, no answer waited longer than three category server time-outs
// (a hang), no descriptor was left behind, the daemon ended with status 0
// after each run and no sanitizer wrote a report; 1 when the soak found a
// fault; 2 when it could not be run.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon_child.h"
#include "option_walk.h"
#include "process_figures.h"
#include "protocol.h"
#include "request_stream.h"
#include "service.h"
#include "soak_chaos.h"
#include "soak_stand_in.h"

using namespace obrix;

namespace vetter {
namespace {

constexpr char kUsage[] =
    "usage: soak_driver --root DIR --engine-config FILE --list PATH --list-a FILE --list-b FILE\n"
    "                   --work DIR [--daemon PATH] [--requests N] [--seconds S] [--seed N]\n"
    "                   [--hangs N] [--server-timeout-ms MS] REQUESTS.ur_req\n";

constexpr char kHelp[] = R"(
Runs vetterd (VETTERD_ROOT=DIR) on the engine configuration FILE, whose
control list is PATH: first calmly under lists A and B with the category
server stand-in answering and failing, then for N requests (default
1,000,000; the records of REQUESTS cycled) while reloads, list swaps, a
damaged list and a misbehaving category server come and go. Checks every
answer and prints figures, one "name value" a line.

  --daemon PATH          the vetterd to run (default: the one beside the driver)
  --work DIR             where the daemon configuration and sanitizer reports go
  --seconds S            spread the requests over at least S seconds (default:
                         as fast as the daemon takes them)
  --seed N               the chaos's random choices (default 1)
  --hangs N              every Nth stall of the category server outlasts three
                         of the daemon's time-outs (default 3; 0: none)
  --server-timeout-ms MS the daemon's category server time-out (default 5000)
)";

void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("soak: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

// Plain decimals, so that a script reading the figures never meets an exponent.
void figure(const char* name, uint64_t value) {
  std::printf("%s %llu\n", name, static_cast<unsigned long long>(value));
}
void figure(const char* name, double value) { std::printf("%s %.1f\n", name, value); }

struct Options {
  std::string daemon, root, engine_config, list_path, list_a, list_b, work, requests_file;
  int64_t requests = 1'000'000, seconds = 0, seed = 1, server_timeout_ms = 5000, hangs = 3;
};

bool parse_options(int argc, char** argv, Options* o, std::string* error, bool* help) {
  const std::pair<std::string_view, std::string*> texts[] = {
      {"--root", &o->root},      {"--engine-config", &o->engine_config},
      {"--list", &o->list_path}, {"--list-a", &o->list_a},
      {"--list-b", &o->list_b},  {"--work", &o->work},
      {"--daemon", &o->daemon}};
  const std::pair<std::string_view, int64_t*> numbers[] = {
      {"--requests", &o->requests},
      {"--seconds", &o->seconds},
      {"--seed", &o->seed},
      {"--hangs", &o->hangs},
      {"--server-timeout-ms", &o->server_timeout_ms}};
  const OptionNames names{
      {"-h", "--help"},
      {"--root", "--engine-config", "--list", "--list-a", "--list-b", "--work", "--daemon",
       "--requests", "--seconds", "--seed", "--hangs", "--server-timeout-ms"}};
  std::map<std::string, std::string, std::less<>> given;
  std::vector<std::string> positional;
  if (!walk_options(
          argc, argv, names,
          [&](std::string_view name, const std::string* value, std::string*) {
            if (value == nullptr) return *help = true;
            given[std::string(name)] = *value;
            return true;
          },
          &positional, error)) {
    return false;
  }
  if (*help) return true;
  for (const auto& [name, to] : texts) {
    if (const auto it = given.find(name); it != given.end()) {
      *to = it->second;
    } else if (name != "--daemon") {
      *error = std::string(name) + " is required";
      return false;
    }
  }
  for (const auto& [name, to] : numbers) {
    const auto it = given.find(name);
    if (it == given.end()) continue;
    const std::string& text = it->second;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), *to);
    if (failed != std::errc() || end != text.data() + text.size() || *to < 0) {
      *error = std::string(name) + ": expected a number";
      return false;
    }
  }
  if (positional.size() != 1) {
    *error = "expected one REQUESTS file";
    return false;
  }
  if (o->requests < 1 || o->requests > std::numeric_limits<uint32_t>::max()) {
    *error = "--requests: ids are 32-bit, from 1";
    return false;
  }
  o->requests_file = positional[0];
  if (o->daemon.empty()) o->daemon = own_directory() + "/vetterd";
  return true;
}

// ---- The daemon's resources --------------------------------------------------------

// The daemon's open descriptors: all of them, its sockets (a connection to
// the category server), the control list (open while a load reads it), and
// the list snapshots it maps (one per engine it holds: none after a failed
// reload, two while an old engine answers its last requests).
struct Descriptors {
  uint64_t all = 0, sockets = 0, list = 0, snapshots = 0;
  std::vector<std::string> links;  // "fd -> target", to name what was left behind
  uint64_t others() const { return all - sockets - list - snapshots; }
};

Descriptors descriptors(pid_t pid, const std::string& list_path) {
  Descriptors d;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return d;
  while (const dirent* e = ::readdir(listing)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n < 0) continue;
    const std::string_view link(target, static_cast<size_t>(n));
    ++d.all;
    d.links.push_back(std::string(e->d_name) + " -> " + std::string(link));
    if (link.starts_with("socket:")) ++d.sockets;
    if (link.starts_with(list_path)) ++d.list;
    if (link.find("obrix-lists-") != std::string_view::npos) ++d.snapshots;
  }
  ::closedir(listing);
  return d;
}

// Sanitizer reports of the daemons go to files under `prefix`, so that
// every one is found, however the daemon ends; whatever options the
// environment already sets are kept. Called before any thread starts.
void route_sanitizer_reports(const std::string& prefix) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* before = std::getenv(name);
    std::string value = before != nullptr && before[0] != '\0' ? std::string(before) + ":" : "";
    value += "log_path=" + prefix;
    setenv(name, value.c_str(), 1);
  }
}

// The reports written under `dir`, each shown on standard error.
uint64_t sanitizer_reports(const std::string& dir) {
  uint64_t reports = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    ++reports;
    note("sanitizer report %s:", entry.path().c_str());
    std::ifstream in(entry.path());
    int shown = 0;
    for (std::string line; shown < 40 && std::getline(in, line); ++shown) {
      std::fprintf(stderr, "  %s\n", line.c_str());
    }
  }
  return reports;
}

// ---- Feeding the daemon --------------------------------------------------------------

struct Verdict {
  uint32_t result = 0;
  uint64_t bits = 0;
  bool operator==(const Verdict&) const = default;
};

// Per request (by id - 1): when the write of its last byte began, when its
// first answer had come, that answer, and whether it came.
struct AnswerLog {
  explicit AnswerLog(uint64_t total)
      : sent_ns(total, -1), answer_ns(total, -1), verdict(total), count(total, 0) {}
  std::vector<int64_t> sent_ns, answer_ns;
  std::vector<Verdict> verdict;
  std::vector<uint8_t> count;
  uint64_t sent = 0, answers = 0, unique = 0, duplicated = 0, unexpected = 0;
};

constexpr size_t kReadSize = 256 * 1024;

// Writes the stream to the daemon (as fast as it takes it, or at
// `bytes_per_s`), with at most `most_in_flight` requests unanswered at once
// when that is not 0, while reading its answers, until every request has been
// answered or nothing has moved for `idle` (a daemon that hangs). A paced
// stream does not make up for time the daemon held it back: it goes on at
// its pace, so that it spreads over the chaos instead of rushing through
// whatever comes after a stall. `extra_fd`, when readable, is handed to
// `on_extra`. False when the run was cut short.
bool feed(DaemonChild& child, RequestStream& stream, AnswerLog& log, double bytes_per_s,
          uint64_t most_in_flight, std::chrono::seconds idle, int extra_fd = -1,
          const std::function<void()>& on_extra = {}) {
  set_nonblocking(child.input_fd());
  set_nonblocking(child.output_fd());
  std::vector<char> buffer(kReadSize);
  size_t held = 0;
  int64_t last_move = now_ns();
  // Bytes the pace allows now, up to a tenth of a second's worth.
  const double most_credit = bytes_per_s / 10;
  double credit = 0;
  int64_t credited = last_move;
  while (log.unique < stream.total()) {
    size_t allowed = stream.done() ? 0 : stream.pending_size();
    if (most_in_flight > 0) {
      const uint64_t in_flight = log.sent - log.unique;
      allowed = std::min(
          allowed, stream.pending_size_of(most_in_flight - std::min(in_flight, most_in_flight)));
    }
    if (bytes_per_s > 0 && allowed > 0) {
      const int64_t now = now_ns();
      credit =
          std::min(most_credit, credit + static_cast<double>(now - credited) / 1e9 * bytes_per_s);
      credited = now;
      allowed = credit < 1 ? 0 : std::min(allowed, static_cast<size_t>(credit));
    }
    pollfd fds[3] = {{child.output_fd(), POLLIN, 0},
                     {allowed > 0 ? child.input_fd() : -1, POLLOUT, 0},
                     {extra_fd, POLLIN, 0}};
    if (::poll(fds, 3, bytes_per_s > 0 ? 2 : 10) < 0 && errno != EINTR) return false;
    bool moved = false;
    if (fds[1].revents != 0) {
      // The time before the write: the daemon may read a record, and act on
      // it, before the write that completes it returns.
      const int64_t t = now_ns();
      const ssize_t w = ::write(child.input_fd(), stream.pending(), allowed);
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        note("writing to vetterd: %s", std::strerror(errno));
        return false;
      }
      if (w > 0) {
        credit -= static_cast<double>(w);
        stream.advance(static_cast<size_t>(w), [&](uint64_t i) {
          log.sent_ns[i] = t;
          ++log.sent;
        });
        moved = true;
      }
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(child.output_fd(), buffer.data() + held, buffer.size() - held);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        note("vetterd's output ended");
        return false;
      }
      if (n > 0) {
        const int64_t t = now_ns();
        held += static_cast<size_t>(n);
        size_t at = 0;
        for (; held - at >= sizeof(ur_resp); at += sizeof(ur_resp)) {
          ur_resp a;
          std::memcpy(&a, buffer.data() + at, sizeof a);
          ++log.answers;
          const uint64_t i = uint64_t{a.id} - 1;
          if (a.id == 0 || i >= log.sent_ns.size() || log.sent_ns[i] < 0) {
            ++log.unexpected;
          } else if (log.count[i] != 0) {
            ++log.duplicated;
          } else {
            log.count[i] = 1;
            ++log.unique;
            log.answer_ns[i] = t;
            log.verdict[i] = {a.result, uint64_t{a.cat_hi} << 32 | a.cat_lo};
          }
        }
        std::memmove(buffer.data(), buffer.data() + at, held - at);
        held -= at;
        moved = true;
      }
    }
    if (extra_fd >= 0 && fds[2].revents != 0) on_extra();
    const int64_t now = now_ns();
    if (moved) last_move = now;
    if (now - last_move > std::chrono::nanoseconds(idle).count()) {
      note("nothing moved for %lld s: giving up", static_cast<long long>(idle.count()));
      return false;
    }
  }
  return true;
}

// Writes the daemon configuration: the engine on, its configuration, and
// the stand-in as its category server.
bool write_daemon_config(const Options& o, uint16_t port, std::string* path) {
  *path = o.work + "/vetterd-soak.conf";
  std::ofstream out(*path, std::ios::trunc);
  out << "url_obrixstate on\n"
      << "url_obrixconfig \"" << o.engine_config << "\"\n"
      << "url_trace_mask FATAL ERROR\n"
      << "url_category_server 127.0.0.1:" << port << "\n";
  return static_cast<bool>(out);
}

bool start_daemon(const Options& o, const std::string& config, DaemonChild* child) {
  std::string error;
  if (!child->start(o.daemon, {config}, {"VETTERD_ROOT=" + o.root}, &error) ||
      !child->read_confirmation(&error)) {
    note("vetterd did not start: %s", error.c_str());
    return false;
  }
  return true;
}

// Ends the daemon's input and waits for it: its exit status, or -1 when it
// did not end in time (it is then killed).
int end_daemon(DaemonChild& child) {
  child.close_input();
  const std::optional<int> status = child.wait_for(std::chrono::seconds(120));
  return status.value_or(-1);
}

// ---- Step 1: the verdicts of the four calm worlds ---------------------------------

// The worlds, in the order of the expected-verdict table.
enum World : int { kAProper, kAFailing, kBProper, kBFailing, kWorlds };

struct Expected {
  std::array<std::vector<Verdict>, kWorlds> verdicts;
  uint64_t records = 0;
};

// A world's run must give that world's verdict for every record, so each
// is fed with no more requests unanswered than the daemon lets question the
// category server at once. Fed as fast as it takes them, a burst of address
// URLs fills those places, and a question that finds none free for a moment
// is refused and judged as the server's failure: on a starved machine that
// happens while the stand-in answers, and the run would record the failure
// as the answering world's verdict, which the soak then finds wrong when the
// question is answered.
bool calm_runs(const Options& o, const std::string& config, RequestStream& stream,
               ListInstaller& lists, CategoryStandIn& server, Expected* expected,
               int* daemon_failures) {
  expected->records =
      std::min<uint64_t>(static_cast<uint64_t>(o.requests), stream.records_per_pass());
  for (int w = 0; w < kWorlds; ++w) {
    const ListKind list = w < kBProper ? ListKind::kA : ListKind::kB;
    const bool proper = w == kAProper || w == kBProper;
    if (!lists.install(list)) {
      note("cannot put list %s in place at %s", kListNames[static_cast<int>(list)],
           lists.path().c_str());
      return false;
    }
    server.set_mode(proper ? ServerMode::kProper : ServerMode::kCloseMidLine);
    const uint64_t asked_before = server.questions();
    DaemonChild child;
    if (!start_daemon(o, config, &child)) return false;
    stream.start(expected->records);
    AnswerLog log(expected->records);
    const bool done =
        feed(child, stream, log, 0, kServerQuestionsAtOnce, std::chrono::seconds(120));
    const int status = end_daemon(child);
    if (status != 0) ++*daemon_failures;
    if (!done || log.unique != expected->records || log.duplicated != 0 || log.unexpected != 0) {
      note("calm run %d: %llu of %llu answered once, %llu twice, %llu unexpected", w,
           static_cast<unsigned long long>(log.unique),
           static_cast<unsigned long long>(expected->records),
           static_cast<unsigned long long>(log.duplicated),
           static_cast<unsigned long long>(log.unexpected));
      return false;
    }
    note(
        "calm run: list %s, category server %s: %llu answers, %llu questions to the server, "
        "daemon exit %d",
        kListNames[static_cast<int>(list)], proper ? "answering" : "failing",
        static_cast<unsigned long long>(log.unique),
        static_cast<unsigned long long>(server.questions() - asked_before), status);
    if (server.questions() == asked_before) {
      note(
          "the category server was never asked: does the stream hold address URLs, and does "
          "vetterd take url_category_server?");
      return false;
    }
    expected->verdicts[w] = std::move(log.verdict);
  }
  return true;
}

// ---- Step 2: the soak, and what its answers show ---------------------------------

// The URL of the record at `index` of the request file, for reports.
std::string url_of(const std::string& file, uint64_t index) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> record(kMaxRecord);
  for (uint64_t i = 0;; ++i) {
    ur_req h;
    if (!in.read(reinterpret_cast<char*>(&h), sizeof h) || h.len < static_cast<int32_t>(sizeof h)) {
      return "?";
    }
    const size_t body = static_cast<size_t>(h.len) - sizeof h;
    if (!in.read(record.data(), static_cast<std::streamsize>(body))) return "?";
    if (i == index) {
      return std::string(record.data(), strnlen(record.data(), std::min<size_t>(body, 200)));
    }
  }
}

std::string show(const Verdict& v) {
  char text[64];
  std::snprintf(text, sizeof text, "%u/0x%llx", v.result, static_cast<unsigned long long>(v.bits));
  return text;
}

struct Findings {
  uint64_t wrong = 0;
  // Answers that tell the worlds apart, which shows the chaos reached the
  // requests: a verdict only list A (or B) gives, config-error, and a
  // verdict only the server's answer (or its failure) gives.
  uint64_t only_a = 0, only_b = 0, config_error = 0, server_answer = 0, server_failure = 0;
};

Findings check_answers(const Options& o, const AnswerLog& log, const Expected& expected,
                       const Admissible& admissible, uint64_t per_pass) {
  constexpr Verdict kConfigError{UR_CTLERR, 0};
  Findings f;
  for (uint64_t i = 0; i < log.answer_ns.size(); ++i) {
    if (log.count[i] == 0) continue;
    const uint64_t k = i % per_pass;
    const Verdict& got = log.verdict[i];
    const int64_t sent = log.sent_ns[i], answered = log.answer_ns[i];
    const bool list_ok[2] = {admissible.list(ListKind::kA, answered),
                             admissible.list(ListKind::kB, answered)};
    const bool server_ok[2] = {admissible.server_proper(sent, answered),
                               admissible.server_failing(sent, answered)};
    const auto& v = expected.verdicts;
    // The worlds that may have judged it and give its verdict.
    bool match[kWorlds];
    bool any = false;
    for (int w = 0; w < kWorlds; ++w) {
      match[w] = list_ok[w / 2] && server_ok[w % 2] && v[w][k] == got;
      any |= match[w];
    }
    if (!any && admissible.list(ListKind::kDamaged, answered) && got == kConfigError) {
      ++f.config_error;
      continue;
    }
    if (!any) {
      if (++f.wrong <= 10) {
        std::string worlds;
        for (int w = 0; w < kWorlds; ++w) worlds += " " + show(v[w][k]);
        note(
            "wrong: id %llu (%s) answered %s after %.1f ms; list A/B admissible %d/%d, server "
            "answering/failing %d/%d; the worlds' verdicts (A answering, A failing, B "
            "answering, B failing):%s",
            static_cast<unsigned long long>(i + 1), url_of(o.requests_file, k).c_str(),
            show(got).c_str(), static_cast<double>(answered - sent) / 1e6, list_ok[0], list_ok[1],
            server_ok[0], server_ok[1], worlds.c_str());
      }
      continue;
    }
    // What the answer shows: a verdict that one list gives and the other
    // does not, or that the server's answer gives and its failure does not.
    const bool a = v[kAProper][k] == got || v[kAFailing][k] == got;
    const bool b = v[kBProper][k] == got || v[kBFailing][k] == got;
    f.only_a += a && !b;
    f.only_b += b && !a;
    for (int list = 0; list < 2; ++list) {
      if (v[2 * list][k] == v[2 * list + 1][k]) continue;
      f.server_answer += match[2 * list];
      f.server_failure += match[2 * list + 1];
    }
  }
  return f;
}

// How many records' verdicts differ between two worlds: a soak whose worlds
// agree everywhere would check nothing.
uint64_t differing(const Expected& e, int w1, int w2) {
  uint64_t n = 0;
  for (uint64_t k = 0; k < e.records; ++k) n += !(e.verdicts[w1][k] == e.verdicts[w2][k]);
  return n;
}

double percentile_ms(std::vector<int64_t> latencies, double p) {
  if (latencies.empty()) return 0;
  const size_t at = std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()));
  std::nth_element(latencies.begin(), latencies.begin() + static_cast<ptrdiff_t>(at),
                   latencies.end());
  return static_cast<double>(latencies[at]) / 1e6;
}

int soak(const Options& o) {
  const std::string reports = o.work + "/sanitizer";
  std::error_code ignored;
  std::filesystem::remove_all(reports, ignored);
  std::filesystem::create_directories(reports, ignored);
  route_sanitizer_reports(reports + "/vetterd");
  signal(SIGPIPE, SIG_IGN);

  RequestStream stream;
  std::string error;
  ListInstaller lists;
  CategoryStandIn server;
  std::string config;
  if (!stream.load(o.requests_file, &error) ||
      !lists.load(o.list_path, o.list_a, o.list_b, &error) || !server.start(&error) ||
      !write_daemon_config(o, server.port(), &config)) {
    note("%s", error.empty() ? "cannot write the daemon configuration" : error.c_str());
    return 2;
  }
  const uint64_t per_pass = stream.records_per_pass();

  int daemon_failures = 0;
  Expected expected;
  note("calm runs over %llu records ...",
       static_cast<unsigned long long>(std::min<uint64_t>(o.requests, per_pass)));
  if (!calm_runs(o, config, stream, lists, server, &expected, &daemon_failures)) return 2;
  const uint64_t lists_differ = differing(expected, kAProper, kBProper);
  const uint64_t server_matters =
      differing(expected, kAProper, kAFailing) + differing(expected, kBProper, kBFailing);
  note(
      "records whose verdict differs between lists A and B: %llu; between the server "
      "answering and failing: %llu",
      static_cast<unsigned long long>(lists_differ),
      static_cast<unsigned long long>(server_matters));
  if (lists_differ == 0 || server_matters == 0) {
    note("the worlds do not differ: the soak would check nothing");
    return 2;
  }

  // The soak itself.
  const auto total = static_cast<uint64_t>(o.requests);
  if (!lists.install(ListKind::kA)) {
    note("cannot put list A in place");
    return 2;
  }
  server.set_mode(ServerMode::kProper);
  const uint64_t asked_before = server.questions();
  std::array<uint64_t, kServerModes> asked_in_mode_before;
  for (int m = 0; m < kServerModes; ++m) {
    asked_in_mode_before[m] = server.questions_in(static_cast<ServerMode>(m));
  }
  LoadWatcher loads;
  if (!loads.start(lists.path(), ListKind::kA, &error)) {
    note("%s", error.c_str());
    return 2;
  }
  if (!loads.watch_folder_of(o.engine_config)) {
    note("inotify: %s: %s", o.engine_config.c_str(), std::strerror(errno));
    return 2;
  }
  DaemonChild child;
  const int64_t start = now_ns();
  if (!start_daemon(o, config, &child)) return 2;
  loads.take_events();
  const uint64_t startup_loads = loads.opens();
  const Descriptors fds_start = descriptors(child.pid(), lists.path());

  stream.start(total);
  AnswerLog log(total);
  const double file_bytes = static_cast<double>(std::filesystem::file_size(o.requests_file));
  const double bytes_per_s = o.seconds > 0 ? file_bytes * static_cast<double>(total) /
                                                 static_cast<double>(per_pass) /
                                                 static_cast<double>(o.seconds)
                                           : 0;
  note("soak: %llu requests, over %lld s at least ...", static_cast<unsigned long long>(total),
       static_cast<long long>(o.seconds));
  Chaos chaos(child.pid(), lists, loads, server, o.server_timeout_ms, o.hangs,
              static_cast<uint64_t>(o.seed));
  chaos.start();
  const bool completed = feed(child, stream, log, bytes_per_s, 0, std::chrono::seconds(60),
                              loads.fd(), [&loads] { loads.take_events(); });
  chaos.stop();
  const int64_t fed = now_ns();

  // Resources once every answer is in. A connection to the server is the
  // daemon's to hold, and a load holds the list and the files beside it and
  // the engine configuration while it reads them: the loads the last signals
  // asked for are awaited, woken by each open and close of those files.
  // Anything beyond what the daemon held at the start that is still held 30 s
  // on was left behind.
  Descriptors fds_end = descriptors(child.pid(), lists.path());
  for (const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
       (fds_end.list > 0 || fds_end.snapshots > 1 || fds_end.others() != fds_start.others()) &&
       Clock::now() < limit;) {
    pollfd p = {loads.fd(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(limit - Clock::now());
    (void)::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    loads.take_events();
    fds_end = descriptors(child.pid(), lists.path());
  }
  const uint64_t peak_rss_kb = proc_status(child.pid(), "VmHWM");
  const uint64_t end_rss_kb = proc_status(child.pid(), "VmRSS");
  const int status = end_daemon(child);
  if (status != 0) ++daemon_failures;
  loads.take_events();

  // A failure may come from a misbehaviour up to one time-out before the
  // request, and the daemon then leaves the server alone for a while more.
  const Admissible admissible(chaos, start, (o.server_timeout_ms + kServerDownMs) * 1'000'000);
  const Findings f = check_answers(o, log, expected, admissible, per_pass);
  std::vector<int64_t> latencies;
  latencies.reserve(log.unique);
  for (uint64_t i = 0; i < total; ++i) {
    if (log.count[i] != 0) latencies.push_back(log.answer_ns[i] - log.sent_ns[i]);
  }
  const uint64_t lost = total - log.unique;
  const bool fds_left = fds_end.others() != fds_start.others() || fds_end.sockets > 1 ||
                        fds_end.list > 0 || fds_end.snapshots > 1;
  if (fds_left) {
    for (const std::string& link : fds_end.links) {
      if (std::find(fds_start.links.begin(), fds_start.links.end(), link) ==
          fds_start.links.end()) {
        note("soak: held at the end, not at the start: %s", link.c_str());
      }
    }
  }
  const uint64_t sanitizer = sanitizer_reports(reports);
  std::array<uint64_t, 3> installs = {0, 0, 0};
  for (const Change& c : chaos.list_changes()) ++installs[c.what];

  figure("requests", total);
  figure("answers", log.answers);
  figure("lost", lost);
  figure("duplicated", log.duplicated);
  figure("wrong", f.wrong);
  figure("unexpected", log.unexpected);
  figure("seconds", static_cast<double>(fed - start) / 1e9);
  figure("sighups", chaos.sighups());
  figure("reloads", loads.opens() - startup_loads);
  figure("reloads_failed", loads.damaged_opens());
  figure("installs_list_a", installs[0]);
  figure("installs_list_b", installs[1]);
  figure("installs_damaged", installs[2]);
  figure("server_questions", server.questions() - asked_before);
  for (int m = 0; m < kServerModes; ++m) {
    const std::string name = std::string("server_questions_") + kModeNames[m];
    if (server.questions_in(static_cast<ServerMode>(m)) == asked_in_mode_before[m]) {
      note("no question met the server's %s mode: a longer soak would", kModeNames[m]);
    }
    figure(name.c_str(), server.questions_in(static_cast<ServerMode>(m)) - asked_in_mode_before[m]);
  }
  figure("answers_only_list_a", f.only_a);
  figure("answers_only_list_b", f.only_b);
  figure("answers_config_error", f.config_error);
  figure("answers_by_server_answer", f.server_answer);
  figure("answers_by_server_failure", f.server_failure);
  figure("peak_rss_mb", static_cast<double>(peak_rss_kb) / 1024);
  figure("end_rss_mb", static_cast<double>(end_rss_kb) / 1024);
  figure("fds_start", fds_start.all);
  figure("fds_end", fds_end.all);
  figure("fds_end_server_connections", fds_end.sockets);
  const double max_answer_ms = percentile_ms(latencies, 1.0);
  figure("max_answer_ms", max_answer_ms);
  figure("p99_answer_ms", percentile_ms(latencies, 0.99));
  std::printf("daemon_exit %d\n", status);
  figure("sanitizer_reports", sanitizer);

  std::vector<std::string> faults;
  if (!completed) faults.push_back("the run was cut short");
  if (lost != 0) faults.push_back("lost answers");
  if (log.duplicated != 0) faults.push_back("duplicated answers");
  if (f.wrong != 0) faults.push_back("wrong answers");
  if (log.unexpected != 0) faults.push_back("answers to ids never sent");
  if (fds_left) faults.push_back("descriptors left behind");
  if (daemon_failures != 0) faults.push_back("a daemon did not end with status 0");
  if (sanitizer != 0) faults.push_back("sanitizer reports");
  if (chaos.install_failed()) faults.push_back("a list could not be put in place");
  // A request waits at most for a worker and for its own question, each
  // bounded by the server's time-out; more means requests waited for each
  // other's questions, which a server that hangs would make endless.
  if (max_answer_ms > 3.0 * static_cast<double>(o.server_timeout_ms)) {
    faults.push_back("an answer waited longer than three category server time-outs");
  }
  if (loads.overflowed()) note("inotify's queue overflowed: the reload counts are low");
  for (const std::string& fault : faults) note("FAULT: %s", fault.c_str());
  note("%s", faults.empty() ? "passed" : "failed");
  return faults.empty() ? 0 : 1;
}

}  // namespace
}  // namespace vetter

int main(int argc, char** argv) {
  vetter::Options options;
  std::string error;
  bool help = false;
  if (!vetter::parse_options(argc, argv, &options, &error, &help)) {
    std::fprintf(stderr, "soak_driver: %s\n%s", error.c_str(), vetter::kUsage);
    return 2;
  }
  if (help) {
    std::printf("%s%s", vetter::kUsage, vetter::kHelp);
    return 0;
  }
  return vetter::soak(options);
}
