// The objects behind CFRunLoopRef and CFRunLoopSourceRef. Only the run-loop
// files include this; the rest of the layer uses Source.h.
//
// Which loop holds which source is one process-wide relation, guarded by one
// mutex (MembershipMutex): every loop's modes and every source's list of loops.
// Callbacks into user code (perform, schedule, cancel, release, onInvalidate)
// always run with that mutex released.
#pragma once

#include <CoreFoundation/CFRunLoop.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Object.h"
#include "base/UniqueFd.h"
#include "runloop/Wait.h"

namespace platform::runloop {

std::mutex& MembershipMutex();

// The mode a caller names, with the common modes standing for the default mode.
CFStringRef CanonicalMode(CFStringRef mode);
bool SameMode(CFStringRef a, CFStringRef b);

class RunLoop;

enum class SourceKind { Signalled, Fd };

// One event source with its kind tag. Its serial number identifies it in the
// loops' descriptor sets, so that an event for a source that has meanwhile gone is
// recognised and dropped rather than followed to freed memory.
class RunLoopSource final : public CFObject {
 public:
  static CFTypeID TypeID();
  RunLoopSource(SourceKind kind, int fd, CFIndex order, std::function<void()> fire, std::function<void()> onInvalidate);
  // A public signalled source, driven by its context's callbacks.
  RunLoopSource(CFIndex order, const CFRunLoopSourceContext& context);
  ~RunLoopSource() override;

  bool Equal(const CFObject& other) const override;
  CFHashCode Hash() const override;
  std::string Describe() const override;

  void Fire() const;
  void Scheduled(RunLoop* loop, CFStringRef mode) const;
  void Cancelled(RunLoop* loop, CFStringRef mode) const;
  void Invalidate();
  void Signal();

  const SourceKind kind;
  const int fd;  // borrowed; -1 for signalled sources
  const CFIndex order;
  const uint64_t serial;
  std::atomic<bool> valid{true};
  std::atomic<bool> signalled{false};
  std::vector<RunLoop*> loops;  // the loops holding this source; MembershipMutex

 private:
  std::function<void()> fire_;
  std::function<void()> onInvalidate_;
  std::optional<CFRunLoopSourceContext> context_;
};

// One thread's loop. Each mode has its own descriptor set holding the
// descriptors of its sources and the loop's wake-up eventfd, so running one mode never wakes
// for another mode's descriptors.
class RunLoop final : public CFObject {
 public:
  static CFTypeID TypeID();
  // A counted loop with one reference, or null when the kernel refuses the
  // eventfd.
  static RunLoop* Create();
  explicit RunLoop(UniqueFd wake);  // use Create
  ~RunLoop() override;

  void AddSource(RunLoopSource* source, CFStringRef name);
  void RemoveSource(RunLoopSource* source, CFStringRef name);
  bool ContainsSource(RunLoopSource* source, CFStringRef name);
  // Runs the mode called name on the calling thread. With quit set, the loop
  // keeps waiting when the mode has no source and returns kCFRunLoopRunStopped
  // once *quit is true.
  CFRunLoopRunResult Run(CFStringRef name, double seconds, bool returnAfterSourceHandled,
                         const std::atomic<bool>* quit);
  void Stop();
  void WakeUp() const;
  // Gives back every source the loop holds; for the end of its thread.
  void Shutdown();
  // Takes the source out of every mode (MembershipMutex held) and appends the
  // names of the modes it left; the caller gives back one reference per mode.
  void DetachLocked(RunLoopSource* source, std::vector<CFStringRef>* leftModes);

  int wakeFd() const { return wake_.get(); }

 private:
  struct Mode {
    CFStringRef name;  // retained
    DescriptorSet descriptors;
    std::vector<RunLoopSource*> sources;  // retained, in the order they were added
  };

  Mode* FindModeLocked(CFStringRef name) const;
  Mode* ModeLocked(CFStringRef name);  // made on first use; null when the kernel refuses its set
  static bool HoldsLocked(const Mode& mode, const RunLoopSource* source);
  bool InAnyModeLocked(const RunLoopSource* source) const;

  UniqueFd wake_;
  std::vector<std::unique_ptr<Mode>> modes_;  // MembershipMutex; never shrinks while the loop lives
  std::atomic<bool> stopRequested_{false};
};

// The calling thread's loop (made on first use), and the main loop.
RunLoop* CurrentLoop();
RunLoop* MainLoop();
// The main loop's wake-up eventfd, or -1 while there is no main loop yet.
// Async-signal-safe.
int MainLoopWakeFd();

inline CFRunLoopRef AsRef(RunLoop* loop) { return reinterpret_cast<CFRunLoopRef>(static_cast<CFObject*>(loop)); }
inline CFRunLoopSourceRef AsRef(RunLoopSource* source) {
  return reinterpret_cast<CFRunLoopSourceRef>(static_cast<CFObject*>(source));
}

}  // namespace platform::runloop
