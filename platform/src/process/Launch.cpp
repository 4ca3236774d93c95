// LaunchApplication: starts a bundle's executable or a plain executable as a
// detached process, hands it the launch event, and returns at once.
#include <Carbon/Processes.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "appleevents/FlatFormat.h"
#include "core/Fail.h"
#include "process/FileRecord.h"
#include "process/LaunchEvent.h"
#include "core/UniqueFd.h"

extern char** environ;

namespace platform::process {
namespace {

// CFBundleExecutable of the bundle's Contents/Info.plist, or "" when there is
// no such plain file name.
std::string BundleExecutableName(const std::string& bundle) {
  std::ifstream in(bundle + "/Contents/Info.plist", std::ios::binary);
  if (!in) return std::string();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty() || text.size() > (16u << 20)) return std::string();
  plist_t root = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
  if (root == nullptr) return std::string();
  std::string name;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t item = plist_dict_get_item(root, "CFBundleExecutable");
    if (item != nullptr && plist_get_node_type(item) == PLIST_STRING) {
      uint64_t length = 0;
      const char* value = plist_get_string_ptr(item, &length);
      if (value != nullptr) name.assign(value, length);
    }
  }
  plist_free(root);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::string();
  }
  return name;
}

// The executable to start for a host path, or the error that stops the launch.
OSErr ResolveExecutable(const std::string& path, std::string* executable) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? OSErr{fnfErr} : OSErr{platformNotExecutableErr};
  std::string candidate = path;
  if (S_ISDIR(info.st_mode)) {
    std::string name = BundleExecutableName(path);
    if (name.empty()) return platformNoBundleExecutableErr;
    candidate = path + "/Contents/MacOS/" + name;
    if (stat(candidate.c_str(), &info) != 0) return platformNoBundleExecutableErr;
  }
  if (!S_ISREG(info.st_mode) || access(candidate.c_str(), X_OK) != 0) return platformNotExecutableErr;
  *executable = candidate;
  return noErr;
}

// The launch parameters' bytes, as many as their header announces; nothing for
// a block that is not a valid flat event.
std::optional<std::vector<uint8_t>> LaunchEventBytes(const AppParameters* parameters) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(parameters);
  std::optional<size_t> length = ae::FlatLengthFromHeader(std::span<const uint8_t, ae::kFlatHeaderBytes>(bytes, ae::kFlatHeaderBytes));
  if (!length) return std::nullopt;
  std::vector<uint8_t> flat(bytes, bytes + *length);
  if (!ae::DecodeEvent(flat)) return std::nullopt;
  return flat;
}

// A sealed memory file holding the bytes, its offset back at the start.
UniqueFd MemoryFileWith(std::span<const uint8_t> bytes) {
  UniqueFd fd(memfd_create("platform-launch-event", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return fd;
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t count = write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return UniqueFd();
    written += static_cast<size_t>(count);
  }
  fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// The current environment, with the launch event variable set to fd or, when
// fd is negative, removed.
std::vector<std::string> ChildEnvironment(int fd) {
  std::vector<std::string> entries;
  std::string prefix = std::string(kLaunchEventVariable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) entries.emplace_back(*entry);
  }
  if (fd >= 0) entries.push_back(prefix + std::to_string(fd));
  return entries;
}

OSErr SpawnError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return fnfErr;
    case EACCES:
    case EPERM:
    case ENOEXEC:
    case EISDIR:
    case ETXTBSY:
      return platformNotExecutableErr;
    default:
      return platformLaunchFailedErr;
  }
}

