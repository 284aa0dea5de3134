// Writing control list files: the encoder, the sort-and-merge step, the date
// entry and an atomic file write.
//
// `vetter list build` and the tests' list fixtures both write through here, so
// a list the tools build is byte for byte what the loader checks: the same
// entry layout, the same key function and the same CRC code. A file is
// replaced by renaming a finished temporary file over it, so a daemon that
// maps or reads the list at any moment sees either the old list or the new.
// The tools run as root, so that rename must never land on anything but a
// regular file: the destination is checked before the temporary file is made
// and again just before the rename, and the temporary file is created under
// a fresh unguessable name with O_EXCL, which follows no link planted there.
#include "listwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "crc32.h"
#include "listformat.h"
#include "obkey.h"

namespace obrix {

namespace {

bool key_less(const OB_LISTENTRY& a, const OB_LISTENTRY& b) {
  return std::memcmp(a.key, b.key, kListKeySize) < 0;
}

bool key_equal(const OB_LISTENTRY& a, const OB_LISTENTRY& b) {
  return std::memcmp(a.key, b.key, kListKeySize) == 0;
}

std::string describe_errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// A temporary file beside its destination: created open, removed again unless
// it was renamed into place.
class TempFile {
 public:
  explicit TempFile(const std::string& destination) : path_(destination + ".tmp.XXXXXX") {
    // O_CREAT | O_EXCL: a name that exists, a symbolic link included, fails.
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (fd_ != kNotCreated && !renamed_) ::unlink(path_.c_str());
  }
  bool created() const { return fd_ != kNotCreated; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the file, reporting whether everything written reached it.
  bool close() {
    int fd = fd_;
    fd_ = kClosed;
    return ::close(fd) == 0;
  }
  bool rename_to(const std::string& destination) {
    renamed_ = ::rename(path_.c_str(), destination.c_str()) == 0;
    return renamed_;
  }

 private:
  static constexpr int kNotCreated = -1;
  static constexpr int kClosed = -2;
  std::string path_;
  int fd_;
  bool renamed_ = false;
};

bool write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<char> encode_control_list(uint32_t serial, const std::vector<OB_LISTENTRY>& entries) {
  const uint32_t count = static_cast<uint32_t>(entries.size() + 1);
  std::vector<char> out(kListCountSize + kListEntrySize * count);
  std::memcpy(out.data(), &count, kListCountSize);
  char* body = out.data() + kListCountSize + kListEntrySize;
  if (!entries.empty()) std::memcpy(body, entries.data(), kListEntrySize * entries.size());

  uint32_t running = crc32_add(out.data(), kListCountSize, crc32_init());
  running = crc32_add(body, kListEntrySize * entries.size(), running);
  // The ID line: serial and check value where the category words go, key 0.
  OB_LISTENTRY id{};
  id.cat_lo = serial;
  id.cat_hi = crc32_term(running);
  std::memcpy(out.data() + kListCountSize, &id, kListEntrySize);
  return out;
}

size_t sort_and_merge_entries(std::vector<OB_LISTENTRY>* entries, size_t from) {
  return sort_and_merge_entries(entries, from, from);
}

size_t sort_and_merge_entries(std::vector<OB_LISTENTRY>* entries, size_t from, size_t unsorted) {
  const size_t size = entries->size();
  const auto first = entries->begin() + static_cast<std::ptrdiff_t>(std::min(from, size));
  const auto middle = entries->begin() + static_cast<std::ptrdiff_t>(std::min(unsorted, size));
  std::stable_sort(middle, entries->end(), key_less);
  // Stable: of equal keys, the one sorted earlier (read first) stays first.
  std::inplace_merge(first, middle, entries->end(), key_less);
  auto out = first;
  for (auto in = first; in != entries->end(); ++in) {
    if (out != first && key_equal(*(out - 1), *in)) {
      OB_LISTENTRY& merged = *(out - 1);
      merged.cat_lo |= in->cat_lo;
      merged.cat_hi |= in->cat_hi;
      merged.flags |= in->flags;
      continue;
    }
    *out++ = *in;
  }
  size_t merged_away = static_cast<size_t>(entries->end() - out);
  entries->erase(out, entries->end());
  return merged_away;
}

OB_LISTENTRY date_entry(uint32_t date) {
  OB_LISTENTRY e{};
  e.cat_lo = date;
  ob_key(kDateInfoText, e.key);
  return e;
}

bool replaceable_by_file(const std::string& path, std::string* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *error = describe_errno("cannot check", path);
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  const char* what = S_ISLNK(st.st_mode)                          ? "a symbolic link"
                     : S_ISDIR(st.st_mode)                        ? "a folder"
                     : S_ISFIFO(st.st_mode)                       ? "a pipe (FIFO)"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device node"
                     : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                                  : "no regular file";
  *error = path + " is " + what + "; only a regular file is replaced by a list";
  return false;
}

bool write_file_atomically(const std::string& path, const std::vector<char>& bytes,
                           std::string* error) {
  if (!replaceable_by_file(path, error)) return false;
  TempFile tmp(path);
  if (!tmp.created()) {
    *error = describe_errno("cannot create", tmp.path());
    return false;
  }
  // Readable by everyone; writable by the owner, as the mapped routines need.
  if (::fchmod(tmp.fd(), 0644) != 0 || !write_all(tmp.fd(), bytes.data(), bytes.size()) ||
      ::fsync(tmp.fd()) != 0 || !tmp.close()) {
    *error = describe_errno("cannot write", tmp.path());
    return false;
  }
  // Writing took a while: the name may have been replaced since.
  if (!replaceable_by_file(path, error)) return false;
  if (!tmp.rename_to(path)) {
    *error = describe_errno("cannot rename into place", path);
    return false;
  }
  sync_directory_of(path);
  return true;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void sync_directory_of(const std::string& path) {
  const int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace obrix
