// NSFileHandle and NSPipe.
#include <Cocoa/NSFileHandle.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

NSFileHandle* NSFileHandle::alloc() { return Allocate<NSFileHandle>(); }

// closeOnDealloc decides whether the destructor closes the descriptor; an explicit closeFile
// closes it either way.
NSFileHandle* NSFileHandle::initWithFileDescriptor(int fd, BOOL closeOnDealloc) {
  fd_ = fd;
  closeOnDealloc_ = closeOnDealloc;
  return this;
}

NSFileHandle::~NSFileHandle() {
  if (closeOnDealloc_) closeFile();
}

void NSFileHandle::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the handle closed, so that a later closeFile or the destructor can't close a descriptor
  // that has since reused the number.
  fd_ = -1;
}

// Blocks until end of file, which on a pipe comes only when every copy of the write end is closed.
// A read error ends the loop and returns what has arrived so far.
NSData* NSFileHandle::readDataToEndOfFile() {
  std::vector<unsigned char> bytes;
  unsigned char chunk[16384];
  while (fd_ >= 0) {
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return NSData::dataWithBytes(bytes.data(), bytes.size());
}

// Returns after one successful read with whatever it delivered. Empty data means end of file, an
// error or a closed handle.
NSData* NSFileHandle::availableData() {
  unsigned char chunk[65536];
  ssize_t got = -1;
  while (fd_ >= 0) {
    got = ::read(fd_, chunk, sizeof chunk);
    if (got >= 0 || errno != EINTR) break;
  }
  return NSData::dataWithBytes(chunk, got > 0 ? static_cast<NSUInteger>(got) : 0);
}

NSPipe* NSPipe::alloc() { return Allocate<NSPipe>(); }

NSPipe* NSPipe::init() {
  // Both ends are closed on exec: a child gets only the end that a task
  // deliberately gives it.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    release();
    return nullptr;
  }
  reading_ = NSFileHandle::alloc()->initWithFileDescriptor(fds[0], YES);
  writing_ = NSFileHandle::alloc()->initWithFileDescriptor(fds[1], YES);
  return this;
}

NSPipe* NSPipe::pipe() {
  NSPipe* made = alloc()->init();
  if (made != nullptr) made->autorelease();
  return made;
}

// Drops only the pipe's own references; a handle that someone else retained stays open.
NSPipe::~NSPipe() {
  if (reading_ != nullptr) reading_->release();
  if (writing_ != nullptr) writing_->release();
}
