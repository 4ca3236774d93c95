// Where the stand-ins keep their logs, and how they write them. Header-only,
// so that the scanner library stand-in stays a module without link-time
// dependencies.
//
// A log lives in the runtime directory (platform/RuntimeDirectory.h) unless
// the stand-in's own variable names another place, and only while that
// directory is one the layer would use: never in a shared folder such as
// /tmp, where another user could put a file or a link at its name first. It
// is opened without following a symbolic link at its name, and only a
// regular file is written to.
#pragma once

#include <fcntl.h>
#include <platform/RuntimeDirectory.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>

namespace tools {

// <runtime directory>/<name>, or "" when there is no usable runtime
// directory (then nothing is logged).
inline std::string RuntimeLogPath(std::string_view name) {
  char directory[PATH_MAX];
  if (PlatformRuntimeDirectoryPath(directory, sizeof directory) != 0) return std::string();
  if (PlatformCheckRuntimeDirectory(directory, nullptr) != kPlatformRuntimeDirectoryUsable) return std::string();
  return std::string(directory) + "/" + std::string(name);
}

// Appends the line (which ends with its line feed) in one write, so that
// lines from several threads or processes never interleave. False when it
// could not be written.
inline bool AppendLogLine(const std::string& path, std::string_view line) {
  if (path.empty()) return false;
  // O_NONBLOCK: a FIFO at the name must not hold the stand-in up.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  struct stat info {};
  bool written = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                 ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written;
}

}  // namespace tools
