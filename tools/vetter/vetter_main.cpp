// vetter: the administrators' tool for the engine's files.
//
// `vetter WORD... [ARGUMENT...]` runs the command whose words begin the
// command line ("vetter list build ..."). Every command is a row of kCommands,
// so the overview, the help of each command and the usage line after a bad
// command line come from one place and never drift from the commands
// themselves.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "vetter_commands.h"

namespace vetter {
namespace {

constexpr const Command* kCommands[] = {
    &kListBuild, &kListVerify, &kListInstall, &kListDump,    &kListInfo, &kCategorize,
    &kCheck,     &kMail,       &kStats,       &kConfigCheck, &kReload,
};

constexpr char kOverviewTail[] = R"(
Run "vetter COMMAND --help" for a command's options, input and output.

Exit status: 0 done; 1 bad input, a list refused or a file not written;
2 bad command line.
)";

bool is_help(std::string_view arg) { return arg == "-h" || arg == "--help" || arg == "help"; }

// How many of argv[first...] spell the command's words: all of them, or 0.
int matched_words(const Command& command, int argc, char** argv, int first) {
  std::string_view words = command.words;
  int i = first;
  while (!words.empty()) {
    size_t end = words.find(' ');
    std::string_view word = words.substr(0, end);
    if (i >= argc || word != argv[i]) return 0;
    ++i;
    words = end == std::string_view::npos ? std::string_view() : words.substr(end + 1);
  }
  return i - first;
}

// The commands whose words begin with `group` ("" for all), one per line.
void print_overview(std::FILE* out, std::string_view group) {
  std::fputs("usage: vetter COMMAND [ARGUMENT...]\n\nCommands:\n", out);
  for (const Command* c : kCommands) {
    if (!c->words.starts_with(group)) continue;
    std::fprintf(out, "  vetter %-14.*s %.*s\n", static_cast<int>(c->words.size()), c->words.data(),
                 static_cast<int>(c->summary.size()), c->summary.data());
  }
  std::fputs(kOverviewTail, out);
}

void print_usage_line(std::FILE* out, const Command& c) {
  std::fprintf(out, "usage: vetter %.*s %.*s\n", static_cast<int>(c.words.size()), c.words.data(),
               static_cast<int>(c.synopsis.size()), c.synopsis.data());
}

// True when -h or --help comes before any "--" among the command's arguments.
bool asks_for_help(CommandArgs args) {
  for (const char* arg : args) {
    std::string_view a = arg;
    if (a == "--") return false;
    if (a == "-h" || a == "--help") return true;
  }
  return false;
}

// No command matched: a group name alone ("vetter list") or with --help
// lists that group; anything else is an unknown command.
int no_command(int argc, char** argv) {
  std::string group;
  for (const Command* c : kCommands) {
    std::string_view first = c->words.substr(0, c->words.find(' '));
    if (first == argv[1] && first != c->words) group = first;
  }
  if (!group.empty() && (argc == 2 || (argc == 3 && is_help(argv[2])))) {
    print_overview(argc == 3 ? stdout : stderr, group);
    return argc == 3 ? kExitOk : kExitUsage;
  }
  std::string typed;
  for (int i = 1; i < argc && i < 3; ++i) typed += (i > 1 ? " " : "") + std::string(argv[i]);
  std::fprintf(stderr, "vetter: unknown command \"%s\"\n\n", typed.c_str());
  print_overview(stderr, group);
  return kExitUsage;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    print_overview(stderr, "");
    return kExitUsage;
  }
  if (is_help(argv[1])) {
    print_overview(stdout, "");
    return kExitOk;
  }
  for (const Command* c : kCommands) {
    int words = matched_words(*c, argc, argv, 1);
    if (words == 0) continue;
    CommandArgs args(argv + 1 + words, static_cast<size_t>(argc - 1 - words));
    if (asks_for_help(args)) {
      print_usage_line(stdout, *c);
      std::fwrite(c->help.data(), 1, c->help.size(), stdout);
      return kExitOk;
    }
    int status = c->run(*c, args);
    if (status == kExitUsage) {
      print_usage_line(stderr, *c);
      std::fprintf(stderr, "Run \"vetter %.*s --help\" for more.\n",
                   static_cast<int>(c->words.size()), c->words.data());
    }
    return status;
  }
  return no_command(argc, argv);
}

}  // namespace
}  // namespace vetter

int main(int argc, char** argv) {
  try {
    return vetter::run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("vetter: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vetter: %s\n", e.what());
  }
  return vetter::kExitFailed;
}
