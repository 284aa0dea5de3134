// `vetter list build`: a control list from text files or blacklist folders.
//
// Every URL is read once as the engine reads a list entry (the toolkit's
// UrlKeyer), keyed at full depth as written and in its canonical form, and
// given the kind the engine's URL classifier gives, so each entry sits under
// exactly the keys a lookup of that URL builds. Entries of one key (the same
// URL written in another case, with a trailing dot, ...) are merged, and the
// engine's list writer encodes the sorted list with its ID line, check value
// and date entry.
//
// Lists hold millions of lines, so input is read in large blocks and each
// line is parsed in place in the read buffer: nothing is allocated per line
// beyond the growing entry vector. That vector is sorted and merged whenever
// it has doubled since it last was, so memory follows the entries kept, not
// the lines read: a hundred million copies of one line hold one entry.
// Nothing is written unless every input could be read; bad lines are
// reported with file and line and skipped, and an input that cannot be read
// (a mapped folder's list file included) stops the build.
//
// A published blacklist archive is read as a stream, never unpacked: its
// list files come in whatever order the archive holds them, so the entries
// of each are put back in the order the unpacked folder is read in (folders
// by name, domains before urls) before the merge, which keeps the first
// entry's kind. The list is then the same byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "obrix.h"
#include "toolkit.h"
#include "vetter_commands.h"
#include "vetter_list_archive.h"
#include "vetter_list_file.h"

namespace vetter {
namespace {

constexpr char kHelp[] = R"(
Makes a control list, the URL database file the engine loads, from text
files of URLs with their categories or from blacklist folders.

Text input (each INPUT is a file; "-" is standard input):
  One entry per line:  URL CODES
  separated by blanks or tabs. URL is written as a proxy would send it or
  without a scheme ("http://www.example.com/dir/", "example.com",
  "example.com/dir/page.html"). CODES are two-letter category codes, in any
  letter case, written together or separated by commas, with no blanks:
  "sx", "sxgb", "SX,gb". Blank lines and lines whose first non-blank
  character is '#' are skipped; so is a '#' field after CODES and all that
  follows it.

Folder input (--dir; each INPUT is a folder in the squidGuard layout, as the
UT1 blacklists are published, or such a folder packed in an archive):
  INPUT/NAME/domains  one domain per line; the entry covers the domain and
                      its subdomains, as lookups shorten the host
  INPUT/NAME/urls     one URL per line, without a scheme
  Each folder NAME must be given its categories with --map; folders without
  one are skipped, and a note on standard error names them. Blank lines and
  lines beginning with '#' are skipped.
  An INPUT that is a file ("-" is standard input) is a tar archive, plain or
  gzip-compressed (blacklists.tar.gz, .tgz, .tar), holding one top folder of
  any name: TOP/NAME/domains and TOP/NAME/urls. It is read as a stream and
  nothing is unpacked; the list is the one its unpacked folder gives. Only
  regular files named domains or urls two levels under the top folder are
  read: symbolic and hard links, devices, names with ".." or an absolute
  name, and entries outside the top folder are skipped, never followed or
  written, and a note counts them. An archive may unpack to at most
  --max-unpacked MiB (its decompressed tar stream, every entry counted);
  past that the build stops with an error, so a small hostile download
  cannot keep it reading for hours.

Each URL is normalised by the engine's URL parser (upper-case host and path,
no scheme, user or port, trailing dots dropped, dotted addresses in one form)
and keyed with its whole path. A scheme counts only at the start of the URL
("example.com/go/http://victim/" is a page of example.com), and a bare IPv6
address ("2001:db8::1") is the literal "[2001:db8::1]". When the path's
canonical form (fragment dropped, escapes decoded, dot segments resolved)
differs, the URL is keyed under that form too, with the same categories and
kind, as lookups try both. Its kind is 1 for a host, 3 for a path and 2 for a
file (a last path segment holding "."). Entries of the same key are merged:
their categories are joined and the first one's kind kept.

A URL with a query ("example.com/page?id=1") is refused: lookups key no
query, so its entry would cover every query of the page. Such lines are
counted in one note, with the first of them.

Options:
  -o, --output FILE   the list file to write (required). It is written to a
                      temporary file and renamed into place, so an engine
                      never sees half a list. FILE must be a regular file or
                      not exist: a symbolic link, a folder, a device node or
                      a pipe is refused, and left as it is.
  --serial N          the list's serial number in its ID line, 0 to
                      4294967295 (default 1)
  --date EPOCH|now    the list's date in its date entry, in seconds since
                      1970-01-01 UTC (default now)
  --dir               the INPUTs are blacklist folders
  --map NAME=CODES,...  with --dir: the categories of folder NAME. May be
                      repeated; a comma begins a new NAME=CODES, and a piece
                      without "=" adds codes to the one before it, so
                      "adult=sx,nd,gambling=gb" maps adult to sx and nd
  --max-unpacked MIB  with --dir: the most an archive INPUT may unpack to, in
                      MiB (default 1024; published lists unpack to far
                      less)
  --progress          show lines read, entries made and the rate on one
                      updating line of standard error (shown anyway while
                      standard error is a terminal)
  -h, --help          print this help
  Options may also be written --name=value; "--" ends the options.

Bad lines (no category codes, an unknown code, a URL without a host, a line
over 1 MiB) are reported on standard error as FILE:LINE: reason and skipped.
A host name written in Unicode (bücher.example) is keyed in the ASCII form
browsers send (xn--bcher-kva.example); a note says how many were.
Standard error ends with a summary: entries written, URLs read, entries
merged, bad lines skipped, URLs refused for a query, URLs keyed in their
canonical form too, serial and date.

Exit status: 0 the list was written (bad lines may have been skipped);
1 an input could not be read (an archive that is damaged, no tar archive or
larger unpacked than --max-unpacked included), a --map folder does not exist
or its domains or urls file cannot be read (a folder, a link to nothing, no
permission), FILE is no regular file, or the list could not be written
(nothing is written then); 2 bad command line.
)";

