/*
 * Follows a growing log by remembering a byte offset and the text read but not yet handed out.
 * Each wait first offers the lines left over from the previous one, then reads the file from the
 * offset, then sleeps until the folder changes or a pause is over. Both pieces of state outlive a
 * wait, so successive waits neither repeat nor lose lines.
 */
#include "LogFollower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace testing_support {

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

LogFollower::LogFollower(std::string path) : path_(std::move(path)) {
  // Must not block: Until() reads events until none are left.
  inotify_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify_.valid()) {
    // The folder is watched rather than the file, so a log that does not exist yet is noticed when
    // it is created.
    inotify_add_watch(inotify_.get(), std::filesystem::path(path_).parent_path().c_str(),
                      IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  struct stat info {};
  // Without a file the offset stays 0, and everything written later is new.
  if (stat(path_.c_str(), &info) == 0) offset_ = info.st_size;
}

// Text after the last line end stays in partial_ until the rest arrives. The view given to the
// callback points into partial_ and must not be kept after the call.
bool LogFollower::TakeLines(const std::function<bool(std::string_view)>& onLine) {
  size_t start = 0;
  for (size_t end; (end = partial_.find('\n', start)) != std::string::npos;) {
    bool done = onLine(std::string_view(partial_).substr(start, end - start));
    start = end + 1;
    if (done) {
      // Lines after the one that ended the wait stay for the next wait.
      partial_.erase(0, start);
      return true;
    }
  }
  partial_.erase(0, start);
  return false;
}

bool LogFollower::ReadNew(const std::function<bool(std::string_view)>& onLine) {
  if (TakeLines(onLine)) return true;
  platform::UniqueFd file(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return false;
  bool done = false;
  char buffer[1 << 16];
  while (!done) {
    ssize_t got = pread(file.get(), buffer, sizeof buffer, offset_);
    if (got <= 0) break;
    offset_ += got;
    partial_.append(buffer, static_cast<size_t>(got));
    done = TakeLines(onLine);
  }
  return done;
}

bool LogFollower::Until(const std::function<bool(std::string_view)>& onLine, double deadline, double pause) {
  for (;;) {
    if (ReadNew(onLine)) return true;
    // Checked after reading, so a deadline already past still gets one look at the log.
    double left = deadline - Now();
    if (left <= 0) return false;
    if (pause > 0) {
      usleep(static_cast<useconds_t>(std::min(pause, left) * 1e6));
      continue;
    }
    pollfd waiter{inotify_.get(), POLLIN, 0};
    // Rounding up keeps a remainder below a millisecond from becoming a poll of 0 that spins. The
    // half-second cap means the file is read again even if no event comes.
    poll(&waiter, 1, static_cast<int>(std::ceil(std::min(left, 0.5) * 1000)));
    char events[4096];
    // Only the wake-up matters, not the events; left unread, they would make the next poll return
    // at once.
    while (inotify_.valid() && read(inotify_.get(), events, sizeof events) > 0) {}
  }
}

std::optional<double> NumberField(std::string_view line, std::string_view name) {
  std::string key = "\"" + std::string(name) + "\":";
  size_t at = line.rfind(key);
  if (at == std::string_view::npos) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise, so a short piece is copied.
  std::string text(line.substr(at + key.size(), 32));
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return std::nullopt;
  return value;
}

}  // namespace testing_support
