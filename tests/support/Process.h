// Child processes for end-to-end tests: started with posix_spawn (no shell),
// with extra environment entries, standard output and error captured in files.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The path of a program built in this tree ("tools/defaults/defaults" …).
std::string BuiltProgram(const std::string& relativePath);

// What becomes of a child's standard output and error: kept in files for
// Stdout() and Stderr(), or thrown away (a benchmark's daemon, whose writes
// should cost what they cost on a terminal-less machine).
enum class ChildOutput { Capture, Discard };

class ChildProcess {
 public:
  // Starts program with arguments (argv[0] is added) and the current
  // environment plus extraEnvironment ("NAME=value", overriding).
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& extraEnvironment = {}, ChildOutput output = ChildOutput::Capture);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signal) const;
  // Waits for the child to end; the exit status (or 128 + signal) or nothing
  // when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

struct RunResult {
  int status = -1;  // exit status, 128 + signal, or -1 when it timed out
  std::string out;
  std::string err;
};

// Runs a program to its end.
RunResult Run(const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& extraEnvironment = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The unprivileged user that tests run another user's processes as.
inline constexpr uid_t kNobodyUid = 65534;

// Runs body in a forked child as that user (uid and gid, no supplementary
// groups; needs root) and returns its exit status, 128 + signal, or -1. The
// child should only make system calls: the test process may have threads.
int RunAsUser(uid_t user, const std::function<int()>& body);

// Where a running process's descriptor leads, as /proc shows it ("/dev/null",
// "socket:[…]", a file's path); "" when it cannot be read.
std::string DescriptorTarget(pid_t pid, int fd);

// Polls the condition every few milliseconds until it holds or the time is up.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testing_support

namespace testing_support {

// A running process's resident memory in kilobytes (VmRSS in
// /proc/<pid>/status); -1 when it cannot be read.
long ResidentKilobytes(pid_t pid);
// A "Vm…" line of /proc/<pid>/status in kilobytes ("VmRSS", "VmHWM"), or -1.
long StatusKilobytes(pid_t pid, const char* field);

// What a process has cost so far, summed over all its threads.
struct ProcessCost {
  long voluntarySwitches = 0;
  long involuntarySwitches = 0;
  double cpuSeconds = 0;  // user + system
  long Switches() const { return voluntarySwitches + involuntarySwitches; }
};
std::optional<ProcessCost> ReadCost(pid_t pid);

// The processor time a running process has used so far, user and system
// together (utime + stime in /proc/<pid>/stat); negative when it cannot be read.
std::chrono::duration<double> ProcessorTime(pid_t pid);

// Lowers this process's descriptor limit so that no new descriptor can be
// made (the descriptors open now stay usable), and puts the old limit back
// when it goes. For tests of what the layer does when descriptors run out.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft();
  ~NoDescriptorsLeft() { Restore(); }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

  bool applied() const { return applied_; }
  void Restore();

 private:
  rlimit saved_{};
  bool applied_ = false;
};

}  // namespace testing_support