constexpr std::string_view kBlanks = " \t\v\f\r";

struct Categories {
  uint32_t cat_lo = 0;
  uint32_t cat_hi = 0;
};

struct FolderMap {
  std::string name;
  std::string codes;
  Categories categories;
};

struct BuildOptions {
  std::string output;
  uint32_t serial = 1;
  std::optional<uint32_t> date;  // none: now
  bool folders = false;
  bool progress = false;
  uint64_t max_unpacked = uint64_t{1024} << 20;  // bytes
  std::vector<FolderMap> maps;
  std::vector<std::string> inputs;
};

// CODES: two-letter codes, any case, together or separated by single commas.
// Returns an error, or nothing with `out` set.
std::optional<std::string> parse_codes(std::string_view text, Categories* out) {
  static const std::vector<Category> table = category_table();  // masks only: they never change
  *out = {};
  if (text.empty()) return "no category codes";
  auto bad = [text] {
    return "bad category codes \"" + std::string(text) +
           "\" (two-letter codes, together or separated by single commas)";
  };
  size_t i = 0;
  for (;;) {
    if (i + 2 > text.size() || text[i] == ',' || text[i + 1] == ',') return bad();
    std::string_view code = text.substr(i, 2);
    int row = category_index(code);
    if (row < 0) return "unknown category code \"" + std::string(code) + "\"";
    out->cat_lo |= table[row].cat_lo;
    out->cat_hi |= table[row].cat_hi;
    i += 2;
    if (i == text.size()) break;
    if (text[i] == ',' && ++i == text.size()) return bad();
  }
  return std::nullopt;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Adds the mappings of one --map value; an error, or nothing.
std::optional<std::string> add_maps(std::string_view value, std::vector<FolderMap>* maps) {
  const size_t first_new = maps->size();
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      if (eq == 0) return "--map: a folder name is missing before \"=\"";
      maps->push_back({std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)), {}});
    } else if (maps->size() > first_new && !piece.empty()) {
      maps->back().codes += "," + std::string(piece);
    } else {
      return "--map: expected NAME=CODES, got \"" + std::string(piece) + "\"";
    }
  }
  if (maps->size() == first_new) return "--map: expected NAME=CODES";
  for (size_t i = first_new; i < maps->size(); ++i) {
    FolderMap& m = (*maps)[i];
    if (auto error = parse_codes(m.codes, &m.categories)) return "--map " + m.name + ": " + *error;
    for (size_t j = 0; j < i; ++j) {
      if ((*maps)[j].name == m.name) return "--map: folder " + m.name + " is mapped twice";
    }
  }
  return std::nullopt;
}

