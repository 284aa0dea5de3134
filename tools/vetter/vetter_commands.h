// The subcommands of `vetter`, and what they share: the command record, exit
// statuses and the one way a command reports a problem.
//
// Each command's file defines its Command (words, synopsis, help, entry
// point); vetter_main.cpp lists them in one table, so a new command is one
// file and one row.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace vetter {

// Exit statuses of every vetter command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // bad input, a list refused, a file not written
inline constexpr int kExitUsage = 2;   // bad command line

// A command gets the arguments after its own words ("vetter list build -o x"
// gives {"-o", "x"}) and returns the exit status. -h and --help never reach
// it: vetter prints the command's help instead. On kExitUsage vetter adds the
// command's usage line after what the command reported.
using CommandArgs = std::span<char* const>;

struct Command {
  std::string_view words;     // "list build"
  std::string_view synopsis;  // what follows the words in a usage line
  std::string_view summary;   // one line for `vetter --help`
  std::string_view help;      // the full help, after the usage line
  int (*run)(const Command& self, CommandArgs args);
};

extern const Command kListBuild;
extern const Command kListVerify;
extern const Command kListDump;
extern const Command kListInfo;
extern const Command kListInstall;
extern const Command kCategorize;
extern const Command kCheck;
extern const Command kMail;
extern const Command kStats;
extern const Command kConfigCheck;
extern const Command kReload;

// "vetter <words>: <message>" and a line end, on standard error.
__attribute__((format(printf, 2, 3))) inline void complain(const Command& command,
                                                           const char* format, ...) {
  std::fprintf(stderr, "vetter %.*s: ", static_cast<int>(command.words.size()),
               command.words.data());
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// The one FILE argument of a command that takes nothing else ("--" may come
// before it). False, with the problem reported, on anything else.
inline bool one_file_argument(const Command& self, CommandArgs args, std::string* path) {
  if (!args.empty() && std::string_view(args[0]) == "--")
    args = args.subspan(1);
  else if (!args.empty() && args[0][0] == '-' && args[0][1] != '\0') {
    complain(self, "unknown option %s", args[0]);
    return false;
  }
  if (args.size() != 1) {
    complain(self, args.empty() ? "missing FILE" : "expected one FILE");
    return false;
  }
  *path = args[0];
  return true;
}

}  // namespace vetter
