// Loading a bundle's code with dlopen. Loads are counted per bundle object,
// and since there is one object per bundle directory, per library: the daemon
// opens and closes the same library from two threads, and one thread's unload
// must not remove code that the other is still running.
#include <sys/stat.h>

#include "bundle/Bundle.h"
#include "cf/Strings.h"
#include "core/Fail.h"

namespace {

// The executable's file on this machine, or "" when there is none.
std::string ExecutableHostPath(const platform::BundleObject& bundle) {
  const std::string name = bundle.ExecutableName();
  if (name.empty()) return std::string();
  const std::string path = bundle.HostItemPath(bundle.hasContents ? "MacOS/" + name : name);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::string();
  return path;
}

}  // namespace

Boolean CFBundleLoadExecutable(CFBundleRef bundle) {
  platform::BundleObject* object = platform::GetBundle(bundle);
  if (object == nullptr || platform::CallFails("CFBundleLoadExecutable")) return false;
  std::lock_guard lock(object->loadMutex);
  if (object->loadCount == 0) {
    const std::string path = ExecutableHostPath(*object);
    if (path.empty()) return false;
    platform::LibraryHandle library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library) return false;
    object->library = std::move(library);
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
