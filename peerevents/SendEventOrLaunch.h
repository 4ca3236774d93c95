// Send-or-launch delivery of a built Apple Event, shared by the daemon and the
// launcher tool: the event goes to the running application without waiting
// for a reply, or, when that fails, the application is found by its path and
// launched with the event as its launch event.
#pragma once

#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>

// Lets a caller watch each step of a delivery (the launcher tool prints a
// trace line per step) and supply its own way of finding the application.
// Every member may be null.
struct DeliverySteps {
  void* context;
  void (*sent)(void* context, OSErr err);                                     // after AESend
  OSErr (*find)(void* context, FSSpec* launchSpec, CFStringRef appLocation);  // instead of FindAppFSSpec
  void (*coerced)(void* context, OSErr err);                                  // after AECoerceDesc
  void (*copied)(void* context, OSErr err);                                   // after AEGetDescData
  void (*launched)(void* context, OSErr err);                                 // after LaunchApplication
};

// Sends theEvent to its target; when sending fails, launches the application
// at appLocation (a POSIX path) with it. Never disposes theEvent. 0 when the
// event was sent or the application launched with it, else a Mac OS error.
int SendEventOrLaunch(const AppleEvent* theEvent, AESendPriority priority, CFStringRef appLocation);
int SendEventOrLaunch(const AppleEvent* theEvent, AESendPriority priority, CFStringRef appLocation,
                      const DeliverySteps* steps);

// The FSSpec of the application at the POSIX path appLocation;
// coreFoundationUnknownErr when the path names nothing.
int FindAppFSSpec(FSSpec* launchSpec, CFStringRef appLocation);
