#include "process/LaunchQueue.h"

#include <Carbon/AppleEvents.h>
#include <Carbon/Processes.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <set>

#include "base/Owner.h"
#include "base/UniqueFd.h"
#include "base/WriteAll.h"
#include "runloop/Wait.h"
#include "process/Delivery.h"

namespace platform::process {
namespace {

constexpr std::string_view kEventSuffix = ".event";
constexpr std::string_view kPostSuffix = ".post";
constexpr std::string_view kTakenSuffix = ".taken";

// An exclusive lock on an open queue folder for one scope.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
  }
  ~FolderLock() { flock(fd_, LOCK_UN); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

UniqueFd OpenFolder(const std::string& path) {
  return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string FileName(uint32_t sequence, std::string_view suffix) {
  char number[16];
  std::snprintf(number, sizeof number, "%010u", sequence);
  return number + std::string(suffix);
}

struct Waiting {
  uint32_t sequence = 0;
  std::string name;
  bool awaited = false;  // an ".event" whose sender waits, not a ".post"
};

// The deliveries waiting in the folder, in sequence order, and the highest
// sequence number any file there carries (taken ones included).
std::vector<Waiting> ListQueue(int folder, uint32_t* highest) {
  std::vector<Waiting> waiting;
  *highest = 0;
  UniqueDir dir(fdopendir(dup(folder)));
  if (!dir) return waiting;
  // The listing starts from the folder's beginning whatever an earlier
  // listing through the same open folder left.
  rewinddir(dir.get());
  while (dirent* item = readdir(dir.get())) {
    std::string_view name(item->d_name);
    size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    uint32_t sequence = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + dot, sequence);
    if (error != std::errc() || end != name.data() + dot) continue;
    *highest = std::max(*highest, sequence);
    std::string_view suffix = name.substr(dot);
    if (suffix == kEventSuffix || suffix == kPostSuffix) {
      waiting.push_back({sequence, std::string(name), suffix == kEventSuffix});
    }
  }
  dir.Reset();
  std::sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) { return a.sequence < b.sequence; });
  return waiting;
}

bool WriteWaiting(int folder, const std::string& name, std::span<const uint8_t> packet) {
  UniqueFd fd(openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  if (WriteAll(fd.get(), packet.data(), packet.size())) return true;
  unlinkat(folder, name.c_str(), 0);
  return false;
}

std::optional<std::vector<uint8_t>> ReadWaiting(int folder, const std::string& name) {
  UniqueFd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) > kMaxPacketBytes) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t count = read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    done += static_cast<size_t>(count);
  }
  return bytes;
}

