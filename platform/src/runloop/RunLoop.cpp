#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "runloop/RunLoopImpl.h"

namespace platform::runloop {
namespace {

// The token of the wake-up eventfd in the modes' sets; sources use their
// serial (from 1).
constexpr uint64_t kWakeToken = 0;
constexpr int kEventBatch = 16;

}  // namespace

std::mutex& MembershipMutex() {
  static std::mutex mutex;
  return mutex;
}

bool SameMode(CFStringRef a, CFStringRef b) { return a == b || CFEqual(a, b); }

CFStringRef CanonicalMode(CFStringRef mode) {
  return SameMode(mode, kCFRunLoopCommonModes) ? kCFRunLoopDefaultMode : mode;
}

CFTypeID RunLoop::TypeID() {
  static const CFTypeID id = RegisterType("CFRunLoop");
  return id;
}

RunLoop* RunLoop::Create() {
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return nullptr;
  return New<RunLoop>(std::move(wake));
}

RunLoop::RunLoop(UniqueFd wake) : CFObject(TypeID()), wake_(std::move(wake)) {}

RunLoop::~RunLoop() {
  Shutdown();
  for (auto& mode : modes_) CFRelease(mode->name);
}

RunLoop::Mode* RunLoop::FindModeLocked(CFStringRef name) const {
  for (const auto& mode : modes_) {
    if (SameMode(mode->name, name)) return mode.get();
  }
  return nullptr;
}

RunLoop::Mode* RunLoop::ModeLocked(CFStringRef name) {
  if (Mode* mode = FindModeLocked(name)) return mode;
  DescriptorSet descriptors = DescriptorSet::Create();
  if (!descriptors.valid() || !descriptors.Add(wake_.get(), kWakeToken)) return nullptr;
  modes_.push_back(std::make_unique<Mode>(Mode{static_cast<CFStringRef>(CFRetain(name)), std::move(descriptors), {}}));
  return modes_.back().get();
}

bool RunLoop::HoldsLocked(const Mode& mode, const RunLoopSource* source) {
  return std::find(mode.sources.begin(), mode.sources.end(), source) != mode.sources.end();
}

bool RunLoop::InAnyModeLocked(const RunLoopSource* source) const {
  return std::any_of(modes_.begin(), modes_.end(), [&](const auto& mode) { return HoldsLocked(*mode, source); });
}

void RunLoop::AddSource(RunLoopSource* source, CFStringRef name) {
  CFStringRef modeName = nullptr;
  {
    std::lock_guard lock(MembershipMutex());
    // An invalidated source is never held again; checking under the lock keeps
    // a concurrent invalidation from missing this loop.
    if (!source->valid) return;
    Mode* mode = ModeLocked(name);
    if (mode == nullptr || HoldsLocked(*mode, source)) return;
    // A descriptor the set refuses leaves the source held but silent, as the
    // platform's call has no way to report it.
    if (source->kind == SourceKind::Fd) (void)mode->descriptors.Add(source->fd, source->serial);
    CFRetain(AsRef(source));
    mode->sources.push_back(source);
    if (std::find(source->loops.begin(), source->loops.end(), this) == source->loops.end()) {
      source->loops.push_back(this);
    }
    modeName = mode->name;
  }
  // A running loop picks up a source that is already signalled on its next turn.
  WakeUp();
  source->Scheduled(this, modeName);
}

void RunLoop::RemoveSource(RunLoopSource* source, CFStringRef name) {
  CFStringRef modeName = nullptr;
  {
    std::lock_guard lock(MembershipMutex());
    Mode* mode = FindModeLocked(name);
    if (mode == nullptr) return;
    auto found = std::find(mode->sources.begin(), mode->sources.end(), source);
    if (found == mode->sources.end()) return;
    mode->sources.erase(found);
    if (source->kind == SourceKind::Fd) (void)mode->descriptors.Remove(source->fd);
    if (!InAnyModeLocked(source)) std::erase(source->loops, this);
    modeName = mode->name;
  }
  // A loop running this mode returns when it was the last source.
  WakeUp();
  source->Cancelled(this, modeName);
  CFRelease(AsRef(source));
}

bool RunLoop::ContainsSource(RunLoopSource* source, CFStringRef name) {
  std::lock_guard lock(MembershipMutex());
  const Mode* mode = FindModeLocked(name);
  return mode != nullptr && HoldsLocked(*mode, source);
}

void RunLoop::DetachLocked(RunLoopSource* source, std::vector<CFStringRef>* leftModes) {
  for (auto& mode : modes_) {
    auto found = std::find(mode->sources.begin(), mode->sources.end(), source);
    if (found == mode->sources.end()) continue;
    mode->sources.erase(found);
    if (source->kind == SourceKind::Fd) (void)mode->descriptors.Remove(source->fd);
    leftModes->push_back(mode->name);
  }
}

void RunLoop::Shutdown() {
  std::vector<std::pair<RunLoopSource*, CFStringRef>> left;
  {
    std::lock_guard lock(MembershipMutex());
    for (auto& mode : modes_) {
      for (RunLoopSource* source : mode->sources) {
        left.emplace_back(source, mode->name);
        std::erase(source->loops, this);
      }
      mode->sources.clear();
    }
  }
  for (auto& [source, mode] : left) {
    source->Cancelled(this, mode);
    CFRelease(AsRef(source));
  }
}

void RunLoop::Stop() {
  stopRequested_.store(true);
  WakeUp();
}

void RunLoop::WakeUp() const {
  const uint64_t one = 1;
  // Only a counter at its maximum refuses the write, and the loop is awake then.
  (void)!write(wake_.get(), &one, sizeof one);
}

CFRunLoopRunResult RunLoop::Run(CFStringRef name, double seconds, bool returnAfterSourceHandled,
                                const std::atomic<bool>* quit) {
  const Deadline deadline = Deadline::AfterSeconds(seconds);
  Mode* mode = nullptr;
  {
    std::lock_guard lock(MembershipMutex());
    // The application event loop waits in its mode even before any source
    // exists, so it needs the mode's descriptor set from the start.
    mode = quit != nullptr ? ModeLocked(name) : FindModeLocked(name);
  }
  if (mode == nullptr) return kCFRunLoopRunFinished;
  // Modes live as long as the loop, so the set can be used without the lock.
  DescriptorSet& descriptors = mode->descriptors;

  for (;;) {
    if (quit != nullptr && quit->load()) return kCFRunLoopRunStopped;
    if (stopRequested_.exchange(false)) return kCFRunLoopRunStopped;

    bool empty = false;
    bool signalPending = false;
    {
      std::lock_guard lock(MembershipMutex());
      empty = mode->sources.empty();
      signalPending = std::any_of(mode->sources.begin(), mode->sources.end(),
                                  [](const RunLoopSource* source) { return source->signalled.load(); });
    }
    if (empty && quit == nullptr) return kCFRunLoopRunFinished;

    uint64_t tokens[kEventBatch];
    const int count = descriptors.Wait(tokens, signalPending ? Deadline::Now() : deadline);
    if (count < 0 && errno != EINTR) return kCFRunLoopRunFinished;

    // Collect what is ready, each source retained so that a callback removing
    // it (or another one) cannot free it under the loop.
    std::vector<RunLoopSource*> ready;
    bool woken = false;
    {
      std::lock_guard lock(MembershipMutex());
      for (int i = 0; i < count; ++i) {
        const uint64_t token = tokens[i];
        if (token == kWakeToken) {
          woken = true;
          continue;
        }
        auto found = std::find_if(mode->sources.begin(), mode->sources.end(),
                                  [&](const RunLoopSource* source) { return source->serial == token; });
        if (found != mode->sources.end() && (*found)->valid) ready.push_back(*found);
      }
      for (RunLoopSource* source : mode->sources) {
        if (source->kind == SourceKind::Signalled && source->signalled.load() && source->valid) {
          ready.push_back(source);
        }
      }
      for (RunLoopSource* source : ready) CFRetain(AsRef(source));
    }
    if (woken) {
      uint64_t value = 0;
      (void)!read(wake_.get(), &value, sizeof value);
    }
    std::sort(ready.begin(), ready.end(), [](const RunLoopSource* a, const RunLoopSource* b) {
      return a->order != b->order ? a->order < b->order : a->serial < b->serial;
    });

    bool handled = false;
    size_t next = 0;
    while (next < ready.size()) {
      RunLoopSource* source = ready[next++];
      bool live = false;
      {
        std::lock_guard lock(MembershipMutex());
        live = source->valid && HoldsLocked(*mode, source);
      }
      // A signal is taken before its callback runs, so a signal sent during the
      // callback makes it run once more.
      if (live && (source->kind != SourceKind::Signalled || source->signalled.exchange(false))) {
        source->Fire();
        handled = true;
      }
      CFRelease(AsRef(source));
      if (handled && returnAfterSourceHandled) break;
    }
    // Sources not reached stay ready and are found again in the next turn.
    while (next < ready.size()) CFRelease(AsRef(ready[next++]));

    if (handled && returnAfterSourceHandled) return kCFRunLoopRunHandledSource;
    if (deadline.Expired()) return kCFRunLoopRunTimedOut;
  }
}

namespace {

std::atomic<RunLoop*> gMainLoop{nullptr};
std::atomic<int> gMainWakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");

// Gives back the loop of a thread other than the initial one when it ends.
struct ThreadLoop {
  RunLoop* loop = nullptr;
  ThreadLoop() = default;
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;
  ~ThreadLoop() {
    if (loop == nullptr) return;
    loop->Shutdown();
    CFRelease(AsRef(loop));
  }
};
thread_local ThreadLoop tThreadLoop;

bool OnInitialThread() { return gettid() == getpid(); }

}  // namespace

RunLoop* MainLoop() {
  if (RunLoop* loop = gMainLoop.load(std::memory_order_acquire)) return loop;
  static std::mutex creation;
  std::lock_guard lock(creation);
  RunLoop* loop = gMainLoop.load(std::memory_order_acquire);
  if (loop == nullptr) {
    loop = RunLoop::Create();
    if (loop == nullptr) return nullptr;
    // The main loop lives as long as the process, whichever thread made it.
    MakeImmortal(loop);
    gMainWakeFd.store(loop->wakeFd());
    gMainLoop.store(loop, std::memory_order_release);
  }
  return loop;
}

RunLoop* CurrentLoop() {
  if (OnInitialThread()) return MainLoop();
  if (tThreadLoop.loop == nullptr) tThreadLoop.loop = RunLoop::Create();
  return tThreadLoop.loop;
}

int MainLoopWakeFd() { return gMainWakeFd.load(); }

}  // namespace platform::runloop

