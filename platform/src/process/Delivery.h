// Deliveries to a registered process: one SOCK_SEQPACKET connection per
// delivery, carrying one packet, to the registration's listening socket.
// docs/apple-event-format.md describes the packets.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::process {

// The largest packet one delivery carries; it stays below the default socket
// send buffer, so one send always takes the whole packet.
inline constexpr size_t kMaxPacketBytes = size_t{160} * 1024;
// The packet that asks a process to come to the front.
inline constexpr uint8_t kFrontRequest[4] = {'P', 'F', 'R', 'T'};

// Connects to the socket and sends the packet. noErr; procNotFound when no one
// listens there (the socket is gone or refuses); errPlatformEventTooLarge;
// platformDeliveryFailedErr for any other failure.
OSErr SendPacket(const std::string& socketPath, std::span<const uint8_t> packet);

// The user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> PeerUid(int fd);
// Whether a peer of that user id may deliver to this process: only the same user.
bool PeerAllowed(std::optional<uid_t> peerUid);

// Takes the next pending connection from a listening socket, checks its peer
// and reads its one packet. Nothing when no connection is waiting; an empty
// packet for a connection that was dropped (other user, no packet, oversized).
// A connection is taken even when the process has no descriptor left: one is
// kept in reserve for that moment.
std::optional<std::vector<uint8_t>> AcceptPacket(int listeningFd);
// Sets the reserve aside now (a registering process does), so that it is
// there before the process could run out; AcceptPacket takes it otherwise.
void KeepDeliveryReserve();

}  // namespace platform::process
