// This layer's own receiving side: a process registers in the process table,
// watches the descriptor it gets, and reads what was delivered to it.
#include <Carbon/Processes.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "process/Delivery.h"
#include "process/LaunchEvent.h"
#include "process/LaunchQueue.h"
#include "process/ProcessTable.h"
#include "process/Registration.h"
#include "base/UniqueFd.h"

namespace platform::process {
namespace {

struct Registration {
  std::string directory;
  uint32_t number = 0;
  // What comes before anything delivered to the socket: the launch event,
  // then the deliveries that waited while the process was launching.
  std::deque<std::vector<uint8_t>> pending;
};

struct Registry {
  std::mutex mutex;
  std::map<int, Registration> byFd;
  std::atomic<uint32_t> lastNumber{0};
};

Registry& Registrations() {
  static Registry registry;
  return registry;
}

bool UsableText(const char* text) { return std::strchr(text, '\n') == nullptr && std::strlen(text) < 4096; }

}  // namespace
}  // namespace platform::process

using namespace platform::process;
using platform::UniqueFd;

OSErr PlatformRegisterProcess(OSType creator, const char* name, const char* bundlePath, int* eventFd) {
  if (name == nullptr || eventFd == nullptr || !UsableText(name) ||
      (bundlePath != nullptr && !UsableText(bundlePath))) {
    return paramErr;
  }
  std::string directory = TableDirectory();
  if (directory.empty()) return platformNoRuntimeDirErr;
  KeepDeliveryReserve();
  std::optional<uint64_t> startTime = ProcessStartTime(getpid());
  if (!startTime) return platformDeliveryFailedErr;

  Registry& registry = Registrations();
  Entry entry;
  entry.pid = getpid();
  entry.number = registry.lastNumber.fetch_add(1) + 1;
  entry.startTime = *startTime;
  entry.launchTicks = TicksSinceBoot();
  entry.creator = creator;
  entry.name = name;
  entry.bundlePath = bundlePath == nullptr ? "" : bundlePath;

  std::string socketPath = SocketPath(directory, entry.pid, entry.number);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return platformNoRuntimeDirErr;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  UniqueFd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return platformDeliveryFailedErr;
  // A socket left by an earlier process with this pid is stale by definition.
  unlink(socketPath.c_str());
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 64) != 0) {
    unlink(socketPath.c_str());
    return platformDeliveryFailedErr;
  }
  // The entry is written last: a sender that finds it can connect at once.
  // A launched process takes, at the same moment, what waited for it.
  std::vector<std::vector<uint8_t>> waited;
  if (!PublishRegistration(directory, entry, &waited)) {
    unlink(socketPath.c_str());
    return platformDeliveryFailedErr;
  }

  Registration registration{directory, entry.number, {}};
  std::lock_guard lock(registry.mutex);
  // The launch event can be taken once only: taking it removes its variable.
  if (std::optional<std::vector<uint8_t>> launchEvent = TakeLaunchEvent()) {
    registration.pending.push_back(std::move(*launchEvent));
  }
  for (std::vector<uint8_t>& packet : waited) registration.pending.push_back(std::move(packet));
  *eventFd = listener.get();
  registry.byFd.emplace(listener.Release(), std::move(registration));
  return noErr;
}

OSErr PlatformUnregisterProcess(int eventFd) {
  Registry& registry = Registrations();
  std::lock_guard lock(registry.mutex);
  auto found = registry.byFd.find(eventFd);
  if (found == registry.byFd.end()) return paramErr;
  RemoveEntry(found->second.directory, getpid(), found->second.number);
  close(eventFd);
  registry.byFd.erase(found);
  return noErr;
}

namespace platform::process {

OSErr TakeWaitingPacket(int eventFd, std::optional<std::vector<uint8_t>>* packet) {
  Registry& registry = Registrations();
  std::lock_guard lock(registry.mutex);
  packet->reset();
  auto found = registry.byFd.find(eventFd);
  if (found == registry.byFd.end()) return paramErr;
  if (found->second.pending.empty()) return noErr;
  *packet = std::move(found->second.pending.front());
  found->second.pending.pop_front();
  return noErr;
}

}  // namespace platform::process
