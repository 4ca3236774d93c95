// AESend: delivery of an event to the process registered for its creator.
#include <Carbon/AppleEvents.h>

#include <cstring>

#include "aeflat/FlatFormat.h"
#include "appleevents/Event.h"
#include "base/Fail.h"
#include "process/Delivery.h"
#include "process/LaunchQueue.h"
#include "process/ProcessTable.h"

using namespace platform;

OSErr AESend(const AppleEvent* theAppleEvent, AppleEvent* reply, AESendMode sendMode, AESendPriority sendPriority,
             SInt32 timeOutInTicks, AEIdleUPP idleProc, AEFilterUPP filterProc) {
  (void)timeOutInTicks;
  (void)idleProc;
  (void)filterProc;
  const ae::EventRecord* event = ae::EventOf(theAppleEvent);
  if (event == nullptr) return errAENotAEDesc;
  if (platform::CallFails("AESend")) return procNotFound;
  if (event->addressType != typeApplSignature || event->address.size() != sizeof(OSType)) return errAEWrongDataType;
  OSType creator = 0;
  std::memcpy(&creator, event->address.data(), sizeof creator);

  // What travels records how it was sent, so that the receiver can see it.
  ae::EventRecord sent = *event;
  sent.priority = sendPriority;
  sent.sendMode = sendMode;
  std::optional<std::vector<uint8_t>> flat = ae::EncodeEvent(sent);
  if (!flat || flat->size() > process::kMaxPacketBytes) return errPlatformEventTooLarge;

  std::string directory = process::TableDirectory();
  if (directory.empty()) return procNotFound;
  OSErr result = procNotFound;
  // A launching process may register while this call looks at it; the table
  // is then read again, a bounded number of times.
  for (int round = 0; round < 3; ++round) {
    result = procNotFound;
    std::optional<process::Entry> launching;
    for (const process::Entry& entry : process::LiveEntries(directory)) {
      if (entry.creator != creator) continue;
      if (entry.launching) {
        if (!launching) launching = entry;
        continue;
      }
      OSErr err = process::SendPacket(process::SocketPath(directory, entry.pid, entry.number), *flat);
      if (err == noErr) {
        // No reply is ever awaited; a reply descriptor comes back empty.
        if (reply != nullptr) AEInitializeDesc(reply);
        return noErr;
      }
      // A live process whose socket is gone has stopped receiving; its entry goes.
      if (err == procNotFound) {
        process::RemoveEntry(directory, entry.pid, entry.number);
      } else {
        result = err;
      }
    }
    // No registered process took it; one that is being launched waits for it.
    if (!launching) return result;
    std::optional<OSErr> queued =
        process::DeliverToLaunching(directory, *launching, *flat, process::QueuedSend::kWaitUntilTaken);
    if (queued) {
      if (*queued == noErr && reply != nullptr) AEInitializeDesc(reply);
      return *queued;
    }
  }
  return result;
}
