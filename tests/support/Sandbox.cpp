#include "Sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {
namespace {

constexpr const char* kUnset = "\x01";
constexpr const char* kManagedVariables[] = {"PLATFORM_ROOT", "HOME", "PLATFORM_RUNTIME_DIR", "PLATFORM_FAIL",
                                             "XDG_RUNTIME_DIR", "PLATFORM_IOKIT_BACKEND"};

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
  PlatformClearCallFailures();
}

Sandbox::~Sandbox() {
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

std::vector<std::string> Sandbox::Environment() const {
  return {"PLATFORM_ROOT=" + root_, "HOME=" + home_, "PLATFORM_RUNTIME_DIR=" + runtime_};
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

bool FileExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

void MakeDirectories(const std::string& path, int mode) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace testing_support
