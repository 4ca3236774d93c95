// Reading the JSON-line logs that the stand-ins and the programs write as
// they go: a follower that is woken when a log grows, and a reader of one
// number in a line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/UniqueFd.h"

namespace testing_support {

// CLOCK_MONOTONIC in seconds: the clock the stand-ins stamp their log lines with.
double Now();

// Follows a log of JSON lines from where it stood when the follower was made:
// each new complete line is handed to a callback. Woken by inotify on the
// log's folder, so that waiting costs nothing while the log does not change.
class LogFollower {
 public:
  explicit LogFollower(std::string path);
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Hands each new line to onLine until it returns true (then true) or the
  // deadline (seconds on Now()) passes (then false). With a pause, new lines
  // are read at most that often, so that a flood of lines is read in large
  // pieces rather than one wake-up per line.
  bool Until(const std::function<bool(std::string_view)>& onLine, double deadline, double pause = 0);

 private:
  bool ReadNew(const std::function<bool(std::string_view)>& onLine);
  bool TakeLines(const std::function<bool(std::string_view)>& onLine);

  std::string path_;
  platform::UniqueFd inotify_;
  long long offset_ = 0;
  std::string partial_;
};

// The number after "name": in a JSON line (the last occurrence), or nothing.
std::optional<double> NumberField(std::string_view line, std::string_view name);

}  // namespace testing_support
