#include "process/Delivery.h"

#include <Carbon/AppleEvents.h>
#include <Carbon/Processes.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/UniqueFd.h"
#include "runloop/Wait.h"

namespace platform::process {
namespace {

// How long a sender may take between connecting and sending its packet, and
// how long a sender waits on a receiver whose queue is full.
constexpr int kPacketWaitMilliseconds = 2000;

// One descriptor held back for taking a delivery when the process has no
// other left. A listener whose connection cannot be accepted stays readable,
// and the loop that watches it would call the receiver again at once, for as
// long as the shortage lasts; a delivery needs its descriptor only while it
// is read, so giving up the reserve for that moment lets it be taken as usual.
class Reserve {
 public:
  void Keep() {
    std::lock_guard lock(mutex_);
    if (!fd_.valid()) fd_.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  // Closes the reserve so that its number can be used; false when there was none.
  bool GiveUp() {
    std::lock_guard lock(mutex_);
    if (!fd_.valid()) return false;
    fd_.Reset();
    return true;
  }

 private:
  std::mutex mutex_;
  UniqueFd fd_;
};

Reserve& DeliveryReserve() {
  static Reserve* reserve = new Reserve;  // lives as long as the process
  return *reserve;
}

int AcceptConnection(int listeningFd) {
  int accepted;
  do {
    accepted = accept4(listeningFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  return accepted;
}

}  // namespace

void KeepDeliveryReserve() { DeliveryReserve().Keep(); }

OSErr SendPacket(const std::string& socketPath, std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPacketBytes) return errPlatformEventTooLarge;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return platformNoRuntimeDirErr;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return platformDeliveryFailedErr;
  timeval wait{kPacketWaitMilliseconds / 1000, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  // A packet must fit the send buffer whole; ask for room for the largest
  // one in case this system's default is smaller (the kernel caps the request).
  int bufferSize = static_cast<int>(kMaxPacketBytes * 2);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  int connected;
  do {
    connected = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    return errno == ENOENT || errno == ECONNREFUSED ? OSErr{procNotFound} : OSErr{platformDeliveryFailedErr};
  }
  ssize_t sent;
  do {
    sent = send(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno == EMSGSIZE ? OSErr{errPlatformEventTooLarge} : OSErr{platformDeliveryFailedErr};
  return noErr;
}

std::optional<uid_t> PeerUid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

bool PeerAllowed(std::optional<uid_t> peerUid) { return peerUid && *peerUid == geteuid(); }

std::optional<std::vector<uint8_t>> AcceptPacket(int listeningFd) {
  Reserve& reserve = DeliveryReserve();
  reserve.Keep();
  // Ends after the connection is closed, whose number is then free for the
  // reserve again.
  struct TakeBack {
    Reserve& reserve;
    ~TakeBack() { reserve.Keep(); }
  } takeBack{reserve};
  int accepted = AcceptConnection(listeningFd);
  if (accepted < 0 && (errno == EMFILE || errno == ENFILE) && reserve.GiveUp()) {
    accepted = AcceptConnection(listeningFd);
  }
  if (accepted < 0) return std::nullopt;
  UniqueFd connection(accepted);
  std::vector<uint8_t> dropped;
  // Another user's delivery is closed before a byte of it is read.
  if (!PeerAllowed(PeerUid(connection.get()))) return dropped;
  // The sender sends right after connecting; wait for that packet briefly.
  const Deadline deadline = Deadline::After(std::chrono::milliseconds(kPacketWaitMilliseconds));
  int ready;
  do {
    ready = WaitFor(connection.get(), POLLIN, deadline);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return dropped;
  std::vector<uint8_t> packet(kMaxPacketBytes);
  ssize_t received = recv(connection.get(), packet.data(), packet.size(), MSG_TRUNC);
  if (received <= 0 || static_cast<size_t>(received) > packet.size()) return dropped;
  packet.resize(static_cast<size_t>(received));
  return packet;
}

}  // namespace platform::process
