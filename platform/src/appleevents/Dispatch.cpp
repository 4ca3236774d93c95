// Handing received events to the handlers a program installed, from the main
// run loop.
#include <Carbon/AppleEvents.h>
#include <Carbon/Processes.h>
#include <CoreFoundation/CFRunLoop.h>

#include <mutex>
#include <vector>

#include "runloop/Watch.h"

namespace {

// Either code may be typeWildCard, which Matches treats as fitting every event.
struct Handler {
  AEEventClass eventClass;
  AEEventID eventID;
  AEEventHandlerUPP proc;
  SRefCon refcon;
};

// The mutex guards all the other members. Each procedure is read together with its refcon under
// one lock, so a call never pairs an old procedure with a new refcon.
struct HandlerTable {
  std::mutex mutex;
  std::vector<Handler> handlers;
  PlatformFrontRequestProc frontProc = nullptr;
  void* frontRefcon = nullptr;
};

// A function-local static is built on first use, so handlers can be installed even while other
// files' globals are being initialized.
HandlerTable& Table() {
  static HandlerTable table;
  return table;
}

// The wildcard counts only on the installed side; a typeWildCard inside an event is compared like
// an ordinary code.
bool Matches(FourCharCode installed, FourCharCode wanted) { return installed == typeWildCard || installed == wanted; }

// Reads every delivery waiting on the registration and dispatches it.
void ServeRegistration(int eventFd) {
  // Drains until nothing waits or receiving fails, since one wake-up may stand for several
  // deliveries.
  while (true) {
    PlatformReceivedKind kind = kPlatformReceivedNothing;
    AppleEvent event;
    AEInitializeDesc(&event);
    if (PlatformReceiveEvent(eventFd, &kind, &event) != noErr || kind == kPlatformReceivedNothing) return;
    if (kind == kPlatformReceivedEvent) {
      // The handler's result is dropped, and the event is disposed afterwards even when no handler
      // took it, so a handler must duplicate what it wants to keep.
      AEProcessAppleEvent(&event);
      AEDisposeDesc(&event);
    } else if (kind == kPlatformReceivedFrontRequest) {
      PlatformFrontRequestProc proc;
      void* refcon;
      {
        // The pair is copied out and called after unlocking, because the procedure may call
        // PlatformSetFrontRequestHandler and the mutex is not recursive.
        std::lock_guard lock(Table().mutex);
        proc = Table().frontProc;
        refcon = Table().frontRefcon;
      }
      if (proc != nullptr) proc(refcon);
    }
  }
}

}  // namespace

OSErr AEInstallEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID, AEEventHandlerUPP handler,
                            SRefCon handlerRefcon, Boolean) {
  if (handler == nullptr) return paramErr;
  std::lock_guard lock(Table().mutex);
  // At most one entry exists for each class and ID pair. Reinstalling replaces it in place, so it
  // keeps its rank among overlapping wildcard entries.
  for (Handler& installed : Table().handlers) {
    if (installed.eventClass == theAEEventClass && installed.eventID == theAEEventID) {
      installed.proc = handler;
      installed.refcon = handlerRefcon;
      return noErr;
    }
  }
  Table().handlers.push_back({theAEEventClass, theAEEventID, handler, handlerRefcon});
  return noErr;
}

// Codes are compared literally here: passing typeWildCard removes the entry installed with
// typeWildCard, not everything it would match. A null handler removes the pair's entry whatever
// its procedure.
OSErr AERemoveEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID, AEEventHandlerUPP handler, Boolean) {
  std::lock_guard lock(Table().mutex);
  auto& handlers = Table().handlers;
  for (auto it = handlers.begin(); it != handlers.end(); ++it) {
    if (it->eventClass == theAEEventClass && it->eventID == theAEEventID &&
        (handler == nullptr || it->proc == handler)) {
      handlers.erase(it);
      return noErr;
    }
  }
  return errAEHandlerNotFound;
}

// An exact pair wins wherever it stands; otherwise the first matching entry in order of
// installation is taken. With (wildcard, wildcard) installed before (A, wildcard), event (A, x)
// goes to the former, until an exact (A, x) is installed.
OSErr AEProcessAppleEvent(const AppleEvent* theAppleEvent) {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  if (AEGetAttributePtr(theAppleEvent, keyEventClassAttr, typeType, nullptr, &eventClass, sizeof eventClass, nullptr) !=
          noErr ||
      AEGetAttributePtr(theAppleEvent, keyEventIDAttr, typeType, nullptr, &eventID, sizeof eventID, nullptr) != noErr) {
    return errAENotAEDesc;
  }
  const Handler* best = nullptr;
  Handler chosen{};
  {
    std::lock_guard lock(Table().mutex);
    for (const Handler& installed : Table().handlers) {
      if (!Matches(installed.eventClass, eventClass) || !Matches(installed.eventID, eventID)) continue;
      bool exact = installed.eventClass == eventClass && installed.eventID == eventID;
      if (best == nullptr || exact) {
        best = &installed;
        if (exact) break;
      }
    }
    // Copied while locked, because best points into the vector, which another thread may change
    // once the lock is gone. After that best is only tested for null.
    if (best != nullptr) chosen = *best;
  }
  if (best == nullptr) return errAEEventNotHandled;
  // The handler runs without the table's lock, so it may install or remove
  // handlers itself.
  return chosen.proc(theAppleEvent, nullptr, chosen.refcon);
}

void PlatformSetFrontRequestHandler(PlatformFrontRequestProc handler, void* refcon) {
  std::lock_guard lock(Table().mutex);
  Table().frontProc = handler;
  Table().frontRefcon = refcon;
}

// The process is registered first because the watch needs the descriptor that registration yields.
OSErr PlatformRegisterApplication(OSType creator, const char* name, const char* bundlePath) {
  int eventFd = -1;
  OSErr err = PlatformRegisterProcess(creator, name, bundlePath, &eventFd);
  if (err != noErr) return err;
  platform::Watch registration(eventFd, [eventFd] { ServeRegistration(eventFd); });
  // Without a watch no delivery would ever be served, so the registration is taken back before the
  // failure is reported.
  if (!registration) {
    PlatformUnregisterProcess(eventFd);
    return memFullErr;
  }
  // Whichever thread registers, handlers are called from the main run loop, and only while it runs
  // in the default mode.
  registration.AddTo(CFRunLoopGetMain(), kCFRunLoopDefaultMode);
  // The registration lasts as long as the process, and so does its watch.
  registration.LeaveToLoops();
  // A launch event waits inside the registration, not on the socket, so the
  // socket never wakes the loop for it: serve the registration once as soon
  // as the loop runs.
  platform::Watch firstTurn = platform::Watch::Signalled([eventFd] { ServeRegistration(eventFd); });
  firstTurn.AddTo(CFRunLoopGetMain(), kCFRunLoopDefaultMode);
  firstTurn.Signal();
  firstTurn.LeaveToLoops();
  return noErr;
}
