// File handles over descriptors, and pipes made of two of them.
#pragma once

#include <Cocoa/NSData.h>
#include <Cocoa/NSObject.h>

class NSFileHandle : public NSObject {
 public:
  static NSFileHandle* alloc();
  // Takes the descriptor; closeOnDealloc says whether the handle closes it.
  NSFileHandle* initWithFileDescriptor(int fd, BOOL closeOnDealloc);

  // Everything up to the end of the file, blocking until the writer has
  // closed its end. What was read before an error is returned.
  NSData* readDataToEndOfFile();
  // What can be read now, blocking until at least one byte or the end of the
  // file is there; empty data at the end.
  NSData* availableData();
  int fileDescriptor() const { return fd_; }
  // Closes the descriptor now; further reads give empty data.
  void closeFile();

 protected:
  ~NSFileHandle() override;

 private:
  friend class NSObject;
  NSFileHandle() = default;
  int fd_ = -1;
  bool closeOnDealloc_ = false;
};

class NSPipe : public NSObject {
 public:
  static NSPipe* alloc();
  // nil when the system gives no pipe.
  NSPipe* init() override;
  static NSPipe* pipe();

  NSFileHandle* fileHandleForReading() { return reading_; }
  NSFileHandle* fileHandleForWriting() { return writing_; }

 protected:
  ~NSPipe() override;

 private:
  friend class NSObject;
  NSPipe() = default;
  NSFileHandle* reading_ = nullptr;
  NSFileHandle* writing_ = nullptr;
};