bool Exists(int folder, const std::string& name) {
  return faccessat(folder, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

// What a waiting sender watches, so that it sleeps until something changes:
// its queue folder (inotify: a file renamed into it or removed, the folder
// removed) and the launched process (a pidfd, readable once the process has
// ended). Where either cannot be had, the sender looks again every few
// milliseconds instead.
class Watcher {
 public:
  Watcher(const std::string& queuePath, const Entry& launching) {
    inotify_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify_.valid() &&
        inotify_add_watch(inotify_.get(), queuePath.c_str(),
                          IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_ONLYDIR) < 0) {
      inotify_.Reset();
    }
#ifdef SYS_pidfd_open
    process_.Reset(static_cast<int>(syscall(SYS_pidfd_open, launching.pid, 0)));
    // The descriptor names whatever process has the pid now; it is the
    // launched one only if its start time still matches.
    if (process_.valid() && !IsLive(launching)) process_.Reset();
#endif
  }

  // Waits until something may have changed, or the time has passed.
  void Wait(int milliseconds) {
    bool watching = inotify_.valid() && process_.valid();
    pollfd ready[2] = {{inotify_.get(), POLLIN, 0}, {process_.get(), POLLIN, 0}};
    int timeout = watching ? std::clamp(milliseconds, 0, 1000) : std::clamp(milliseconds, 0, 20);
    WaitFor(ready, Deadline::After(std::chrono::milliseconds(timeout)));
    Drain();
  }

  // Reads what inotify has reported.
  void Drain() {
    if (!inotify_.valid()) return;
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = read(inotify_.get(), buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0) arrived_.insert(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  // Whether a file of that name was renamed into the folder, even if it has
  // been removed since.
  bool Arrived(const std::string& name) const { return arrived_.contains(name); }

 private:
  UniqueFd inotify_;
  UniqueFd process_;
  std::set<std::string> arrived_;
};

int MillisecondsUntil(uint32_t ticks) {
  auto remaining = static_cast<int32_t>(ticks - TicksSinceBoot());
  return remaining <= 0 ? 0 : static_cast<int>(static_cast<int64_t>(remaining) * 1000 / 60 + 1);
}

// Waits for the process to take the queued event, or gives it up.
OSErr AwaitTaken(int folder, const std::string& queuePath, const Entry& launching, uint32_t sequence,
                 Watcher& watcher) {
  const std::string event = FileName(sequence, kEventSuffix);
  const std::string taken = FileName(sequence, kTakenSuffix);
  auto wasTaken = [&] { return watcher.Arrived(taken) || Exists(folder, taken); };
  OSErr outcome;
  while (true) {
    watcher.Drain();
    // The event file is looked at before the taken one: taking renames one
    // into the other, so once the first is gone the second is there (or
    // inotify saw it arrive).
    bool eventGone = !Exists(folder, event);
    if (eventGone) watcher.Drain();
    if (wasTaken()) {
      unlinkat(folder, taken.c_str(), 0);
      // The last sender to collect its event removes the emptied folder.
      rmdir(queuePath.c_str());
      return noErr;
    }
    // Not taken but gone: the queue was cleared, as it is when its process has ended.
    if (eventGone) return IsLive(launching) ? OSErr{platformDeliveryFailedErr} : OSErr{procNotFound};
    if (!IsLive(launching)) {
      outcome = procNotFound;
      break;
    }
    if (RegistrationOverdue(launching)) {
      outcome = errPlatformLaunchTimedOut;
      break;
    }
    watcher.Wait(MillisecondsUntil(launching.registerBy));
  }
  // Give the event up, unless the process takes it at this very moment.
  FolderLock lock(folder);
  if (unlinkat(folder, event.c_str(), 0) == 0) return outcome;
  watcher.Drain();
  if (wasTaken()) {
    unlinkat(folder, taken.c_str(), 0);
    return noErr;
  }
  return outcome;
}

}  // namespace

void PublishLaunching(const std::string& directory, const Entry& entry) {
  // Only LaunchApplication makes queues, and this process has only just been
  // started: a queue of its serial number is a gone process's.
  RemoveQueue(directory, entry.pid, entry.number);
  std::string queuePath = QueuePath(directory, entry.pid, entry.number);
  if (mkdir(queuePath.c_str(), 0700) != 0) return;
  UniqueFd folder = OpenFolder(queuePath);
  if (!folder.valid()) {
    rmdir(queuePath.c_str());
    return;
  }
  FolderLock lock(folder.get());
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool existed = false;
    if (CreateEntry(directory, entry, &existed)) return;
    if (!existed) break;
    // The new process may have registered already; then nothing need wait.
    std::optional<Entry> present = ReadEntry(directory, entry.pid, entry.number);
    if (present && present->startTime == entry.startTime) break;
    // Otherwise the entry is a gone process's that had the same pid.
    unlink(EntryPath(directory, entry.pid, entry.number).c_str());
    unlink(SocketPath(directory, entry.pid, entry.number).c_str());
  }
  rmdir(queuePath.c_str());
}

std::optional<OSErr> DeliverToLaunching(const std::string& directory, const Entry& launching,
                                        std::span<const uint8_t> packet, QueuedSend how) {
  if (packet.size() > kMaxPacketBytes) return errPlatformEventTooLarge;
  std::string queuePath = QueuePath(directory, launching.pid, launching.number);
  UniqueFd folder = OpenFolder(queuePath);
  // No queue: the process has registered and its queue is emptied, or it is gone.
  if (!folder.valid()) return std::nullopt;
  // The watch starts before the event is queued, so that nothing is missed.
  std::optional<Watcher> watcher;
  if (how == QueuedSend::kWaitUntilTaken) watcher.emplace(queuePath, launching);

  uint32_t sequence = 0;
  {
    FolderLock lock(folder.get());
    std::optional<Entry> now = ReadEntry(directory, launching.pid, launching.number);
    if (!now || now->startTime != launching.startTime || !IsLive(*now)) return procNotFound;
    if (!now->launching) return std::nullopt;
    if (RegistrationOverdue(*now)) return errPlatformLaunchTimedOut;
    uint32_t highest = 0;
    if (ListQueue(folder.get(), &highest).size() >= kMaxWaitingDeliveries) return errPlatformLaunchQueueFull;
    sequence = highest + 1;
    std::string_view suffix = how == QueuedSend::kPost ? kPostSuffix : kEventSuffix;
    if (!WriteWaiting(folder.get(), FileName(sequence, suffix), packet)) return platformDeliveryFailedErr;
  }
  if (how == QueuedSend::kPost) return noErr;
  return AwaitTaken(folder.get(), queuePath, launching, sequence, *watcher);
}

bool PublishRegistration(const std::string& directory, const Entry& entry, std::vector<std::vector<uint8_t>>* waiting) {
  std::string queuePath = QueuePath(directory, entry.pid, entry.number);
  UniqueFd folder = OpenFolder(queuePath);
  if (!folder.valid()) return WriteEntry(directory, entry);
  FolderLock lock(folder.get());
  std::optional<Entry> launched = ReadEntry(directory, entry.pid, entry.number);
  bool ours = launched && launched->launching && launched->startTime == entry.startTime;
  if (!WriteEntry(directory, entry)) return false;
  if (!ours) return true;
  uint32_t highest = 0;
  for (const Waiting& item : ListQueue(folder.get(), &highest)) {
    std::optional<std::vector<uint8_t>> bytes = ReadWaiting(folder.get(), item.name);
    if (!bytes) {
      // Unreadable: its sender finds it gone and learns that it did not arrive.
      unlinkat(folder.get(), item.name.c_str(), 0);
      continue;
    }
    if (item.awaited) {
      if (renameat(folder.get(), item.name.c_str(), folder.get(), FileName(item.sequence, kTakenSuffix).c_str()) != 0) {
        continue;
      }
    } else {
      unlinkat(folder.get(), item.name.c_str(), 0);
    }
    waiting->push_back(std::move(*bytes));
  }
  // Removed now when nothing waited; otherwise by the last sender to collect.
  rmdir(queuePath.c_str());
  return true;
}

}  // namespace platform::process
