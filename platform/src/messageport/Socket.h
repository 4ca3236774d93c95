// The socket side of message ports: where a port's socket lives, claiming a
// name (and reclaiming a stale one), connecting to a name, and the peer
// credential check.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/UniqueFd.h"

namespace platform::messageport {

// How many senders one local port serves at once. Further senders wait in the
// listener's queue until one of them hangs up, so that one port cannot take
// every descriptor of its process.
inline constexpr size_t kMaxConnections = 128;

// The socket path of a port name in the runtime directory, or nothing when the
// name cannot be a port's (empty, ".", "..", holding "/" or NUL, too long for
// a socket address) or the runtime directory is refused; then *why (when not
// null) says which, for a person to read.
std::optional<std::string> SocketPath(std::string_view name, std::string* why = nullptr);

// A listening socket bound at path, with the identity of the file it made.
struct Claim {
  UniqueFd listener;
  dev_t device = 0;
  ino_t inode = 0;
};

// Binds and listens at path (non-blocking). A socket file that nobody accepts
// on any more is removed first; a live one, or a file that is not a socket,
// makes the claim fail. Claims of one runtime directory are serialised with
// a lock file beside the sockets, so two processes cannot both reclaim the
// same stale name. On failure *why (when not null) says why.
std::optional<Claim> ClaimPath(const std::string& path, std::string* why = nullptr);

// Removes path only when it is still the file that the claim made.
void ReleasePath(const std::string& path, dev_t device, ino_t inode);

// A connected (blocking, close-on-exec) socket to the listener at path, or an
// invalid descriptor when there is no live listener.
UniqueFd ConnectPath(const std::string& path);

// Whether the process at the other end of a connected socket runs as the same
// user as this process.
bool PeerIsSameUser(int fd);

}  // namespace platform::messageport
