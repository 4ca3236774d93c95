// Named message ports on Unix-domain SOCK_SEQPACKET sockets in the per-user
// runtime directory.
//
// A local port is two objects: the CF object that callers hold, and a shared
// LocalCore with the sockets. The run-loop source's handler holds the core,
// not the port, so that releasing the port can still invalidate it (and end
// the loop that serves it); the core is freed when both are gone. Everything
// in the core is guarded by its mutex, which is never held while the callout
// runs or while the run-loop layer is called.
//
// The core keeps its listener, retry timer and connections in a descriptor
// set of its own and the port's one source watches that set, so that however
// many senders there are, the callers see one source to add to their loops.
#include <CoreFoundation/CFMessagePort.h>
#include <CoreFoundation/CFString.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/CFRef.h"
#include "base/Diagnostics.h"
#include "base/Fail.h"
#include "base/Object.h"
#include "cf/Strings.h"
#include "messageport/Framing.h"
#include "messageport/Socket.h"
#include "runloop/Wait.h"
#include "runloop/Watch.h"

namespace platform::messageport {
namespace {

// How many packets one sender may have handled in one loop turn before the
// loop moves on, so that a busy sender cannot starve the others.
constexpr int kPacketsPerTurn = 32;
// How many waiting connections are accepted in one loop turn.
constexpr int kAcceptsPerTurn = 64;
// How long a port that could not accept (the process had no descriptor left)
// waits before it tries again, unless one of its own connections closes first.
constexpr long kAcceptRetryNanoseconds = 100'000'000;
// The tokens of the listening socket and of the retry timer in the core's set;
// connections count up from 1.
constexpr uint64_t kListenerToken = 0;
constexpr uint64_t kRetryToken = UINT64_MAX;

Deadline DeadlineAfter(CFTimeInterval seconds) {
  // About a year is as long as anyone waits; a sender never waits forever.
  return Deadline::AfterSeconds(std::min(seconds, 3.2e7));
}

// Takes a reference unless the last one is already gone (the object is then
// being destroyed and must not be handed out).
bool TryRetain(CFObject* object) {
  long count = object->refCount.load(std::memory_order_relaxed);
  while (count > 0) {
    if (object->refCount.compare_exchange_weak(count, count + 1, std::memory_order_acquire)) return true;
  }
  return false;
}

struct Received {
  ssize_t size = 0;  // bytes received; 0 at end of stream; -1 with errno
  bool truncated = false;
};

Received ReceivePacket(int fd, std::vector<uint8_t>& buffer) {
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  Received received;
  do {
    received.size = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (received.size < 0 && errno == EINTR);
  received.truncated = received.size > 0 && (message.msg_flags & MSG_TRUNC) != 0;
  return received;
}

// An empty packet reads as 0 bytes, as the end of the stream does. It is the
// end only when the sender has hung up and left nothing to read (empty
// packets left over would be dropped anyway).
bool SenderIsGone(int fd) {
  const int events = WaitFor(fd, POLLRDHUP, Deadline::Now());
  if (events < 0) return true;
  if ((events & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
  int queued = 0;
  return ioctl(fd, FIONREAD, &queued) != 0 || queued == 0;
}

class MessagePort;

class LocalCore {
 public:
  // The set already holds the listener (kListenerToken) and the retry timer
  // (kRetryToken).
  LocalCore(std::string socketPath, Claim claim, DescriptorSet descriptors, UniqueFd retryTimer,
            CFMessagePortCallBack callout)
      : path_(std::move(socketPath)),
        device_(claim.device),
        inode_(claim.inode),
        listener_(std::move(claim.listener)),
        descriptors_(std::move(descriptors)),
        retry_(std::move(retryTimer)),
        callout_(callout),
        buffer_(kMaxPacket + 1) {}

  void SetPort(CFObject* port, void* info) {
    std::lock_guard lock(mutex_);
    port_ = port;
    info_ = info;
  }
  bool valid() const { return valid_.load(std::memory_order_acquire); }

  // The port's one source, made on first use; a new reference, or null once
  // the port is invalid.
  CFRunLoopSourceRef CopySource(const std::shared_ptr<LocalCore>& self, CFIndex order);
  void Invalidate();

 private:
  void OnReadable();
  void AcceptPending();
  // A listener that cannot be accepted from stays readable, and the loop
  // would call the port in every turn; so it is left out of the set
  // until a connection closes, or, when retryLater, the retry timer fires.
  void PauseAccepting(bool retryLater);
  void ResumeAccepting();
  void Serve(uint64_t token, std::unique_lock<std::mutex>& lock);
  void SendReply(uint64_t token, uint32_t sequence, CFDataRef reply);
  void Disconnect(uint64_t token);

  std::mutex mutex_;
  std::atomic<bool> valid_{true};  // written under mutex_
  const std::string path_;
  const dev_t device_;
  const ino_t inode_;
  UniqueFd listener_;
  DescriptorSet descriptors_;  // the listener, the retry timer and every connection; the watch watches it
  UniqueFd retry_;             // a timer descriptor, armed while accepting waits to be tried again
  bool accepting_ = true;      // whether the set holds the listener
  std::unordered_map<uint64_t, UniqueFd> connections_;
  uint64_t nextToken_ = kListenerToken + 1;
  Watch watch_;               // made on first use
  CFObject* port_ = nullptr;  // not owned; null once invalid
  const CFMessagePortCallBack callout_;
  void* info_ = nullptr;
  std::vector<uint8_t> buffer_;
};

CFRunLoopSourceRef LocalCore::CopySource(const std::shared_ptr<LocalCore>& self, CFIndex order) {
  std::lock_guard lock(mutex_);
  if (!valid()) return nullptr;
  if (!watch_) {
    // A source invalidated by someone else takes the port with it, as the
    // port could no longer be served.
    watch_ = Watch(
        descriptors_.fd(), [self] { self->OnReadable(); }, [self] { self->Invalidate(); }, order);
  }
  return watch_.CopySource();
}

void LocalCore::Invalidate() {
  Watch watch;
  {
    std::lock_guard lock(mutex_);
    if (!valid()) return;
    valid_.store(false, std::memory_order_release);
    port_ = nullptr;
    watch = std::move(watch_);
  }
  // The loop borrows the set's descriptor, so the source leaves every loop
  // before the descriptor is closed.
  watch.Invalidate();
  {
    std::lock_guard lock(mutex_);
    // The name is given up while the socket still listens, so that nobody can
    // take the name over between the two steps and lose their file to us.
    ReleasePath(path_, device_, inode_);
    connections_.clear();
    listener_.Reset();
    descriptors_.Close();
    retry_.Reset();
  }
}

void LocalCore::OnReadable() {
  std::unique_lock lock(mutex_);
  if (!valid()) return;
  uint64_t tokens[16];
  int count = descriptors_.Wait(tokens, Deadline::Now());
  for (int i = 0; i < count && valid(); ++i) {
    if (tokens[i] == kListenerToken) {
      AcceptPending();
    } else if (tokens[i] == kRetryToken) {
      uint64_t expirations = 0;
      while (read(retry_.get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {}
      ResumeAccepting();
    } else {
      Serve(tokens[i], lock);
    }
  }
}

void LocalCore::AcceptPending() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    if (connections_.size() >= kMaxConnections) {
      PauseAccepting(false);
      return;
    }
    UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors (EMFILE, ENFILE) or memory: the connection stays
      // queued and is taken once something has been freed.
      if (errno != EAGAIN && errno != EWOULDBLOCK) PauseAccepting(true);
      return;
    }
    // Only processes of our own user may send; anyone else is hung up on
    // before a single byte is read.
    if (!PeerIsSameUser(connection.get())) continue;
    uint64_t token = nextToken_++;
    if (!descriptors_.Add(connection.get(), token)) continue;
    connections_.emplace(token, std::move(connection));
  }
}

void LocalCore::PauseAccepting(bool retryLater) {
  if (accepting_ && descriptors_.Remove(listener_.get())) accepting_ = false;
  if (retryLater) {
    itimerspec delay{};
    delay.it_value.tv_nsec = kAcceptRetryNanoseconds;
    timerfd_settime(retry_.get(), 0, &delay, nullptr);
  }
}

void LocalCore::ResumeAccepting() {
  itimerspec stopped{};
  timerfd_settime(retry_.get(), 0, &stopped, nullptr);
  if (accepting_) return;
  if (descriptors_.Add(listener_.get(), kListenerToken)) {
    accepting_ = true;
  } else {
    PauseAccepting(true);
  }
}

void LocalCore::Serve(uint64_t token, std::unique_lock<std::mutex>& lock) {
  for (int handled = 0; handled < kPacketsPerTurn && valid(); ++handled) {
    auto found = connections_.find(token);
    if (found == connections_.end()) return;
    Received received = ReceivePacket(found->second.get(), buffer_);
    if (received.size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (received.size == 0 && !SenderIsGone(found->second.get())) continue;  // an empty packet: dropped
    if (received.size <= 0) {
      // The sender hung up (after everything it sent was read) or broke.
      Disconnect(token);
      return;
    }
    if (received.truncated) continue;  // larger than any message may be
    std::span<const uint8_t> packet(buffer_.data(), static_cast<size_t>(received.size));
    std::optional<Header> header = DecodePacket(packet);
    if (!header || (header->flags & (kFlagReply | kFlagHasData)) != 0) continue;

    platform::CFRef<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, packet.data() + kHeaderSize, header->length));
    if (!data || port_ == nullptr || !TryRetain(port_)) return;
    platform::CFRef<CFMessagePortRef> port(reinterpret_cast<CFMessagePortRef>(port_));
    lock.unlock();
    platform::CFRef<CFDataRef> reply(callout_(port.get(), header->code, data.get(), info_));
    data.Reset();
    lock.lock();
    if ((header->flags & kFlagReplyWanted) != 0 && valid()) SendReply(token, header->sequence, reply.get());
    // The last reference to the port may go here; its invalidation takes the
    // lock.
    lock.unlock();
    reply.Reset();
    port.Reset();
    lock.lock();
  }
}

void LocalCore::SendReply(uint64_t token, uint32_t sequence, CFDataRef reply) {
  auto found = connections_.find(token);
  if (found == connections_.end()) return;
  Header header;
  header.flags = kFlagReply;
  header.sequence = sequence;
  std::span<const uint8_t> data;
  if (reply != nullptr) {
    auto length = static_cast<size_t>(CFDataGetLength(reply));
    if (length > kMaxData) {
      header.code = kCFMessagePortTransportError;
    } else {
      header.flags |= kFlagHasData;
      data = std::span<const uint8_t>(CFDataGetBytePtr(reply), length);
    }
  }
  std::vector<uint8_t> packet = EncodePacket(header, data);
  ssize_t sent;
  do {
    sent = send(found->second.get(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // A sender that does not read its replies would make the loop wait; it is
  // hung up on instead.
  if (sent < 0) Disconnect(token);
}

void LocalCore::Disconnect(uint64_t token) {
  auto found = connections_.find(token);
  if (found == connections_.end()) return;
  descriptors_.Remove(found->second.get());
  connections_.erase(found);
  // A descriptor, and a place among the senders, has become free.
  if (!accepting_) ResumeAccepting();
}

// The sending end: one connection to a local port, shared by every thread
// that sends through this port object.
struct RemoteEnd {
  std::mutex mutex;
  UniqueFd connection;  // reset once the port is found gone
  uint32_t nextSequence = 0;
  std::vector<uint8_t> buffer;
};

class MessagePort final : public CFObject {
 public:
  static CFTypeID TypeID() {
    static const CFTypeID id = RegisterType("CFMessagePort");
    return id;
  }

  MessagePort(CFStringRef portName, std::shared_ptr<LocalCore> core, const CFMessagePortContext* context)
      : CFObject(TypeID()), name(portName), local(std::move(core)) {
    if (context != nullptr) {
      context_ = *context;
      if (context->retain != nullptr) context_.info = const_cast<void*>(context->retain(context->info));
    }
  }
  MessagePort(CFStringRef portName, UniqueFd connection) : CFObject(TypeID()), name(portName) {
    remote = std::make_unique<RemoteEnd>();
    remote->connection = std::move(connection);
  }

  ~MessagePort() override {
    // A port released while still valid gives its name back.
    Invalidate();
    CFRelease(name);
    if (context_.release != nullptr) context_.release(context_.info);
  }

  std::string Describe() const override {
    return "<CFMessagePort " + Utf8(name) + (remote ? " remote" : " local") + (IsValid() ? "" : " invalid") + ">";
  }

  void Invalidate() {
    if (local) {
      local->Invalidate();
    } else {
      std::lock_guard lock(remote->mutex);
      remote->connection.Reset();
    }
  }

  bool IsValid() const {
    if (local) return local->valid();
    std::lock_guard lock(remote->mutex);
    if (!remote->connection.valid()) return false;
    // The other end going away shows as a hang-up on the connection.
    const int events = WaitFor(remote->connection.get(), 0, Deadline::Now());
    return !(events > 0 && (events & (POLLHUP | POLLERR)) != 0);
  }

  SInt32 Send(SInt32 msgid, CFDataRef data, CFTimeInterval sendTimeout, CFTimeInterval rcvTimeout, bool wantReply,
              CFDataRef* returnData);

  const CFStringRef name;  // owned
  const std::shared_ptr<LocalCore> local;
  std::unique_ptr<RemoteEnd> remote;

 private:
  CFMessagePortContext context_{};

 public:
  void* info() const { return context_.info; }
};

SInt32 MessagePort::Send(SInt32 msgid, CFDataRef data, CFTimeInterval sendTimeout, CFTimeInterval rcvTimeout,
                         bool wantReply, CFDataRef* returnData) {
  std::lock_guard lock(remote->mutex);
  if (!remote->connection.valid()) return kCFMessagePortIsInvalid;
  const int fd = remote->connection.get();
  std::span<const uint8_t> bytes;
  if (data != nullptr)
    bytes = std::span<const uint8_t>(CFDataGetBytePtr(data), static_cast<size_t>(CFDataGetLength(data)));
  if (bytes.size() > kMaxData) return kCFMessagePortTransportError;

  Header header;
  header.flags = wantReply ? kFlagReplyWanted : 0;
  header.code = msgid;
  header.sequence = ++remote->nextSequence;
  std::vector<uint8_t> packet = EncodePacket(header, bytes);

  const Deadline sendDeadline = DeadlineAfter(sendTimeout);
  for (;;) {
    ssize_t sent = send(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
      remote->connection.Reset();
      return kCFMessagePortIsInvalid;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return kCFMessagePortTransportError;
    // The port's queue is full: wait for room until the send deadline.
    int ready = WaitFor(fd, POLLOUT, sendDeadline);
    if (ready == 0) return kCFMessagePortSendTimeout;
    if (ready < 0 && errno != EINTR) return kCFMessagePortTransportError;
  }
  if (!wantReply) return kCFMessagePortSuccess;

  const Deadline replyDeadline = DeadlineAfter(rcvTimeout);
  remote->buffer.resize(kMaxPacket + 1);
  for (;;) {
    int ready = WaitFor(fd, POLLIN, replyDeadline);
    if (ready == 0) return kCFMessagePortReceiveTimeout;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kCFMessagePortTransportError;
    }
    Received received = ReceivePacket(fd, remote->buffer);
    if (received.size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (received.size <= 0) {
      remote->connection.Reset();
      return kCFMessagePortBecameInvalidError;
    }
    if (received.truncated) continue;
    std::span<const uint8_t> reply(remote->buffer.data(), static_cast<size_t>(received.size));
    std::optional<Header> replyHeader = DecodePacket(reply);
    // A reply to an earlier request whose wait timed out is not this one's.
    if (!replyHeader || (replyHeader->flags & kFlagReply) == 0 || replyHeader->sequence != header.sequence) continue;
    if (replyHeader->code != 0) return kCFMessagePortTransportError;
    CFDataRef result = nullptr;
    if ((replyHeader->flags & kFlagHasData) != 0) {
      result = CFDataCreate(kCFAllocatorDefault, reply.data() + kHeaderSize, replyHeader->length);
      if (result == nullptr) return kCFMessagePortTransportError;
    }
    if (returnData != nullptr) {
      *returnData = result;
    } else {
      CFRelease(result);
    }
    return kCFMessagePortSuccess;
  }
}

MessagePort* AsPort(CFMessagePortRef ref) { return CastMutable<MessagePort>(ref); }

CFMessagePortRef ToRef(MessagePort* port) { return reinterpret_cast<CFMessagePortRef>(static_cast<CFObject*>(port)); }

}  // namespace
}  // namespace platform::messageport

using platform::messageport::AsPort;
using platform::messageport::MessagePort;

CFTypeID CFMessagePortGetTypeID(void) { return MessagePort::TypeID(); }

CFMessagePortRef CFMessagePortCreateLocal(CFAllocatorRef, CFStringRef name, CFMessagePortCallBack callout,
                                          CFMessagePortContext* context, Boolean* shouldFreeInfo) {
  namespace mp = platform::messageport;
  if (name == nullptr || CFGetTypeID(name) != CFStringGetTypeID() || callout == nullptr) return nullptr;
  if (context != nullptr && context->version != 0) return nullptr;
  // The caller learns only that there is no port; the person running the
  // program is told why, since nothing else would tell them.
  auto refuse = [name](const std::string& why) -> CFMessagePortRef {
    platform::Diagnose(kPlatformPriorityError,
                       "cannot create the message port \"" + platform::Utf8(name) + "\": " + why);
    return nullptr;
  };
  if (platform::CallFails("CFMessagePortCreateLocal")) return refuse("made to fail by PLATFORM_FAIL");
  std::string why;
  std::optional<std::string> path = mp::SocketPath(platform::Utf8(name), &why);
  if (!path) return refuse(why);
  std::optional<mp::Claim> claim = mp::ClaimPath(*path, &why);
  if (!claim) return refuse(why);
  platform::DescriptorSet descriptors = platform::DescriptorSet::Create();
  platform::UniqueFd retry(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!descriptors.valid() || !retry.valid() || !descriptors.Add(claim->listener.get(), mp::kListenerToken) ||
      !descriptors.Add(retry.get(), mp::kRetryToken)) {
    const int error = errno;
    why = std::string("cannot watch its socket: ") + std::strerror(error);
    mp::ReleasePath(*path, claim->device, claim->inode);
    return refuse(why);
  }
  auto core =
      std::make_shared<mp::LocalCore>(*path, std::move(*claim), std::move(descriptors), std::move(retry), callout);
  CFStringRef nameCopy = CFStringCreateCopy(kCFAllocatorDefault, name);
  auto* port = platform::New<MessagePort>(nameCopy, core, context);
  // The callout receives the port's info as the context gave it after retain.
  core->SetPort(port, port->info());
  if (shouldFreeInfo != nullptr) *shouldFreeInfo = false;
  return mp::ToRef(port);
}

CFMessagePortRef CFMessagePortCreateRemote(CFAllocatorRef, CFStringRef name) {
  namespace mp = platform::messageport;
  if (name == nullptr || CFGetTypeID(name) != CFStringGetTypeID()) return nullptr;
  std::optional<std::string> path = mp::SocketPath(platform::Utf8(name));
  if (!path) return nullptr;
  platform::UniqueFd connection = mp::ConnectPath(*path);
  if (!connection.valid()) return nullptr;
  CFStringRef nameCopy = CFStringCreateCopy(kCFAllocatorDefault, name);
  return mp::ToRef(platform::New<MessagePort>(nameCopy, std::move(connection)));
}

CFRunLoopSourceRef CFMessagePortCreateRunLoopSource(CFAllocatorRef, CFMessagePortRef local, CFIndex order) {
  MessagePort* port = AsPort(local);
  if (port == nullptr || !port->local) return nullptr;
  return port->local->CopySource(port->local, order);
}

void CFMessagePortInvalidate(CFMessagePortRef port) {
  if (MessagePort* object = AsPort(port)) object->Invalidate();
}

Boolean CFMessagePortIsValid(CFMessagePortRef port) {
  MessagePort* object = AsPort(port);
  return object != nullptr && object->IsValid();
}

Boolean CFMessagePortIsRemote(CFMessagePortRef port) {
  MessagePort* object = AsPort(port);
  return object != nullptr && object->remote != nullptr;
}

CFStringRef CFMessagePortGetName(CFMessagePortRef port) {
  MessagePort* object = AsPort(port);
  return object != nullptr ? object->name : nullptr;
}

SInt32 CFMessagePortSendRequest(CFMessagePortRef remote, SInt32 msgid, CFDataRef data, CFTimeInterval sendTimeout,
                                CFTimeInterval rcvTimeout, CFStringRef replyMode, CFDataRef* returnData) {
  MessagePort* port = AsPort(remote);
  if (port == nullptr || port->remote == nullptr) return kCFMessagePortIsInvalid;
  if (data != nullptr && CFGetTypeID(data) != CFDataGetTypeID()) return kCFMessagePortTransportError;
  return port->Send(msgid, data, sendTimeout, rcvTimeout, replyMode != nullptr, returnData);
}
