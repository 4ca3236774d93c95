// A watch on a descriptor: the run-loop source that calls a handler whenever
// the descriptor is readable, owned for as long as the watch lives. Dropping
// the watch invalidates the source (it leaves every loop, and its
// onInvalidate runs) and gives back the watch's reference, so a descriptor
// that outlives its watch is never watched any more; close the descriptor
// only after the watch has gone or been invalidated. A caller may also take
// a reference to the source (CopySource) to hand to others, who then add it
// to loops themselves.
//
// Move-only, like the source it stands for. The source's rules (level-
// triggered, callbacks on the loop's thread, a callback may invalidate its own
// source) are those of runloop/Source.h.
#pragma once

#include <CoreFoundation/CFRunLoop.h>

#include <functional>

#include "base/Owner.h"

namespace platform {

namespace watch_detail {
// What giving a watched source back means: it leaves every loop first.
void InvalidateAndRelease(CFRunLoopSourceRef source);
}  // namespace watch_detail

class Watch {
 public:
  // An empty watch, watching nothing.
  Watch() = default;
  // Watches fd; empty when fd is negative or onReadable is empty.
  Watch(int fd, std::function<void()> onReadable, std::function<void()> onInvalidate = {}, CFIndex order = 0);
  // A watch on no descriptor, fired on its loop's thread once after each
  // Signal (signals before the loop gets to it fold into one call).
  static Watch Signalled(std::function<void()> onSignal, std::function<void()> onInvalidate = {}, CFIndex order = 0);

  explicit operator bool() const { return source_.valid(); }
  // The source itself, owned by the watch; null for an empty watch.
  CFRunLoopSourceRef source() const { return source_.get(); }
  // A new reference to the source, for a caller that asked for it.
  CFRunLoopSourceRef CopySource() const;

  void AddTo(CFRunLoopRef loop, CFRunLoopMode mode) const;
  void Signal() const;
  // Ends the watch now but keeps the (now invalid) source, for those who
  // still hold or ask for it.
  void Invalidate() const;
  // Invalidates the source and gives it back; the watch is empty afterwards.
  void Reset() { source_.Reset(); }
  // Leaves the source to the loops it was added to, valid, for a watch that
  // lasts as long as its loop; the watch is empty afterwards.
  void LeaveToLoops();

 private:
  explicit Watch(CFRunLoopSourceRef source) : source_(source) {}
  UniqueHandle<CFRunLoopSourceRef, nullptr, watch_detail::InvalidateAndRelease> source_;
};

}  // namespace platform
