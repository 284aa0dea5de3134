// The one way the engine and the daemon open the files they read and write:
// configurations, lists, site, user and search files, logs and the pid file.
//
// A path may name something that is not a file: a FIFO (whose open waits
// for its other end, and whose reads wait for a writer), a device
// (/dev/zero reads without end), a directory (which reads as empty). None of
// them may hold up or mislead a start-up, a reload or a change of day, so
// the file is opened without waiting and refused unless it is a regular
// file; its reads and writes then wait as a regular file's do.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace obrix {

// errno for a path that names something other than a regular file or a
// directory (a directory gives EISDIR). No open of a path gives it otherwise.
inline constexpr int kNotRegularFile = EMEDIUMTYPE;

// Opens `path` with `flags` (and `mode`, with O_CREAT), not inherited by
// programs the process starts. -1, with errno set, when it cannot be opened
// or is not a regular file.
inline int ob_open_regular(const char* path, int flags, mode_t mode = 0644) {
  if (path == nullptr) {
    errno = ENOENT;
    return -1;
  }
  const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    // Only what is not a file gives it: a FIFO opened for writing with
    // nobody reading, a device that is not there, a socket.
    if (errno == ENXIO) errno = kNotRegularFile;
    return -1;
  }
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
  } else if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// What went wrong, for a message: strerror, with words of its own for a
// path that is not a regular file.
inline const char* ob_open_error(int error) {
  return error == kNotRegularFile ? "not a regular file" : std::strerror(error);
}

}  // namespace obrix
