// Helpers of the utility launcher: running a command for its output, and
// finding a process by its command name in the kernel's process table.
#pragma once

#include <Cocoa/Cocoa.h>

class util : public NSObject {
 public:
  // Runs the command in "/tmp/" with the arguments (none when nil), both of its
  // output streams into one pipe, and returns that output as ASCII text once
  // the command has ended; "error" for a nil or empty command path.
  static NSString* runCommand(NSString* commandPath, NSArray* arguments);
  // The process ID of the first process whose command name is exactly
  // commandName, logging every record visited; -1 when there is none or the
  // table cannot be read.
  static int getProcessIdOfCmd(NSString* commandName);
};
