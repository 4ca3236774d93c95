// Small helpers for the run-loop tests: a pipe, an owned source, and a way to
// wait until another thread has gone to sleep in its loop.
#pragma once

#include <CoreFoundation/CFRunLoop.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Process.h"

namespace runloop_test {

// A non-blocking pipe; the read end is what sources watch.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    readFd = fds[0];
    writeFd = fds[1];
  }
  ~Pipe() {
    close(readFd);
    if (writeFd >= 0) close(writeFd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void Write(size_t bytes = 1) const {
    std::string data(bytes, 'x');
    EXPECT_EQ(write(writeFd, data.data(), data.size()), static_cast<ssize_t>(bytes));
  }
  // Reads one byte; false when there was none.
  bool ReadOne() const {
    char byte;
    return read(readFd, &byte, 1) == 1;
  }

  int readFd = -1;
  int writeFd = -1;
};

// An owned source reference, released at the end of the scope.
class OwnedSource {
 public:
  explicit OwnedSource(CFRunLoopSourceRef source = nullptr) : source_(source) {}
  ~OwnedSource() { Reset(); }
  OwnedSource(const OwnedSource&) = delete;
  OwnedSource& operator=(const OwnedSource&) = delete;

  CFRunLoopSourceRef get() const { return source_; }
  CFRunLoopSourceRef release() {
    CFRunLoopSourceRef source = source_;
    source_ = nullptr;
    return source;
  }
  void Reset(CFRunLoopSourceRef source = nullptr) {
    if (source_ != nullptr) CFRelease(source_);
    source_ = source;
  }

 private:
  CFRunLoopSourceRef source_;
};

// True when the thread (of this process) is asleep in the kernel, as a thread
// waiting in its run loop is.
inline bool ThreadSleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state follows the parenthesised command name, which may hold spaces.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

inline bool WaitUntilSleeping(pid_t tid) {
  return testing_support::WaitUntil([&] { return ThreadSleeps(tid); });
}

}  // namespace runloop_test
