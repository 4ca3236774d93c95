// LaunchApplication: starts a bundle's executable or a plain executable as a
// detached process, hands it the launch event, makes it known in the process
// table as launching, and returns at once.
#include <Carbon/Processes.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "aeflat/FlatFormat.h"
#include "base/Fail.h"
#include "base/Paths.h"
#include "base/UniqueFd.h"
#include "base/WriteAll.h"
#include "process/FileRecord.h"
#include "process/LaunchEvent.h"
#include "prefs/Plist.h"
#include "process/LaunchQueue.h"
#include "process/ProcessTable.h"

namespace platform::process {
namespace {

// What a bundle's Contents/Info.plist says about its executable.
struct BundleInfo {
  std::string executable;  // CFBundleExecutable, a plain file name, or ""
  std::string name;        // CFBundleName, or ""
  OSType creator = 0;      // CFBundleSignature, or 0 when it names none
};

std::string PlistString(plist_t dictionary, const char* key) {
  plist_t item = plist_dict_get_item(dictionary, key);
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::string();
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(item, &length);
  return value == nullptr ? std::string() : std::string(value, length);
}

BundleInfo ReadBundleInfo(const std::string& bundle) {
  BundleInfo info;
  std::optional<std::string> text = prefs::ReadPlistBytes(bundle + "/Contents/Info.plist");
  prefs::Plist root = text ? prefs::ParseDictionary(*text) : prefs::Plist();
  if (!root) return info;
  if (plist_get_node_type(root.get()) == PLIST_DICT) {
    info.executable = PlistString(root.get(), "CFBundleExecutable");
    info.name = PlistString(root.get(), "CFBundleName");
    std::string signature = PlistString(root.get(), "CFBundleSignature");
    // "????" is the platform's way of saying that there is no creator.
    if (signature.size() == 4 && signature != "????") {
      for (char c : signature) info.creator = (info.creator << 8) | static_cast<uint8_t>(c);
    }
  }
  const std::string& name = info.executable;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    info.executable.clear();
  }
  return info;
}

// What is started: the executable, and the bundle it belongs to, if any.
struct Launchable {
  std::string executable;
  std::string bundle;  // "" for a plain executable
  BundleInfo bundleInfo;
};

// The bundle whose executable the file is (<bundle>/Contents/MacOS/<file>,
// named so by the bundle's Info.plist), if it is one's.
void FindEnclosingBundle(Launchable* launchable) {
  std::filesystem::path path(launchable->executable);
  std::filesystem::path macos = path.parent_path();
  std::filesystem::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return;
  std::string bundle = contents.parent_path().string();
  BundleInfo info = ReadBundleInfo(bundle);
  if (info.executable != path.filename().string()) return;
  launchable->bundle = bundle;
  launchable->bundleInfo = std::move(info);
}

// What to start for a host path, or the error that stops the launch.
OSErr Resolve(const std::string& path, Launchable* launchable) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0)
    return errno == ENOENT || errno == ENOTDIR ? OSErr{fnfErr} : OSErr{platformNotExecutableErr};
  Launchable resolved;
  resolved.executable = path;
  if (S_ISDIR(info.st_mode)) {
    resolved.bundle = path;
    resolved.bundleInfo = ReadBundleInfo(path);
    if (resolved.bundleInfo.executable.empty()) return platformNoBundleExecutableErr;
    resolved.executable = path + "/Contents/MacOS/" + resolved.bundleInfo.executable;
    if (stat(resolved.executable.c_str(), &info) != 0) return platformNoBundleExecutableErr;
  } else {
    FindEnclosingBundle(&resolved);
  }
  if (!S_ISREG(info.st_mode) || access(resolved.executable.c_str(), X_OK) != 0) return platformNotExecutableErr;
  *launchable = std::move(resolved);
  return noErr;
}

// The launch parameters' bytes, as many as their header announces; nothing for
// a block that is not a valid flat event.
std::optional<std::vector<uint8_t>> LaunchEventBytes(const AppParameters* parameters) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(parameters);
  std::optional<size_t> length =
      ae::FlatLengthFromHeader(std::span<const uint8_t, ae::kFlatHeaderBytes>(bytes, ae::kFlatHeaderBytes));
  if (!length) return std::nullopt;
  std::vector<uint8_t> flat(bytes, bytes + *length);
  if (!ae::DecodeEvent(flat)) return std::nullopt;
  return flat;
}

