// Child processes, started with posix_spawn and no shell.
//
// Platform paths: the launch path and the current directory are absolute
// paths of the system volume and are resolved under the system root
// (PLATFORM_ROOT). The child gets this process's environment.
#pragma once

#include <Cocoa/NSArray.h>
#include <Cocoa/NSFileHandle.h>
#include <Cocoa/NSString.h>
#include <sys/types.h>

class NSTask : public NSObject {
 public:
  static NSTask* alloc();
  NSTask* init() override;

  void setLaunchPath(NSString* path);
  NSString* launchPath() { return launchPath_; }
  // Unset: the child starts in this process's current directory.
  void setCurrentDirectoryPath(NSString* path);
  NSString* currentDirectoryPath() { return currentDirectoryPath_; }
  // The elements are NSStrings; unset or nil means no arguments.
  void setArguments(NSArray* arguments);
  NSArray* arguments() { return arguments_; }
  // An NSPipe (the child writes into it; this process's copy of the writing
  // end is closed at launch, so that the reader sees the end of the file when
  // the child ends) or an NSFileHandle. Unset or nil: inherited.
  void setStandardOutput(id output);
  void setStandardError(id error);

  // Starts the child; a task is launched once. When the child cannot be
  // started (no launch path, no file, not executable, no such directory) the
  // task counts as having ended at once with status 127, and its pipes see the
  // end of the file: the platform raises an exception instead, which nothing
  // here could catch.
  void launch();
  BOOL isRunning();
  void waitUntilExit();
  // The exit status, or the signal number when a signal ended the child.
  int terminationStatus() { return terminationStatus_; }
  pid_t processIdentifier() { return pid_; }

 protected:
  ~NSTask() override;

 private:
  friend class NSObject;
  NSTask() = default;
  void Reaped(int waitStatus);

  NSString* launchPath_ = nullptr;
  NSString* currentDirectoryPath_ = nullptr;
  NSArray* arguments_ = nullptr;
  id standardOutput_ = nullptr;
  id standardError_ = nullptr;
  bool launched_ = false;
  bool ended_ = false;
  pid_t pid_ = 0;
  int terminationStatus_ = 0;
};
