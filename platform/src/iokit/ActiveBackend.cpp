// Chooses where the process's devices come from, once, at first use.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/Paths.h"
#include "iokit/Backend.h"
#include "iokit/registry/RegistryBackend.h"
#ifdef BREVOCK_HAVE_UDEV
#include "iokit/udev/UdevBackend.h"
#endif

namespace platform::iokit {
namespace {

std::unique_ptr<Backend> MakeDefaultHardwareBackend() {
#ifdef BREVOCK_HAVE_UDEV
  return MakeUdevBackend();
#else
  return MakeRegistryBackend();
#endif
}

// PLATFORM_IOKIT_BACKEND=registry|udev forces a backend. Otherwise a runtime
// directory with a device registry (a simulator has been run for this user)
// means simulated devices are wanted; without one, the real ones are.
std::unique_ptr<Backend> ChooseBackend() {
  const char* forced = std::getenv("PLATFORM_IOKIT_BACKEND");
  std::string choice = forced == nullptr ? std::string() : std::string(forced);
  if (choice == "registry") return MakeRegistryBackend();
  if (choice == "udev") return MakeDefaultHardwareBackend();
  std::string runtime = RuntimeDirectory();
  struct stat status {};
  if (!runtime.empty() && stat((runtime + "/devices").c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return MakeRegistryBackend();
  }
  return MakeDefaultHardwareBackend();
}

}  // namespace

Backend& ActiveBackend() {
  static const std::unique_ptr<Backend> backend = ChooseBackend();
  return *backend;
}

}  // namespace platform::iokit
