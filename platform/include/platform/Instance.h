// One running instance of a program per user. A daemon that must not run
// twice (a second one would serve every device event again) claims its name
// at start; the claim lasts until the process ends, however it ends, so a
// daemon that was killed never blocks the next one.
#pragma once

enum : int {
  kPlatformInstanceUnknown = -1,  // no claim could be made (no usable runtime directory …); the
                                  // diagnostic handler has been told why
  kPlatformInstanceClaimed = 0,   // this process holds the name until it ends
  kPlatformInstanceRunning = 1,   // another running process holds it
};

// Claims the name (a plain file name: not empty, "." or "..", without "/")
// for this process. With kPlatformInstanceRunning, *holder (when not null)
// receives the holder's process id, or 0 when it cannot be seen from here
// (another pid namespace). Claiming a name this process holds again gives
// kPlatformInstanceClaimed.
int PlatformClaimInstance(const char* name, long* holder);
