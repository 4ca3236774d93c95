#include "base/Paths.h"

#include <limits.h>
#include <platform/RuntimeDirectory.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/Diagnostics.h"

namespace platform {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string WithoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Creates each missing directory of the path with mode 0700. On failure,
// *failed names the directory that could not be made and *error says why.
bool MakeDirectories(const std::string& path, std::string* failed, int* error) {
  std::string partial;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start + 1);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      *failed = partial;
      *error = errno;
      return false;
    }
    start = slash;
  }
  return true;
}

// The runtime directory is looked up for every socket the layer names, so a
// problem that lasts would be found again and again; it is told once, and
// again only when it changes or after the directory has been usable between.
class ProblemReport {
 public:
  void Tell(const std::string& message) {
    {
      std::lock_guard lock(mutex_);
      told_.store(true, std::memory_order_relaxed);
      if (message == last_) return;
      last_ = message;
    }
    Diagnose(kPlatformPriorityError, message);
  }
  void Clear() {
    if (!told_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    told_.store(false, std::memory_order_relaxed);
    last_.clear();
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> told_{false};
  std::string last_;
};

// Never destroyed, so that a thread still running at exit may look.
ProblemReport& RuntimeProblems() {
  static auto* report = new ProblemReport;
  return *report;
}

// Why the directory at dir is refused, as the end of a sentence.
// lookError is errno of a failed look at it.
std::string Refusal(PlatformRuntimeDirectoryState state, const std::string& dir, const struct stat& info,
                    int lookError) {
  switch (state) {
    case kPlatformRuntimeDirectoryMissing:
      return std::string("cannot look at it: ") + std::strerror(lookError);
    case kPlatformRuntimeDirectorySymbolicLink:
      return "it is a symbolic link";
    case kPlatformRuntimeDirectoryNotDirectory:
      return "it is not a directory";
    case kPlatformRuntimeDirectoryNotOwned:
      return "it belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
             std::to_string(getuid()) + ")";
    case kPlatformRuntimeDirectoryOpenToOthers: {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      return std::string("its mode is ") + mode + ", not 0700";
    }
    case kPlatformRuntimeDirectoryTooLong:
      return "its path is " + std::to_string(dir.size()) + " bytes long, and sockets in it need it to be at most " +
             std::to_string(PLATFORM_RUNTIME_DIRECTORY_MAX_LENGTH) + " (set PLATFORM_RUNTIME_DIR to a shorter one)";
    case kPlatformRuntimeDirectoryUsable:
      break;
  }
  return std::string();
}

}  // namespace

std::string SystemRoot() {
  // An installed system keeps the platform's folders in a root of its own
  // (the build names it); PLATFORM_ROOT points elsewhere, "/" included.
  std::string root = Environment("PLATFORM_ROOT");
  if (root.empty()) root = PLATFORM_DEFAULT_ROOT;
  return WithoutTrailingSlashes(root);
}

std::string HostPath(std::string_view platformPath) {
  if (platformPath.empty() || platformPath.front() != '/') return std::string(platformPath);
  return SystemRoot() + std::string(platformPath);
}

std::string PlatformPath(std::string_view hostPath) {
  std::string root = SystemRoot();
  if (root.empty()) return std::string(hostPath);
  if (hostPath.substr(0, root.size()) != root) return std::string();
  std::string_view rest = hostPath.substr(root.size());
  if (rest.empty()) return "/";
  if (rest.front() != '/') return std::string();
  return std::string(rest);
}

std::string HomeDirectory() {
  std::string home = Environment("HOME");
  if (!home.empty()) return WithoutTrailingSlashes(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return WithoutTrailingSlashes(found->pw_dir);
  }
  return std::string();
}

std::string RuntimeDirectory() {
  char name[PATH_MAX];
  if (PlatformRuntimeDirectoryPath(name, sizeof name) != 0) {
    RuntimeProblems().Tell("no runtime directory: there is no home to keep it in (set PLATFORM_RUNTIME_DIR)");
    return std::string();
  }
  std::string dir = name;
  std::string failed;
  int error = 0;
  if (!MakeDirectories(dir, &failed, &error)) {
    RuntimeProblems().Tell("runtime directory " + dir + " cannot be used: cannot create " + failed + ": " +
                           std::strerror(error));
    return std::string();
  }
  struct stat info {};
  PlatformRuntimeDirectoryState state = PlatformCheckRuntimeDirectory(dir.c_str(), &info);
  const int lookError = errno;
  if (state != kPlatformRuntimeDirectoryUsable) {
    RuntimeProblems().Tell("runtime directory " + dir + " cannot be used: " + Refusal(state, dir, info, lookError));
    return std::string();
  }
  RuntimeProblems().Clear();
  return dir;
}

}  // namespace platform
