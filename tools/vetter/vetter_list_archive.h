// A published blacklist archive (blacklists.tar.gz: TOP/NAME/domains and
// TOP/NAME/urls), read as a stream for `vetter list build --dir`.
//
// Nothing is unpacked: the archive is decompressed and walked entry by entry,
// and the only entries handed out are regular files named domains or urls
// exactly two levels under the archive's top folder. An archive comes from
// the network, so everything a hostile one could use to reach outside that
// folder, or to make one name read another file, is refused rather than
// interpreted: symbolic and hard links, devices and pipes, names holding ".."
// and absolute names are skipped and counted, as is anything outside the top
// folder. A few megabytes compressed can unpack to many gigabytes, so the
// archive's decompressed bytes are capped: past the cap, reading is an error
// that names it. The one outside library this needs is called from this unit
// alone.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

struct archive;

namespace vetter {

class BlacklistArchive {
 public:
  BlacklistArchive();
  ~BlacklistArchive();
  BlacklistArchive(const BlacklistArchive&) = delete;
  BlacklistArchive& operator=(const BlacklistArchive&) = delete;

  // Opens `path` ("-" is standard input), to be read up to `max_unpacked`
  // decompressed bytes (its tar stream, every entry included); an error, or
  // nothing.
  std::optional<std::string> open(const std::string& path, uint64_t max_unpacked);

  enum class Next { file, end, error };
  // Moves to the next list file: `folder` (NAME) and `file` ("domains" or
  // "urls") are set, and its bytes come from read(). Skipped entries are
  // counted on the way, and the folders met are noted.
  Next next(std::string* folder, std::string* file);
  // Reads the current list file's bytes: the count, 0 at its end, or -1 on
  // an error (error() says which).
  ssize_t read(char* buffer, size_t size);

  // The reason for the last error, with the archive's name.
  std::string error() const;
  // The top folder, once an entry has named it ("blacklists").
  const std::string& top() const { return top_; }
  // The folders NAME met so far (those unpacking would make, list files or not).
  const std::set<std::string>& folders() const { return folders_; }
  // What was skipped, in words ("3 entries skipped: 1 symbolic link, ...,
  // the first: NAME"); empty when nothing was.
  std::string skipped() const;

 private:
  // Why an entry was skipped; the counts are kept in this order.
  enum class Skipped { symlink, hard_link, special, dot_dot, absolute, outside, unreadable_name };
  static constexpr size_t kSkippedKinds = 7;

  void skip(Skipped why, const char* name);
  // False, with the error set, once more than max_unpacked_ bytes came out.
  bool within_limit();

  struct Closer {
    void operator()(archive* a) const;
  };
  std::unique_ptr<archive, Closer> archive_;
  std::string name_;
  uint64_t max_unpacked_ = 0;
  std::string limit_error_;  // set once the cap is passed
  std::string top_;
  std::set<std::string> folders_;
  std::array<size_t, kSkippedKinds> skipped_{};
  std::string first_skipped_;
};

}  // namespace vetter
