// The file system as the platform's programs see it: absolute paths are
// resolved under the system root (PLATFORM_ROOT).
#pragma once

#include <Cocoa/NSString.h>

class NSFileManager : public NSObject {
 public:
  // The shared instance, never released.
  static NSFileManager* defaultManager();
  // YES when a file, folder or other entry exists at the path (a symbolic
  // link counts when its target exists).
  BOOL fileExistsAtPath(NSString* path);

 private:
  friend class NSObject;
  NSFileManager() = default;
};
