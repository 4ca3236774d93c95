// A throw-away system root, home and runtime directory for one test. The
// constructor points PLATFORM_ROOT, HOME and PLATFORM_RUNTIME_DIR at them (and
// clears PLATFORM_FAIL); the destructor restores the environment and removes
// the tree. Sanitizer reports of its child processes are collected in the
// sandbox, and each one fails the test.
#pragma once

#include <platform/Testing.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& base() const { return base_; }
  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& runtime() const { return runtime_; }

  // The host path of an absolute platform path inside this sandbox's root.
  std::string HostPath(std::string_view platformPath) const { return root_ + std::string(platformPath); }

  // Environment entries ("NAME=value") that put a child process in this sandbox.
  std::vector<std::string> Environment() const;

  // Unsets PLATFORM_RUNTIME_DIR (and XDG_RUNTIME_DIR), so that this process
  // and the programs it starts look for the runtime directory where they do
  // by default: in this sandbox's home. From now on runtime() names that
  // directory (which is not made here) and Environment() leaves it out.
  void UseDefaultRuntimeDirectory();

  // Adds a test failure for each sanitizer report that a child process has
  // written so far (the destructor checks once more), and clears them.
  void CheckNoSanitizerReports() const;

 private:
  std::string base_;
  std::string root_;
  std::string home_;
  std::string runtime_;
  bool defaultRuntime_ = false;
  std::string reports_;
  std::vector<std::pair<std::string, std::string>> saved_;  // name, value ("\x01" when unset)
};

// Records the live-resource counts at construction; CheckNothingLeaked() (or
// the destructor) adds a test failure for every kind that differs.
class LeakCheck {
 public:
  LeakCheck();
  ~LeakCheck();
  void CheckNothingLeaked();

 private:
  std::array<long, static_cast<int>(PlatformResourceKind::Count)> start_{};
  bool checked_ = false;
};

// File helpers for tests.
void WriteFile(const std::string& path, std::string_view contents, int mode = 0644);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
void MakeDirectories(const std::string& path, int mode = 0755);
// Copies a file or a directory tree in place of whatever is at `to`, making
// the target's parents; a failure is a test failure, and false.
bool CopyTree(const std::string& from, const std::string& to);

// A raw connection to a socket of the runtime directory (a port, a receiving
// process), for tests that speak past the layer; -1 when none can be made.
int ConnectRaw(const std::string& path);

}  // namespace testing_support