bool takes_value(std::string_view name) {
  return name == "-o" || name == "--output" || name == "--serial" || name == "--date" ||
         name == "--map" || name == "--max-unpacked";
}

std::optional<std::string> apply_option(std::string_view name, std::string_view value,
                                        BuildOptions* options) {
  if (name == "-o" || name == "--output") {
    if (value.empty()) return "-o: the output file name is empty";
    options->output = value;
  } else if (name == "--serial") {
    auto n = parse_u32(value);
    if (!n) return "--serial: expected a number from 0 to 4294967295";
    options->serial = *n;
  } else if (name == "--date") {
    if (value == "now") {
      options->date.reset();
      return std::nullopt;
    }
    auto n = parse_u32(value);
    if (!n) return "--date: expected \"now\" or seconds since 1970 (0 to 4294967295)";
    options->date = *n;
  } else if (name == "--map") {
    return add_maps(value, &options->maps);
  } else if (name == "--max-unpacked") {
    auto n = parse_u32(value);
    if (!n || *n == 0) return "--max-unpacked: expected a number of MiB from 1 to 4294967295";
    options->max_unpacked = uint64_t{*n} << 20;
  }
  return std::nullopt;
}

// An error, or nothing with `options` filled.
std::optional<std::string> parse_build_options(CommandArgs args, BuildOptions* options) {
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
      options->inputs.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "--dir") {
      options->folders = true;
      continue;
    }
    if (arg == "--progress") {
      options->progress = true;
      continue;
    }
    std::string_view name = arg, value;
    bool has_value = false;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (!takes_value(name)) return "unknown option " + std::string(arg);
    if (!has_value) {
      if (i + 1 >= args.size()) return std::string(name) + " needs a value";
      value = args[++i];
    }
    if (auto error = apply_option(name, value, options)) return error;
  }
  if (options->output.empty()) return "missing -o FILE";
  if (options->inputs.empty()) return "missing INPUT";
  if (options->folders && options->maps.empty()) {
    return "--dir needs --map NAME=CODES: without it every folder is skipped";
  }
  if (!options->folders && !options->maps.empty()) return "--map is for --dir input";
  return std::nullopt;
}

// Reads lines in large blocks from a source (a descriptor, a file inside an
// archive). A line is handed out in place, in the reader's buffer, terminated
// and without its line end (a carriage return before the line feed is dropped
// too); it stays valid until the next call, and the caller may write into it.
class LineReader {
 public:
  static constexpr size_t kBufferSize = size_t{1} << 20;  // also the longest line

  enum class Status { line, too_long, end, error };

  // Fills up to `size` bytes: the count, 0 at the end, -1 on an error.
  using Source = std::function<ssize_t(char* buffer, size_t size)>;

  explicit LineReader(Source source) : source_(std::move(source)), buffer_(kBufferSize + 1) {}

  Status next(char** line, size_t* length) {
    for (;;) {
      char* base = buffer_.data();
      if (auto* nl = static_cast<char*>(std::memchr(base + begin_, '\n', end_ - begin_))) {
        bool taken = take(base + begin_, static_cast<size_t>(nl - (base + begin_)), line, length);
        begin_ = static_cast<size_t>(nl + 1 - base);
        if (taken) return Status::line;
        continue;
      }
      if (eof_) {
        if (begin_ == end_) return Status::end;
        bool taken = take(base + begin_, end_ - begin_, line, length);
        begin_ = end_;
        if (taken) return Status::line;
        continue;
      }
      if (begin_ == 0 && end_ == kBufferSize) {
        // No line end in a full buffer: drop what is held, and the rest of
        // the line as it comes.
        begin_ = end_ = 0;
        if (!skipping_) {
          skipping_ = true;
          ++number_;
          return Status::too_long;
        }
      }
      if (!fill()) return Status::error;
    }
  }

