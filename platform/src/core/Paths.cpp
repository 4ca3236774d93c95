#include "core/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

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

// Creates each missing directory of the path with mode 0700.
bool MakeDirectories(const std::string& path) {
  std::string partial;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start + 1);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    start = slash;
  }
  return true;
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
  std::string dir = Environment("PLATFORM_RUNTIME_DIR");
  if (dir.empty()) {
    std::string xdg = Environment("XDG_RUNTIME_DIR");
    dir = xdg.empty() ? "/tmp/platform-" + std::to_string(getuid()) : xdg + "/platform";
  }
  dir = WithoutTrailingSlashes(dir);
  if (dir.empty() || !MakeDirectories(dir)) return std::string();
  // Someone else's directory, or one that others may write into, would let
  // another user plant or read our sockets.
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & 0777) != 0700) {
    return std::string();
  }
  return dir;
}

}  // namespace platform
