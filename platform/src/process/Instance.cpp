// A claimed instance is a write lock on "<name>.pid" in the runtime
// directory, with the holder's process id written in the file for people to
// read. The lock is an fcntl record lock rather than flock so that a second
// process can ask the kernel which process holds it (F_GETLK): the file's
// contents may not have been written yet when it looks. The kernel drops
// the lock when the holder ends, even by SIGKILL, and a child does not
// inherit it. The descriptor stays open for the life of the process; closing
// any descriptor of the file would drop the lock, so the file is opened once.
#include <platform/Instance.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/Diagnostics.h"
#include "base/Paths.h"
#include "base/UniqueFd.h"

namespace {

// A lock can only be taken or seen held; a holder that ends between the two
// looks makes the claim try again, a bounded number of times.
constexpr int kAttempts = 100;

bool PlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

void Refuse(const std::string& path, const std::string& why) {
  platform::Diagnose(kPlatformPriorityError, "cannot take the instance lock " + path + ": " + why);
}

void WriteProcessId(int fd) {
  const std::string text = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0) return;
  // Only for people to read: the lock is what counts.
  [[maybe_unused]] ssize_t written = pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

int PlatformClaimInstance(const char* name, long* holder) {
  if (name == nullptr || !PlainFileName(name)) return kPlatformInstanceUnknown;
  static std::mutex mutex;
  static auto* claimed = new std::set<std::string, std::less<>>;
  std::lock_guard lock(mutex);
  if (claimed->contains(std::string_view(name))) return kPlatformInstanceClaimed;

  const std::string directory = platform::RuntimeDirectory();
  if (directory.empty()) return kPlatformInstanceUnknown;
  const std::string path = directory + "/" + name + ".pid";
  platform::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid()) {
    Refuse(path, std::strerror(errno));
    return kPlatformInstanceUnknown;
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    Refuse(path, "it is not a regular file");
    return kPlatformInstanceUnknown;
  }

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_SETLK, &whole) == 0) {
      WriteProcessId(fd.get());
      claimed->emplace(name);
      fd.Release();
      return kPlatformInstanceClaimed;
    }
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) {
      Refuse(path, std::strerror(errno));
      return kPlatformInstanceUnknown;
    }
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
      if (holder != nullptr) *holder = probe.l_pid;
      return kPlatformInstanceRunning;
    }
  }
  Refuse(path, "it is taken and given up again too often");
  return kPlatformInstanceUnknown;
}
