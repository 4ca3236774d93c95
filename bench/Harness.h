// The pieces the benchmark is made of: a throw-away sandbox, child processes
// started without a shell, what /proc says about a process, and a reader that
// follows a stand-in's log as it grows.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/UniqueFd.h"

namespace bench {

// CLOCK_MONOTONIC in seconds: the clock the stand-ins stamp their log lines with.
double Now();

// The path of a program built in this tree ("tools/devicesim/devicesim" …).
std::string BuiltProgram(const std::string& relativePath);

// A system root, home and runtime directory under /tmp, with the environment
// pointing at them for this process and every child; removed at the end.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  bool ready() const { return !base_.empty(); }
  const std::string& base() const { return base_; }
  const std::string& runtime() const { return runtime_; }
  std::string HostPath(std::string_view platformPath) const { return root_ + std::string(platformPath); }

 private:
  std::string base_;
  std::string root_;
  std::string runtime_;
};

void WriteFile(const std::string& path, std::string_view contents);
std::string ReadFile(const std::string& path);
bool CopyTree(const std::string& from, const std::string& to);

// A child process with its output thrown away; killed and reaped at the end
// unless it has been waited for.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& arguments);
  // A child of this program that wakes every interval and does nothing else.
  static Child Poller(int intervalMilliseconds);
  Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void Signal(int signal) const;
  // The exit status (128 + signal when killed), or nothing when it has not
  // ended within the time.
  std::optional<int> Wait(double seconds);

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end; its exit status, or -1.
int Run(const std::string& program, const std::vector<std::string>& arguments, std::string* output = nullptr);

// What a process has cost so far, summed over all its threads.
struct ProcessCost {
  long voluntarySwitches = 0;
  long involuntarySwitches = 0;
  double cpuSeconds = 0;  // user + system
  long Switches() const { return voluntarySwitches + involuntarySwitches; }
};
std::optional<ProcessCost> ReadCost(pid_t pid);
// A "Vm…" line of /proc/<pid>/status in kilobytes ("VmRSS", "VmHWM"), or -1.
long MemoryKb(pid_t pid, const char* field);

// Whether the daemon's network port takes connections.
bool PortServed(const std::string& runtimeDirectory);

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

// Order statistics of a set of samples.
struct Summary {
  size_t count = 0;
  double median = 0;
  double p99 = 0;
  double max = 0;
  double mean = 0;
};
Summary Summarize(std::vector<double> samples);

}  // namespace bench
