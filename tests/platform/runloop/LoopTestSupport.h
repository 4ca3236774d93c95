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
#include "base/CFRef.h"
#include "base/UniqueFd.h"

namespace runloop_test {

// A non-blocking pipe; the read end is what sources watch.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    read_.Reset(fds[0]);
    write_.Reset(fds[1]);
  }

  int readFd() const { return read_.get(); }
  int writeFd() const { return write_.get(); }
  // The writer hangs up: the read end sees the pipe's end.
  void CloseWriteEnd() { write_.Reset(); }

  void Write(size_t bytes = 1) const {
    std::string data(bytes, 'x');
    EXPECT_EQ(write(write_.get(), data.data(), data.size()), static_cast<ssize_t>(bytes));
  }
  // Reads one byte; false when there was none.
  bool ReadOne() const {
    char byte;
    return read(read_.get(), &byte, 1) == 1;
  }

 private:
  platform::UniqueFd read_;
  platform::UniqueFd write_;
};

// An owned source reference, released at the end of the scope.
using OwnedSource = platform::CFRef<CFRunLoopSourceRef>;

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