using platform::runloop::AsRef;
using platform::runloop::CanonicalMode;
using platform::runloop::RunLoop;
using platform::runloop::RunLoopSource;

CFTypeID CFRunLoopGetTypeID(void) { return RunLoop::TypeID(); }

CFRunLoopRef CFRunLoopGetCurrent(void) {
  RunLoop* loop = platform::runloop::CurrentLoop();
  return loop != nullptr ? AsRef(loop) : nullptr;
}

CFRunLoopRef CFRunLoopGetMain(void) {
  RunLoop* loop = platform::runloop::MainLoop();
  return loop != nullptr ? AsRef(loop) : nullptr;
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, double seconds, Boolean returnAfterSourceHandled) {
  RunLoop* loop = platform::runloop::CurrentLoop();
  if (loop == nullptr || mode == nullptr) return kCFRunLoopRunFinished;
  return loop->Run(CanonicalMode(mode), seconds, returnAfterSourceHandled != 0, nullptr);
}

void CFRunLoopRun(void) {
  CFRunLoopRunResult result;
  do {
    result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0e10, false);
  } while (result != kCFRunLoopRunStopped && result != kCFRunLoopRunFinished);
}

void CFRunLoopStop(CFRunLoopRef rl) {
  if (auto* loop = platform::CastMutable<RunLoop>(rl)) loop->Stop();
}

void CFRunLoopWakeUp(CFRunLoopRef rl) {
  if (const auto* loop = platform::Cast<RunLoop>(rl)) loop->WakeUp();
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  auto* loop = platform::CastMutable<RunLoop>(rl);
  auto* object = platform::CastMutable<RunLoopSource>(source);
  if (loop == nullptr || object == nullptr || mode == nullptr) return;
  loop->AddSource(object, CanonicalMode(mode));
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  auto* loop = platform::CastMutable<RunLoop>(rl);
  auto* object = platform::CastMutable<RunLoopSource>(source);
  if (loop == nullptr || object == nullptr || mode == nullptr) return;
  loop->RemoveSource(object, CanonicalMode(mode));
}

Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  auto* loop = platform::CastMutable<RunLoop>(rl);
  auto* object = platform::CastMutable<RunLoopSource>(source);
  if (loop == nullptr || object == nullptr || mode == nullptr) return false;
  return loop->ContainsSource(object, CanonicalMode(mode));
}
