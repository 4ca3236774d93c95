// Loading a bundle's code with dlopen. Loads are counted per bundle object,
// and since there is one object per bundle directory, per library: the daemon
// opens and closes the same library from two threads, and one thread's unload
// must not remove code that the other is still running.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "base/Diagnostics.h"
#include "base/Fail.h"
#include "base/UniqueFd.h"
#include "bundle/Bundle.h"
#include "cf/Strings.h"

namespace {

// The executable's file on this machine, or "" when there is none (and then
// *why says so).
std::string ExecutableHostPath(const platform::BundleObject& bundle, std::string* why) {
  const std::string name = bundle.ExecutableName();
  if (name.empty()) {
    *why = "it names no executable";
    return std::string();
  }
  std::string path = bundle.HostItemPath(bundle.hasContents ? "MacOS/" + name : name);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    *why = path + ": " + std::strerror(errno);
    return std::string();
  }
  if (!S_ISREG(info.st_mode)) {
    *why = path + " is not a file";
    return std::string();
  }
  return path;
}

// A bundle whose code cannot be loaded is reported once, however often it is
// tried, and again only after a load of it has succeeded in between: the
// daemon loads the scanner library for every use. One entry per bundle
// directory that is failing now.
class LoadFailures {
 public:
  void Failed(const std::string& bundlePath, const std::string& why) {
    {
      std::lock_guard lock(mutex_);
      if (!failing_.insert(bundlePath).second) return;
    }
    platform::Diagnose(kPlatformPriorityWarning, "cannot load the code of " + bundlePath + ": " + why);
  }
  void Loaded(const std::string& bundlePath) {
    std::lock_guard lock(mutex_);
    failing_.erase(bundlePath);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> failing_;
};

// Never destroyed, so that a thread still running at exit may load.
LoadFailures& TheLoadFailures() {
  static auto* failures = new LoadFailures;
  return *failures;
}

// Whether every loadable segment of the library lies within its file. A file
// cut short (an interrupted copy or upgrade) still maps, but the loader's
// first touch of a missing page kills the whole process with SIGBUS, so such
// a file is refused before it is opened as a library. Anything that is not a
// 64-bit ELF file is left to dlopen, which refuses it cleanly.
bool SegmentsWithinFile(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return false;
  const auto size = static_cast<uint64_t>(info.st_size);
  Elf64_Ehdr header{};
  if (::pread(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    return true;
  }
  if (header.e_phentsize != sizeof(Elf64_Phdr)) return false;
  for (uint16_t index = 0; index < header.e_phnum; ++index) {
    Elf64_Phdr segment{};
    const uint64_t at = header.e_phoff + uint64_t{index} * sizeof segment;
    if (at > size ||
        ::pread(fd.get(), &segment, sizeof segment, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof segment)) {
      return false;
    }
    if (segment.p_type == PT_LOAD && (segment.p_offset > size || segment.p_filesz > size - segment.p_offset)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Boolean CFBundleLoadExecutable(CFBundleRef bundle) {
  platform::BundleObject* object = platform::GetBundle(bundle);
  if (object == nullptr || platform::CallFails("CFBundleLoadExecutable")) return false;
  std::lock_guard lock(object->loadMutex);
  if (object->loadCount == 0) {
    std::string why;
    const std::string path = ExecutableHostPath(*object, &why);
    if (path.empty()) {
      TheLoadFailures().Failed(object->hostPath, why);
      return false;
    }
    if (!SegmentsWithinFile(path)) {
      TheLoadFailures().Failed(object->hostPath, path + " is cut short or cannot be read");
      return false;
    }
    platform::LibraryHandle library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library) {
      const char* error = dlerror();
      TheLoadFailures().Failed(object->hostPath, error != nullptr ? error : path + " does not load");
      return false;
    }
    object->library = std::move(library);
    TheLoadFailures().Loaded(object->hostPath);
  }
  ++object->loadCount;
  return true;
}

void CFBundleUnloadExecutable(CFBundleRef bundle) {
  platform::BundleObject* object = platform::GetBundle(bundle);
  if (object == nullptr) return;
  std::lock_guard lock(object->loadMutex);
  if (object->loadCount == 0) return;
  if (--object->loadCount == 0) object->library.Reset();
}

Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle) {
  platform::BundleObject* object = platform::GetBundle(bundle);
  if (object == nullptr) return false;
  std::lock_guard lock(object->loadMutex);
  return object->loadCount > 0;
}

void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) {
  platform::BundleObject* object = platform::GetBundle(bundle);
  if (object == nullptr || functionName == nullptr) return nullptr;
  const std::string name = platform::Utf8(functionName);
  if (name.empty()) return nullptr;
  std::lock_guard lock(object->loadMutex);
  if (!object->library) return nullptr;
  return dlsym(object->library.get(), name.c_str());
}
