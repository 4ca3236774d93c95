// Child processes for end-to-end tests: started with posix_spawn (no shell),
// with extra environment entries, standard output and error captured in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The path of a program built in this tree ("tools/defaults/defaults" …).
std::string BuiltProgram(const std::string& relativePath);

class ChildProcess {
 public:
  // Starts program with arguments (argv[0] is added) and the current
  // environment plus extraEnvironment ("NAME=value", overriding).
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& extraEnvironment = {});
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

// Where a running process's descriptor leads, as /proc shows it ("/dev/null",
// "socket:[…]", a file's path); "" when it cannot be read.
std::string DescriptorTarget(pid_t pid, int fd);

// Polls the condition every few milliseconds until it holds or the time is up.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testing_support