// A sealed memory file holding the bytes, its offset back at the start.
UniqueFd MemoryFileWith(std::span<const uint8_t> bytes) {
  UniqueFd fd(memfd_create("platform-launch-event", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return fd;
  if (!WriteAll(fd.get(), bytes.data(), bytes.size())) return UniqueFd();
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

// Where a launched application's standard output and error go, as for an
// application started from the desktop: a journal stream of its own, named
// after its executable, when the journal is there; else nowhere. Never the
// caller's: a pipe that the caller writes into would stay open as long as
// the application runs, and the caller's log would fill with its output.
UniqueFd OutputFor(const std::string& executable) {
  std::string identifier = std::filesystem::path(executable).filename().string();
  UniqueFd journal(sd_journal_stream_fd(identifier.c_str(), LOG_INFO, /*level_prefix=*/1));
  if (journal.valid()) {
    // Only the launched process gets it, not another child started meanwhile.
    fcntl(journal.get(), F_SETFD, FD_CLOEXEC);
    return journal;
  }
  return UniqueFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
}

// Starts the executable in its own session, without a shell, with stdin from
// /dev/null, stdout and stderr to output (or /dev/null), and the launch
// event's descriptor (if any) inherited. The arguments follow argv[0]
// unchanged, each one word.
OSErr Spawn(const std::string& executable, std::span<const char* const> arguments, int eventFd, int output,
            pid_t* pid) {
  std::vector<std::string> environmentText = ChildEnvironment(eventFd);
  std::vector<char*> environment;
  environment.reserve(environmentText.size() + 1);
  for (std::string& text : environmentText) environment.push_back(text.data());
  environment.push_back(nullptr);
  std::vector<std::string> argumentText{executable};
  argumentText.insert(argumentText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(argumentText.size() + 1);
  for (std::string& text : argumentText) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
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

// Makes the new process known in the process table as launching, under the
// creator its bundle names, so that events sent to that creator wait for it
// instead of starting another copy. A process without a creator, or one that
// has already ended, is left out.
void PublishLaunchingProcess(pid_t pid, const Launchable& launched) {
  const BundleInfo& info = launched.bundleInfo;
  if (info.creator == 0) return;
  std::string directory = TableDirectory();
  std::optional<uint64_t> startTime = ProcessStartTime(pid);
  if (directory.empty() || !startTime) return;
  Entry entry;
  entry.pid = pid;
  entry.number = 1;  // the first registration, which replaces this entry
  entry.startTime = *startTime;
  entry.launchTicks = TicksSinceBoot();
  entry.creator = info.creator;
  entry.name = info.name.empty() ? std::filesystem::path(launched.executable).filename().string() : info.name;
  entry.bundlePath = PlatformPath(launched.bundle);
  entry.launching = true;
  entry.registerBy = entry.launchTicks + kRegistrationWindowTicks;
  // The entry is line-based: a text that would break a line is left out.
  for (std::string* text : {&entry.name, &entry.bundlePath}) {
    if (text->find('\n') != std::string::npos || text->size() >= 4096) text->clear();
  }
  PublishLaunching(directory, entry);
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
  if (launchParams == nullptr || launchParams->launchBlockID != extendedBlock ||
      launchParams->launchAppSpec == nullptr) {
    return paramErr;
  }
  if (platform::CallFails("LaunchApplication")) return platformLaunchFailedErr;
  Launchable launchable;
  OSErr err = Resolve(platform::FSSpecHostPath(launchParams->launchAppSpec), &launchable);
  if (err != noErr) return err;

  UniqueFd eventFile;
  if (launchParams->launchAppParameters != nullptr) {
    std::optional<std::vector<uint8_t>> flat = LaunchEventBytes(launchParams->launchAppParameters);
    if (!flat) return paramErr;
    eventFile = MemoryFileWith(*flat);
    if (!eventFile.valid()) return memFullErr;
  }
  pid_t pid = -1;
  UniqueFd output = OutputFor(launchable.executable);
  err = Spawn(launchable.executable, arguments, eventFile.get(), output.get(), &pid);
  if (err != noErr) return err;
  // Before anything can reap the new process, while its pid cannot yet have
  // passed to another.
  PublishLaunchingProcess(pid, launchable);
  // The new process is not waited for, but it is reaped when it ends so that
  // it never lingers as a zombie of the caller.
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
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
