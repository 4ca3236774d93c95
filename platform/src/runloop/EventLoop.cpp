// The application event loop on top of the main run loop.
//
// A quit is a flag plus a write to the main loop's eventfd, both of which are
// safe in a signal handler. The flag outlives the moment of the request: a quit
// asked for before RunApplicationEventLoop (say, SIGTERM during start-up, even
// before the main loop exists) is found by the next run, which then returns at
// once.
#include <Carbon/CarbonEvents.h>
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "runloop/RunLoopImpl.h"

namespace {

std::atomic<bool> gQuitRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from signal handlers");

EventLoopRef AsEventLoop(platform::runloop::RunLoop* loop) {
  return loop != nullptr ? reinterpret_cast<EventLoopRef>(platform::runloop::AsRef(loop)) : nullptr;
}

}  // namespace

void RunApplicationEventLoop(void) {
  if (gettid() != getpid()) return;
  platform::runloop::RunLoop* loop = platform::runloop::MainLoop();
  if (loop == nullptr) return;
  // The run ends on a quit or a stop; only a quit ends the event loop.
  while (!gQuitRequested.exchange(false)) {
    loop->Run(kCFRunLoopDefaultMode, 1.0e10, false, &gQuitRequested);
  }
}

void QuitApplicationEventLoop(void) {
  const int savedErrno = errno;
  gQuitRequested.store(true);
  const int fd = platform::runloop::MainLoopWakeFd();
  if (fd >= 0) {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
  errno = savedErrno;
}

EventLoopRef GetMainEventLoop(void) { return AsEventLoop(platform::runloop::MainLoop()); }

EventLoopRef GetCurrentEventLoop(void) { return AsEventLoop(platform::runloop::CurrentLoop()); }

CFRunLoopRef GetCFRunLoopFromEventLoop(EventLoopRef inEventLoop) {
  auto* ref = reinterpret_cast<CFRunLoopRef>(inEventLoop);
  return platform::Cast<platform::runloop::RunLoop>(ref) != nullptr ? ref : nullptr;
}
