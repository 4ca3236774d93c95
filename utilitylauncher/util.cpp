/*
 * Two independent static helpers that block until they have an answer: one starts a child process
 * and collects what it prints, the other copies the kernel's process table and searches it in
 * table order.
 */
#include "util.h"

#include <sys/sysctl.h>

#include <cstdlib>

NSString* util::runCommand(NSString* commandPath, NSArray* arguments) {
  if (commandPath == nil || commandPath->isEqualToString(NSSTR(""))) return NSSTR("error");

  NSTask* task = NSTask::alloc()->init();
  NSPipe* output = NSPipe::pipe();
  task->setCurrentDirectoryPath(NSSTR("/tmp/"));
  task->setLaunchPath(commandPath);
  if (arguments != nil) task->setArguments(arguments);
  NSLog(NSSTR("args = %@"), arguments);
  task->setStandardOutput(output);
  task->setStandardError(output);

  task->launch();
  // Reading to end of file must precede the wait: a child that fills the pipe blocks on its write,
  // and would never exit if this side were already waiting.
  NSData* bytes = output->fileHandleForReading()->readDataToEndOfFile();
  task->waitUntilExit();
  task->release();

  NSString* text = NSString::alloc()->initWithData(bytes, NSASCIIStringEncoding);
  text->autorelease();
  return text;
}

int util::getProcessIdOfCmd(NSString* commandName) {
  int name[4] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0};
  size_t size = 0;
  // With a null buffer the call only reports, in size, how many bytes the table needs.
  if (sysctl(name, 4, nullptr, &size, nullptr, 0) != 0) return -1;
  auto* records = static_cast<struct kinfo_proc*>(std::malloc(size));
  if (records == nullptr) return -1;
  // Here size goes in as the buffer's capacity and comes back as the bytes written, so count below
  // covers filled records only. A table that has outgrown the buffer since the first call fails
  // here.
  if (sysctl(name, 4, records, &size, nullptr, 0) != 0) {
    std::free(records);
    return -1;
  }
  size_t count = size / sizeof(struct kinfo_proc);
  for (size_t i = 0; i < count; ++i) {
    NSString* command = NSString::stringWithCString(records[i].kp_proc.p_comm);
    int pid = records[i].kp_proc.p_pid;
    NSLog(NSSTR(" %@ %d"), command, pid);
    if (command != nil && commandName != nil && commandName->isEqualToString(command)) {
      std::free(records);
      return pid;
    }
  }
  std::free(records);
  return -1;
}
