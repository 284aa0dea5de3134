#include "vetter_list_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace vetter {
namespace {

// Read-ahead of the compressed stream, per read from the file.
constexpr size_t kBlockSize = size_t{1} << 16;

// The parts of an entry's name, "." and empty parts dropped ("./a//b" is
// a, b). False when a part is "..": such a name is never interpreted.
bool name_parts(std::string_view name, std::vector<std::string_view>* parts) {
  parts->clear();
  while (!name.empty()) {
    const size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
  }
  return true;
}

}  // namespace

void BlacklistArchive::Closer::operator()(archive* a) const { archive_read_free(a); }

BlacklistArchive::BlacklistArchive() = default;
BlacklistArchive::~BlacklistArchive() = default;

std::optional<std::string> BlacklistArchive::open(const std::string& path, uint64_t max_unpacked) {
  name_ = path == "-" ? "standard input" : path;
  max_unpacked_ = max_unpacked;
  archive_.reset(archive_read_new());
  if (!archive_) return name_ + ": out of memory";
  archive* a = archive_.get();
  // Tar, plain or gzip-compressed, as blacklists are published: nothing
  // else that a downloaded file could ask to be decoded with.
  archive_read_support_format_tar(a);
  archive_read_support_filter_gzip(a);
  const int opened = path == "-" ? archive_read_open_fd(a, STDIN_FILENO, kBlockSize)
                                 : archive_read_open_filename(a, path.c_str(), kBlockSize);
  if (opened != ARCHIVE_OK) return error();
  return std::nullopt;
}

BlacklistArchive::Next BlacklistArchive::next(std::string* folder, std::string* file) {
  archive* a = archive_.get();
  std::vector<std::string_view> parts;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (!within_limit()) return Next::error;
    if (status == ARCHIVE_EOF) return Next::end;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return Next::error;

    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) {
      skip(Skipped::unreadable_name, "(a name that cannot be read)");
      continue;
    }
    if (name[0] == '/') {
      skip(Skipped::absolute, name);
      continue;
    }
    if (!name_parts(name, &parts)) {
      skip(Skipped::dot_dot, name);
      continue;
    }
    if (parts.empty()) continue;  // "./", the archive's own folder

    const mode_t type = archive_entry_filetype(entry);
    const bool is_folder = type == AE_IFDIR;
    // The first folder named is the top folder; a file before it lies outside.
    if (top_.empty() && (parts.size() > 1 || is_folder)) top_ = parts[0];
    if (parts[0] != top_) {
      skip(Skipped::outside, name);
      continue;
    }
    // TOP/NAME is a folder when unpacked if the entry is it or lies inside it.
    if (parts.size() > 2 || (parts.size() == 2 && is_folder)) folders_.emplace(parts[1]);

    if (archive_entry_hardlink(entry) != nullptr) {
      skip(Skipped::hard_link, name);
    } else if (type == AE_IFLNK) {
      skip(Skipped::symlink, name);
    } else if (type != AE_IFREG && !is_folder) {
      skip(Skipped::special, name);
    } else if (type == AE_IFREG && parts.size() == 3 &&
               (parts[2] == "domains" || parts[2] == "urls")) {
      *folder = parts[1];
      *file = parts[2];
      return Next::file;
    }
    // Anything else (folders, a README, a category's usage file) is no list.
  }
}

ssize_t BlacklistArchive::read(char* buffer, size_t size) {
  const la_ssize_t n = archive_read_data(archive_.get(), buffer, size);
  if (!within_limit()) return -1;
  return n < 0 ? -1 : static_cast<ssize_t>(n);
}

bool BlacklistArchive::within_limit() {
  if (!limit_error_.empty()) return false;
  // Filter 0 is the last one applied: the decompressed tar stream.
  const la_int64_t unpacked = archive_filter_bytes(archive_.get(), 0);
  if (unpacked < 0 || static_cast<uint64_t>(unpacked) <= max_unpacked_) return true;
  limit_error_ = name_ + ": unpacks to more than " + std::to_string(max_unpacked_ >> 20) +
                 " MiB, the most --max-unpacked allows (a published list is far smaller; raise "
                 "it if this one really is that large)";
  return false;
}

std::string BlacklistArchive::error() const {
  if (!limit_error_.empty()) return limit_error_;
  const char* text = archive_ ? archive_error_string(archive_.get()) : nullptr;
  return name_ + ": " + (text != nullptr ? text : "cannot be read as an archive");
}

std::string BlacklistArchive::skipped() const {
  static constexpr const char* kWhat[kSkippedKinds] = {
      "symbolic links",           "hard links",     "devices or pipes",
      "names with \"..\"",        "absolute names", "outside the top folder",
      "names that cannot be read"};
  std::string kinds;
  size_t all = 0;
  for (size_t i = 0; i < kSkippedKinds; ++i) {
    if (skipped_[i] == 0) continue;
    all += skipped_[i];
    kinds +=
        (kinds.empty() ? "" : ", ") + std::string(kWhat[i]) + ": " + std::to_string(skipped_[i]);
  }
  if (all == 0) return "";
  return std::to_string(all) + " entries skipped, never followed or written (" + kinds +
         "; the first: " + first_skipped_ + ")";
}

void BlacklistArchive::skip(Skipped why, const char* name) {
  if (first_skipped_.empty()) first_skipped_ = name;
  ++skipped_[static_cast<size_t>(why)];
}

}  // namespace vetter