// Starts the executable in its own session, without a shell, with stdin from
// /dev/null and the launch event's descriptor (if any) inherited. The
// arguments follow argv[0] unchanged, each one word.
OSErr Spawn(const std::string& executable, std::span<const char* const> arguments, int eventFd, pid_t* pid) {
  std::vector<std::string> environmentText = ChildEnvironment(eventFd);
  std::vector<char*> environment;
  for (std::string& text : environmentText) environment.push_back(text.data());
  environment.push_back(nullptr);
  std::vector<std::string> argumentText{executable};
  argumentText.insert(argumentText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argumentText) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Duplicating a descriptor onto itself clears its close-on-exec flag in the
  // child only, so no other child started meanwhile inherits it.
  if (eventFd >= 0) posix_spawn_file_actions_adddup2(&actions, eventFd, eventFd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int error = posix_spawn(pid, executable.c_str(), &actions, &attributes, argv.data(), environment.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? OSErr{noErr} : SpawnError(error);
}

}  // namespace

std::optional<std::vector<uint8_t>> TakeLaunchEvent() {
  const char* text = std::getenv(kLaunchEventVariable);
  if (text == nullptr) return std::nullopt;
  int fd = -1;
  auto [end, error] = std::from_chars(text, text + std::strlen(text), fd);
  bool valid = error == std::errc() && *end == '\0' && fd > STDERR_FILENO;
  unsetenv(kLaunchEventVariable);
  // Only a sealed memory file is ours to read and close: a variable inherited
  // without its descriptor may name an unrelated one of this process.
  if (!valid) return std::nullopt;
  int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_WRITE) == 0) return std::nullopt;
  UniqueFd owned(fd);
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  off_t offset = 0;
  while (bytes.size() <= ae::kMaxFlatBytes) {
    ssize_t count = pread(owned.get(), buffer, sizeof buffer, offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + count);
    offset += count;
  }
  return std::nullopt;
}

}  // namespace platform::process

using namespace platform::process;
using platform::UniqueFd;

namespace {

std::atomic<PlatformLaunchObserver> gLaunchObserver{nullptr};
std::atomic<void*> gLaunchObserverContext{nullptr};

}  // namespace

void PlatformSetLaunchObserver(PlatformLaunchObserver observer, void* context) {
  gLaunchObserverContext.store(context);
  gLaunchObserver.store(observer);
}

namespace {

OSErr Launch(LaunchParamBlockRec* launchParams, std::span<const char* const> arguments) {
  if (PlatformLaunchObserver observer = gLaunchObserver.load(); observer != nullptr && launchParams != nullptr) {
    std::optional<std::vector<uint8_t>> flat;
    if (launchParams->launchAppParameters != nullptr) flat = LaunchEventBytes(launchParams->launchAppParameters);
    observer(launchParams, flat ? flat->data() : nullptr, flat ? static_cast<Size>(flat->size()) : 0,
             gLaunchObserverContext.load());
  }
  if (launchParams == nullptr || launchParams->launchBlockID != extendedBlock || launchParams->launchAppSpec == nullptr) {
    return paramErr;
  }
  if (platform::CallFails("LaunchApplication")) return platformLaunchFailedErr;
  std::string executable;
  OSErr err = ResolveExecutable(platform::FSSpecHostPath(launchParams->launchAppSpec), &executable);
  if (err != noErr) return err;

  UniqueFd eventFile;
  if (launchParams->launchAppParameters != nullptr) {
    std::optional<std::vector<uint8_t>> flat = LaunchEventBytes(launchParams->launchAppParameters);
    if (!flat) return paramErr;
    eventFile = MemoryFileWith(*flat);
    if (!eventFile.valid()) return memFullErr;
  }
  pid_t pid = -1;
  err = Spawn(executable, arguments, eventFile.get(), &pid);
  if (err != noErr) return err;
  // The new process is not waited for, but it is reaped when it ends so that
  // it never lingers as a zombie of the caller.
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the process still runs; the caller's exit hands it to
    // init, which reaps it.
  }

  launchParams->launchProcessSN = {static_cast<UInt32>(pid), 1};
  launchParams->launchPreferredSize = 0;
  launchParams->launchMinimumSize = 0;
  launchParams->launchAvailableSize = 0;
  return noErr;
}

}  // namespace

OSErr LaunchApplication(LaunchParamBlockRec* launchParams) { return Launch(launchParams, {}); }

OSErr PlatformLaunchApplicationWithArguments(LaunchParamBlockRec* launchParams, const char* const* arguments,
                                             int argumentCount) {
  if (argumentCount < 0 || (argumentCount > 0 && arguments == nullptr)) return paramErr;
  for (int index = 0; index < argumentCount; ++index) {
    if (arguments[index] == nullptr) return paramErr;
  }
  return Launch(launchParams, std::span<const char* const>(arguments, static_cast<size_t>(argumentCount)));
}