  // The number of the line last handed out (or reported too long), from 1.
  size_t number() const { return number_; }

 private:
  // Hands out the line at `start`; false when it was the tail of a line too
  // long, which is dropped.
  bool take(char* start, size_t length, char** line, size_t* out_length) {
    if (skipping_) {
      skipping_ = false;
      return false;
    }
    if (length > 0 && start[length - 1] == '\r') --length;
    start[length] = '\0';
    *line = start;
    *out_length = length;
    ++number_;
    return true;
  }

  // Moves the unread rest to the front and reads more; false on a read error.
  bool fill() {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    const ssize_t n = source_(buffer_.data() + end_, kBufferSize - end_);
    if (n < 0) return false;
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    return true;
  }

  Source source_;
  std::vector<char> buffer_;  // one byte more than kBufferSize, for a last line's terminator
  size_t begin_ = 0, end_ = 0;
  size_t number_ = 0;
  bool eof_ = false;
  bool skipping_ = false;
};

// A descriptor closed when it goes out of scope.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile() {
    if (fd_ > STDERR_FILENO) ::close(fd_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path` ("-" is standard input); an error, or nothing.
  std::optional<std::string> open(const std::string& path) {
    if (path == "-") {
      fd_ = STDIN_FILENO;
      return std::nullopt;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) return path + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return path + ": is a folder (give --dir to read blacklist folders)";
    return std::nullopt;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Shows lines read, entries made and the rate on one updating line, while
// standard error is a terminal or when asked to.
class Progress {
 public:
  explicit Progress(bool asked)
      : shown_(asked || isatty(STDERR_FILENO) != 0), start_(std::chrono::steady_clock::now()) {}
  ~Progress() {
    if (shown_ && drawn_) std::fputs("\r\033[K", stderr);
  }
  void line(size_t entries) {
    if (++lines_ % (size_t{1} << 16) != 0 || !shown_) return;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
    std::fprintf(stderr, "\rvetter list build: %zu lines read, %zu entries, %.0f lines/s\033[K",
                 lines_, entries,
                 took.count() > 0 ? static_cast<double>(lines_) / took.count() : 0);
    drawn_ = true;
  }
  // Clears the progress line before a message is written.
  void clear() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

 private:
  bool shown_;
  std::chrono::steady_clock::time_point start_;
  bool drawn_ = false;
  size_t lines_ = 0;
};

// The entries made so far, and the counts for the summary.
class ListBuilder {
 public:
  ListBuilder(const Command& self, bool progress) : self_(self), progress_(progress) {}

  // Keys one URL (terminated at `url[length]`, read from line `number` of
  // `file`) into its entries; a URL that cannot be keyed is reported.
  void add_url(const char* url, size_t length, Categories categories, const std::string& file,
               size_t number) {
    OB_LISTENTRY e[2]{};
    const char* reason = nullptr;
    const size_t keyed = keyer_.key(url, length, e, &reason);
    if (keyed == 0) {
      if (!keyer_.refused_query()) {
        bad_line(file, number, reason);
      } else if (queries_++ == 0) {
        first_query_ = file + ":" + std::to_string(number) + ": " + std::string(url, length);
      }
      return;
    }
    if (keyer_.host_converted() && unicode_hosts_++ == 0) {
      first_unicode_ = std::string(url, length) + " as " + keyer_.host();
    }
    const std::string_view host = keyer_.host();
    const bool wide = std::any_of(host.begin(), host.end(), [](char c) { return c & 0x80; });
    if (wide && !keyer_.host_converted() && unconverted_hosts_++ == 0) {
      first_unconverted_ = std::string(url, length);
    }
    ++urls_;
    for (size_t i = 0; i < keyed; ++i) {
      e[i].cat_lo = categories.cat_lo;
      e[i].cat_hi = categories.cat_hi;
      entries_.push_back(e[i]);
    }
    keys_ += keyed;
    if (entries_.size() >= compact_at_) compact();
  }

  // Sorts the entries read since the last merge and merges them into the
  // run's merged ones, and sets when to do it next: once what is kept has
  // doubled, so the work stays in proportion to the lines read and the
  // memory to the entries kept. The merge keeps the first entry's kind, so
  // only entries in the order they were read may be merged: those of the run
  // being read.
  void compact() {
    merged_ += merge_list_entries(&entries_, run_start_, merged_end_);
    merged_end_ = entries_.size();
    compact_at_ = entries_.size() + std::max(entries_.size() - run_start_, kCompactEvery);
  }
  // Entries from `start` on are one run, merged among themselves only (an
  // archive's list file, put in its place later); 0: all of them, none of
  // them merged yet.
  void start_run(size_t start) {
    run_start_ = merged_end_ = start;
    compact_at_ = entries_.size() + kCompactEvery;
  }

  void bad_line(const std::string& file, size_t line, std::string_view reason) {
    progress_.clear();
    complain(self_, "%s:%zu: %.*s", file.c_str(), line, static_cast<int>(reason.size()),
             reason.data());
    ++bad_lines_;
  }

  void note(const std::string& text) {
    progress_.clear();
    complain(self_, "note: %s", text.c_str());
  }

  void line_read() { progress_.line(entries_.size()); }
  Progress& progress() { return progress_; }
  std::vector<OB_LISTENTRY>& entries() { return entries_; }
  // Entries made (two for a URL keyed in its canonical form too), and those
  // merged away so far.
  size_t keys() const { return keys_; }
  size_t merged() const { return merged_; }
  size_t bad_lines() const { return bad_lines_; }
  size_t refused() const { return queries_; }
  size_t urls() const { return urls_; }
  // Lookups key no query, so an entry keyed without its query would cover
  // every query of its page: such entries are refused, and counted here
  // rather than line by line (published lists hold hundreds).
  void note_refused() {
    if (queries_ == 0) return;
    note(std::to_string(queries_) +
         " URLs with a query were refused: lookups key no query, so each would cover every "
         "query of its page (the first: " +
         first_query_ + ")");
  }
  // Browsers send a name written in Unicode in its ASCII (IDNA) form, and the
  // entry is keyed by that form: says how many were, with the first.
  // A name no conversion accepts is keyed as written, and no browser sends
  // it so: says how many, with the first.
  void note_unicode_hosts() {
    if (unicode_hosts_ > 0) {
      note(std::to_string(unicode_hosts_) +
           " host names written in Unicode were keyed in their ASCII form, as browsers send "
           "them (the first: " +
           first_unicode_ + ")");
    }
    if (unconverted_hosts_ > 0) {
      note(std::to_string(unconverted_hosts_) +
           " host names hold characters outside ASCII that have no ASCII form; they were "
           "keyed as written and no request will match them (the first: " +
           first_unconverted_ + ")");
    }
  }

 private:
  const Command& self_;
  UrlKeyer keyer_;
  size_t unicode_hosts_ = 0;
  std::string first_unicode_;
  size_t unconverted_hosts_ = 0;
  std::string first_unconverted_;
  size_t queries_ = 0;
  std::string first_query_;
  size_t urls_ = 0;
  // Small enough that a list of one repeated line stays small, large enough
  // that sorting is rare while a real list grows.
  static constexpr size_t kCompactEvery = size_t{1} << 16;
  std::vector<OB_LISTENTRY> entries_;
  size_t keys_ = 0, merged_ = 0;
  size_t run_start_ = 0;
  size_t merged_end_ = 0;  // entries[run_start_, merged_end_) are merged
  size_t compact_at_ = kCompactEvery;
  size_t bad_lines_ = 0;
  Progress progress_;
};

// One line of a text input: URL CODES [# comment].
void text_line(char* line, size_t length, const std::string& file, size_t number,
               ListBuilder* list) {
  std::string_view text(line, length);
  size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos || text[start] == '#') return;
  size_t url_end = std::min(text.find_first_of(kBlanks, start), text.size());
  size_t codes_start = text.find_first_not_of(kBlanks, url_end);
  if (codes_start == std::string_view::npos || text[codes_start] == '#') {
    list->bad_line(file, number, "no category codes after the URL");
    return;
  }
  size_t codes_end = std::min(text.find_first_of(kBlanks, codes_start), text.size());
  size_t more = text.find_first_not_of(kBlanks, codes_end);
  if (more != std::string_view::npos && text[more] != '#') {
    list->bad_line(file, number, "more than a URL and its category codes");
    return;
  }
  Categories categories;
  if (auto error = parse_codes(text.substr(codes_start, codes_end - codes_start), &categories)) {
    list->bad_line(file, number, *error);
    return;
  }
  line[url_end] = '\0';
  list->add_url(line + start, url_end - start, categories, file, number);
}

// One line of a blacklist folder's domains or urls file: one URL.
void folder_line(char* line, size_t length, Categories categories, const std::string& file,
                 size_t number, ListBuilder* list) {
  std::string_view text(line, length);
  size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos || text[start] == '#') return;
  size_t end = text.find_last_not_of(kBlanks) + 1;
  if (text.substr(start, end - start).find_first_of(kBlanks) != std::string_view::npos) {
    list->bad_line(file, number, "a blank inside the entry");
    return;
  }
  line[end] = '\0';
  list->add_url(line + start, end - start, categories, file, number);
}

// Reads lines until the end; `categories` given: a folder's file, else a text
// input. False on a read error (the caller says which).
bool read_lines(LineReader& reader, const std::string& name, std::optional<Categories> categories,
                ListBuilder* list) {
  char* line = nullptr;
  size_t length = 0;
  for (;;) {
    LineReader::Status status = reader.next(&line, &length);
    if (status == LineReader::Status::end) return true;
    if (status == LineReader::Status::error) return false;
    if (status == LineReader::Status::too_long) {
      list->bad_line(name, reader.number(),
                     "line longer than " + std::to_string(LineReader::kBufferSize) + " bytes");
    } else if (categories) {
      folder_line(line, length, *categories, name, reader.number(), list);
    } else {
      text_line(line, length, name, reader.number(), list);
    }
    list->line_read();
  }
}

// Reads one input file line by line, as read_lines. An error when the file
// cannot be read.
std::optional<std::string> read_input(const std::string& path, std::optional<Categories> categories,
                                      ListBuilder* list) {
  InputFile file;
  if (auto error = file.open(path)) return error;
  const std::string name = path == "-" ? "standard input" : path;
  LineReader reader([fd = file.fd()](char* buffer, size_t size) {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  });
  if (!read_lines(reader, name, categories, list)) {
    return name + ": read error: " + std::strerror(errno);
  }
  return std::nullopt;
}

const FolderMap* find_map(const BuildOptions& options, std::string_view folder) {
  for (const FolderMap& m : options.maps) {
    if (m.name == folder) return &m;
  }
  return nullptr;
}

// The notes both kinds of folder input end with: the folders left out, and
// a mapped folder that held no list file.
class FolderNotes {
 public:
  void folder(const BuildOptions& options, const std::string& name, bool read_any,
              const std::string& where) {
    if (find_map(options, name) == nullptr) {
      unmapped_ += (unmapped_.empty() ? "" : ", ") + name;
    } else if (!read_any) {
      empty_.push_back(where + ": no domains or urls file");
    }
  }
  void write(const std::string& input, ListBuilder* list) const {
    for (const std::string& text : empty_) list->note(text);
    if (!unmapped_.empty()) list->note(input + ": skipped folders without --map: " + unmapped_);
  }

 private:
  std::string unmapped_;
  std::vector<std::string> empty_;
};

// The sub-folders of `dir`, sorted; an error when it is no readable folder.
std::optional<std::string> list_folders(const std::string& dir, std::vector<std::string>* names) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return dir + ": " + ec.message();
  for (const fs::directory_entry& entry : it) {
    if (entry.is_directory(ec)) names->push_back(entry.path().filename().string());
  }
  std::sort(names->begin(), names->end());
  return std::nullopt;
}

// Whether a mapped folder's list file is there (`present`). A category may
// have only one of its two files, so one that is absent is no fault; one that
// is there but cannot be read (no permission, a folder, a link to nothing)
// is an error, or the category would be missing from the list unnoticed.
std::optional<std::string> find_list_file(const std::string& path, bool* present) {
  *present = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return path + ": " + std::strerror(errno);
  }
  if (::stat(path.c_str(), &st) != 0) {
    return path + ": " + (errno == ENOENT ? "a symbolic link to nothing" : std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return path + ": a folder, not a list file";
  if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
  *present = true;
  return std::nullopt;
}

// One blacklist folder: its mapped sub-folders' files, in name order.
std::optional<std::string> read_folder(const std::string& dir, const BuildOptions& options,
                                       ListBuilder* list, std::set<std::string>* seen) {
  std::vector<std::string> folders;
  if (auto error = list_folders(dir, &folders)) return error;
  FolderNotes notes;
  for (const std::string& name : folders) {
    seen->insert(name);
    const FolderMap* m = find_map(options, name);
    bool any = false;
    for (const char* file : {"domains", "urls"}) {
      if (m == nullptr) continue;
      const std::string path = dir + "/" + name + "/" + file;
      bool present = false;
      if (auto error = find_list_file(path, &present)) return error;
      if (!present) continue;
      any = true;
      if (auto error = read_input(path, m->categories, list)) return error;
    }
    notes.folder(options, name, any, dir + "/" + name);
  }
  notes.write(dir, list);
  return std::nullopt;
}

// One blacklist archive, streamed. Its list files are read as they come,
// each into a run of entries of its own, merged within itself as it grows;
// the runs are then put in the order read_folder reads the unpacked folder
// in. A file the archive holds twice counts once, as its last copy, which is
// the one unpacking leaves: the earlier copy's run is dropped when the later
// one begins, so copies cannot pile up.
std::optional<std::string> read_archive(const std::string& path, const BuildOptions& options,
                                        ListBuilder* list, std::set<std::string>* seen) {
  BlacklistArchive archive;
  if (auto error = archive.open(path, options.max_unpacked)) return error;
  const std::string name = path == "-" ? "standard input" : path;
  std::vector<OB_LISTENTRY>& entries = list->entries();
  const size_t first = entries.size();
  struct Run {
    std::string folder;
    bool urls;  // domains come first
    size_t begin, end;
  };
  std::vector<Run> runs;
  std::string folder, file;
  for (;;) {
    const BlacklistArchive::Next next = archive.next(&folder, &file);
    if (next == BlacklistArchive::Next::end) break;
    if (next == BlacklistArchive::Next::error) return archive.error();
    const FolderMap* m = find_map(options, folder);
    if (m == nullptr) continue;
    const bool urls = file == "urls";
    auto earlier = std::find_if(runs.begin(), runs.end(),
                                [&](const Run& r) { return r.folder == folder && r.urls == urls; });
    if (earlier != runs.end()) {
      list->note(name + ": " + archive.top() + "/" + folder + "/" + file +
                 " is in the archive more than once; its last copy is read");
      const size_t dropped = earlier->end - earlier->begin;
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(earlier->begin),
                    entries.begin() + static_cast<std::ptrdiff_t>(earlier->end));
      for (auto later = earlier + 1; later != runs.end(); ++later) {
        later->begin -= dropped;
        later->end -= dropped;
      }
      runs.erase(earlier);
    }
    LineReader reader([&archive](char* buffer, size_t size) { return archive.read(buffer, size); });
    const size_t begin = entries.size();
    list->start_run(begin);
    if (!read_lines(reader, name + ":" + archive.top() + "/" + folder + "/" + file, m->categories,
                    list)) {
      return archive.error();
    }
    list->compact();
    runs.push_back({folder, urls, begin, entries.size()});
  }

  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    return std::tie(a.folder, a.urls) < std::tie(b.folder, b.urls);
  });
  std::vector<OB_LISTENTRY> ordered(entries.begin(), entries.begin() + first);
  ordered.reserve(entries.size());
  for (const Run& run : runs) {
    ordered.insert(ordered.end(), entries.begin() + static_cast<std::ptrdiff_t>(run.begin),
                   entries.begin() + static_cast<std::ptrdiff_t>(run.end));
  }
  entries.swap(ordered);
  // All of them are in reading order again.
  list->start_run(0);

  if (std::string skipped = archive.skipped(); !skipped.empty()) {
    list->note(name + ": " + skipped);
  }
  FolderNotes notes;
  for (const std::string& f : archive.folders()) {
    seen->insert(f);
    const bool any =
        std::any_of(runs.begin(), runs.end(), [&](const Run& r) { return r.folder == f; });
    notes.folder(options, f, any, name + ":" + archive.top() + "/" + f);
  }
  notes.write(name, list);
  return std::nullopt;
}

std::optional<std::string> read_folders(const BuildOptions& options, ListBuilder* list) {
  std::set<std::string> seen;
  for (const std::string& input : options.inputs) {
    struct stat st {};
    const bool archive = input == "-" || (::stat(input.c_str(), &st) == 0 && !S_ISDIR(st.st_mode));
    auto error = archive ? read_archive(input, options, list, &seen)
                         : read_folder(input, options, list, &seen);
    if (error) return error;
  }
  // A mapping that names no folder is a typo that would silently drop a category.
  for (const FolderMap& m : options.maps) {
    if (!seen.contains(m.name))
      return "--map " + m.name + ": no folder " + m.name + " in the input folders";
  }
  return std::nullopt;
}

int run_build(const Command& self, CommandArgs args) {
  BuildOptions options;
  if (auto error = parse_build_options(args, &options)) {
    complain(self, "%s", error->c_str());
    return kExitUsage;
  }
  const uint32_t date = options.date ? *options.date : static_cast<uint32_t>(std::time(nullptr));
  // Checked again as the list is renamed into place; here too, so that a
  // wrong -o fails before minutes of reading.
  if (std::string error; !list_output_allowed(options.output, &error)) {
    complain(self, "%s; no list written", error.c_str());
    return kExitFailed;
  }

  ListBuilder list(self, options.progress);
  if (options.folders) {
    if (auto error = read_folders(options, &list)) {
      list.progress().clear();
      complain(self, "%s; no list written", error->c_str());
      return kExitFailed;
    }
  } else {
    for (const std::string& input : options.inputs) {
      if (auto error = read_input(input, std::nullopt, &list)) {
        list.progress().clear();
        complain(self, "%s; no list written", error->c_str());
        return kExitFailed;
      }
    }
  }
  list.progress().clear();

  list.note_unicode_hosts();
  list.note_refused();
  std::vector<OB_LISTENTRY>& entries = list.entries();
  size_t merged = 0;
  std::string error;
  if (!write_control_list(options.output, options.serial, date, &entries, &merged, &error)) {
    complain(self, "%s; no list written", error.c_str());
    return kExitFailed;
  }
  complain(self, "wrote %s: URL entries %zu, plus the date entry and the ID line",
           options.output.c_str(), entries.size() - 1);
  complain(self,
           "URLs read %zu, merged %zu, bad lines skipped %zu, refused %zu, keyed in their "
           "canonical form too %zu; serial %u, date %s (%u)",
           list.urls(), list.merged() + merged, list.bad_lines(), list.refused(),
           list.keys() - list.urls(), options.serial, utc_date(date).c_str(), date);
  return kExitOk;
}

}  // namespace

const Command kListBuild{
    "list build",
    "-o FILE [--serial N] [--date EPOCH|now] [--dir --map NAME=CODES,...] INPUT...",
    "make a control list from text files or blacklist folders",
    kHelp,
    run_build,
};

}  // namespace vetter
