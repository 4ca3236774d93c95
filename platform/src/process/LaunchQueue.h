// Deliveries that wait for a launched process to register.
//
// LaunchApplication makes the new process's entry at once, as launching, with
// a queue folder beside it (<pid>-<n>.queue in the process table). A sender
// adds "<sequence>.event" (and waits for the outcome) or "<sequence>.post"
// (and does not) under the folder's lock, after checking under that lock that
// the entry is still launching. The process's first registration, under the
// same lock, publishes its entry and takes every waiting file in sequence
// order: an ".event" is renamed to "<sequence>.taken", which tells its sender
// that it arrived; a ".post" is removed. So nothing is added once the process
// has registered, and what waited comes before anything sent to its socket.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "process/ProcessTable.h"

namespace platform::process {

// At most this many deliveries wait for one launching process.
inline constexpr size_t kMaxWaitingDeliveries = 64;

// Makes a process that LaunchApplication has just started known as launching
// (its entry and an empty queue), unless it has registered already.
void PublishLaunching(const std::string& directory, const Entry& entry);

enum class QueuedSend {
  kWaitUntilTaken,  // an event: its sender learns whether it arrived
  kPost,            // a front request: it is not waited for
};

// Hands the packet to a launching process through its queue. With
// kWaitUntilTaken, waits until the process has taken it (noErr), has ended
// without registering (procNotFound), or has not registered by its deadline
// (errPlatformLaunchTimedOut); with kPost, returns once it is queued. Also
// errPlatformLaunchQueueFull when kMaxWaitingDeliveries already wait, and
// platformDeliveryFailedErr. Nothing when the process has registered
// meanwhile: the caller then reads the table again.
std::optional<OSErr> DeliverToLaunching(const std::string& directory, const Entry& launching,
                                        std::span<const uint8_t> packet, QueuedSend how);

// Writes the entry of a new registration. For the first registration of a
// launched process, also appends what waits in its queue, in order, to
// *waiting. False when the entry could not be written; then nothing is taken.
bool PublishRegistration(const std::string& directory, const Entry& entry, std::vector<std::vector<uint8_t>>* waiting);

}  // namespace platform::process
