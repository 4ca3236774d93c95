#include "messageport/Socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Paths.h"

namespace platform::messageport {
namespace {

// Held while a name is being claimed; a file name that no port name can
// collide with harmfully (a port of this name is refused because the file is
// not a socket).
constexpr const char* kClaimLockName = ".message-port-claims";

// Sets *why, when asked for, and gives the failure back.
std::nullopt_t Fail(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return std::nullopt;
}

// What went wrong and the error of the call, which the caller saved before
// making the text.
std::string WithError(int error, const std::string& text) { return text + ": " + std::strerror(error); }

std::string TooLong(const std::string& path) {
  return "the socket path " + path + " is " + std::to_string(path.size()) +
         " bytes long, more than a socket address holds (" + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + ")";
}

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Holds an exclusive flock on the claim lock file of a directory.
class ClaimLock {
 public:
  explicit ClaimLock(const std::string& directory) {
    path_ = directory + "/" + kClaimLockName;
    fd_ = UniqueFd(open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_.valid()) {
      error_ = errno;
      return;
    }
    while (flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        fd_.Reset();
        return;
      }
    }
  }
  bool held() const { return fd_.valid(); }
  // Why the lock is not held.
  std::string Problem() const { return "cannot lock " + path_ + ": " + std::strerror(error_); }

 private:
  std::string path_;
  UniqueFd fd_;  // closing it releases the lock
  int error_ = 0;
};

enum class Probe { Live, Stale, Error };

// Tells a live listener from a socket file left behind by a process that
// ended: only a live one accepts (or queues) a connection.
Probe ProbeListener(const sockaddr_un& address) {
  UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return Probe::Error;
  if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return Probe::Live;
  // A full backlog means a listener that is alive but busy.
  if (errno == EAGAIN || errno == EINPROGRESS) return Probe::Live;
  if (errno == ECONNREFUSED) return Probe::Stale;
  return Probe::Error;
}

}  // namespace

std::optional<std::string> SocketPath(std::string_view name, std::string* why) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail(why, "it is not a port name");
  }
  std::string directory = RuntimeDirectory();
  if (directory.empty()) return Fail(why, "there is no usable runtime directory");
  std::string path = directory + "/" + std::string(name);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return Fail(why, TooLong(path));
  return path;
}

std::optional<Claim> ClaimPath(const std::string& path, std::string* why) {
  sockaddr_un address{};
  if (!MakeAddress(path, &address)) return Fail(why, TooLong(path));
  ClaimLock lock(path.substr(0, path.rfind('/')));
  if (!lock.held()) return Fail(why, lock.Problem());

  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return Fail(why, path + " is in the way and is not a socket");
    switch (ProbeListener(address)) {
      case Probe::Live:
        return Fail(why, "another running process serves it");
      case Probe::Error: {
        const int error = errno;
        return Fail(why, WithError(error, "cannot tell whether a process serves " + path));
      }
      case Probe::Stale:
        break;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int error = errno;
      return Fail(why, WithError(error, "cannot remove the socket " + path + " that an ended process left"));
    }
  } else if (errno != ENOENT) {
    const int error = errno;
    return Fail(why, WithError(error, "cannot look at " + path));
  }

  Claim claim;
  claim.listener = UniqueFd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!claim.listener.valid()) {
    const int error = errno;
    return Fail(why, WithError(error, "cannot make a socket"));
  }
  if (bind(claim.listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    return Fail(why, WithError(error, "cannot bind " + path));
  }
  if (lstat(path.c_str(), &info) != 0 || listen(claim.listener.get(), SOMAXCONN) != 0) {
    const int error = errno;
    std::string problem = WithError(error, "cannot listen on " + path);
    unlink(path.c_str());
    return Fail(why, problem);
  }
  claim.device = info.st_dev;
  claim.inode = info.st_ino;
  return claim;
}

void ReleasePath(const std::string& path, dev_t device, ino_t inode) {
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode) unlink(path.c_str());
}

UniqueFd ConnectPath(const std::string& path) {
  sockaddr_un address{};
  if (!MakeAddress(path, &address)) return UniqueFd();
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return UniqueFd();
  // A listener whose backlog is full makes connect wait; bound that wait so
  // that a stuck port cannot hang a sender forever.
  timeval limit{5, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int result;
  do {
    result = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return UniqueFd();
  timeval none{0, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return fd;
}

bool PeerIsSameUser(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) return false;
  return credentials.uid == geteuid();
}

}  // namespace platform::messageport
