#include "Sandbox.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <platform/RuntimeDirectory.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {
namespace {

constexpr const char* kUnset = "\x01";
constexpr const char* kManagedVariables[] = {
    "PLATFORM_ROOT",          "HOME",         "PLATFORM_RUNTIME_DIR", "PLATFORM_FAIL", "XDG_RUNTIME_DIR",
    "PLATFORM_IOKIT_BACKEND", "ASAN_OPTIONS", "UBSAN_OPTIONS",        "TSAN_OPTIONS"};

// A sanitizer in a child process writes its report (a leak found at exit, a
// race, undefined behaviour) to standard error, where a test that does not
// look at the child's output would never see it. Each child of a sandbox is
// told to write its reports into the sandbox instead, and the sandbox fails
// the test when any appear. The options are inert in a build without
// sanitizers; the test process read its own at start and is not affected.
void SendSanitizerReportsTo(const std::string& folder) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    std::string options = value == nullptr ? std::string() : std::string(value) + ":";
    // Leaks that a test suppresses on purpose are no report.
    options += "print_suppressions=0:log_path=" + folder + "/" + name;
    setenv(name, options.c_str(), 1);
  }
}

// Every report file in the folder, with its text.
std::vector<std::pair<std::string, std::string>> SanitizerReports(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> reports;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    reports.emplace_back(entry.path().filename().string(), ReadFile(entry.path().string()));
  }
  return reports;
}

}  // namespace

Sandbox::Sandbox() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brevock-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a sandbox directory";
    return;
  }
  base_ = buffer.data();
  root_ = base_ + "/root";
  home_ = base_ + "/home";
  runtime_ = base_ + "/run";
  MakeDirectories(root_);
  MakeDirectories(home_, 0700);
  MakeDirectories(runtime_, 0700);
  chmod(runtime_.c_str(), 0700);
  reports_ = base_ + "/sanitizer-reports";
  MakeDirectories(reports_, 0700);
  for (const char* name : kManagedVariables) {
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value == nullptr ? kUnset : value);
  }
  setenv("PLATFORM_ROOT", root_.c_str(), 1);
  setenv("HOME", home_.c_str(), 1);
  setenv("PLATFORM_RUNTIME_DIR", runtime_.c_str(), 1);
  unsetenv("PLATFORM_FAIL");
  unsetenv("XDG_RUNTIME_DIR");
  // Tests see simulated devices only, never the machine's own, whatever the
  // state of the runtime directory when IOKit is first used.
  setenv("PLATFORM_IOKIT_BACKEND", "registry", 1);
  SendSanitizerReportsTo(reports_);
  PlatformClearCallFailures();
}

Sandbox::~Sandbox() {
  CheckNoSanitizerReports();
  PlatformClearCallFailures();
  for (const auto& [name, value] : saved_) {
    if (value == kUnset) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  if (!base_.empty() && std::getenv("BREVOCK_KEEP_SANDBOX") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
}

void Sandbox::CheckNoSanitizerReports() const {
  if (reports_.empty()) return;
  for (const auto& [name, text] : SanitizerReports(reports_)) {
    ADD_FAILURE() << "a child process wrote a sanitizer report (" << name << "):\n" << text;
    std::error_code ignored;
    std::filesystem::remove(reports_ + "/" + name, ignored);
  }
}

std::vector<std::string> Sandbox::Environment() const {
  if (defaultRuntime_) return {"PLATFORM_ROOT=" + root_, "HOME=" + home_};
  return {"PLATFORM_ROOT=" + root_, "HOME=" + home_, "PLATFORM_RUNTIME_DIR=" + runtime_};
}

void Sandbox::UseDefaultRuntimeDirectory() {
  unsetenv("PLATFORM_RUNTIME_DIR");
  unsetenv("XDG_RUNTIME_DIR");
  char path[PATH_MAX];
  if (PlatformRuntimeDirectoryPath(path, sizeof path) != 0) {
    ADD_FAILURE() << "no default runtime directory";
    return;
  }
  runtime_ = path;
  defaultRuntime_ = true;
}

LeakCheck::LeakCheck() {
  for (int kind = 0; kind < static_cast<int>(PlatformResourceKind::Count); ++kind) {
    start_[kind] = PlatformLiveCount(static_cast<PlatformResourceKind>(kind));
  }
}

LeakCheck::~LeakCheck() {
  if (!checked_) CheckNothingLeaked();
}

void LeakCheck::CheckNothingLeaked() {
  checked_ = true;
  static const char* kNames[] = {"CF objects", "Apple Event descriptors", "IOKit objects", "pointers"};
  for (int kind = 0; kind < static_cast<int>(PlatformResourceKind::Count); ++kind) {
    EXPECT_EQ(PlatformLiveCount(static_cast<PlatformResourceKind>(kind)), start_[kind])
        << "live " << kNames[kind] << " differ from the start of the test";
  }
}

void WriteFile(const std::string& path, std::string_view contents, int mode) {
  MakeDirectories(std::filesystem::path(path).parent_path().string());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  out.close();
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int ConnectRaw(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

void MakeDirectories(const std::string& path, int mode) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool CopyTree(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::remove_all(to, error);
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), error);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, error);
  if (error) ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << error.message();
  return !error;
}

}  // namespace testing_support
