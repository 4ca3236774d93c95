/*
 * Implements the event sources a run loop fires, in two flavours: those driven by a caller's
 * context callbacks and those driven by a pair of function objects. A source and the loops holding
 * it point at each other, so signalling walks the source's list to wake them and invalidation
 * walks it to detach from them. The CF functions check and unwrap the reference, then forward to
 * the object; the Watch methods go through those functions and do nothing when they hold no
 * source.
 */
#include "runloop/Source.h"

#include <cinttypes>
#include <cstdio>

#include "base/Fail.h"
#include "runloop/RunLoopImpl.h"
#include "runloop/Watch.h"

namespace platform::runloop {
namespace {

uint64_t NextSerial() {
  // Serial 0 is the loops' wake-up token, so sources start at 1.
  static std::atomic<uint64_t> next{1};
  // Only uniqueness matters here, so relaxed order is enough. The loop also sorts by serial when
  // orders are equal, so of two such sources the one created first fires first.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

CFTypeID RunLoopSource::TypeID() {
  static const CFTypeID id = RegisterType("CFRunLoopSource");
  return id;
}

RunLoopSource::RunLoopSource(SourceKind sourceKind, int sourceFd, CFIndex sourceOrder, std::function<void()> fire,
                             std::function<void()> onInvalidate)
    : CFObject(TypeID()),
      kind(sourceKind),
      fd(sourceFd),
      order(sourceOrder),
      serial(NextSerial()),
      fire_(std::move(fire)),
      onInvalidate_(std::move(onInvalidate)) {}

RunLoopSource::RunLoopSource(CFIndex sourceOrder, const CFRunLoopSourceContext& context)
    : RunLoopSource(SourceKind::Signalled, -1, sourceOrder, {}, {}) {
  context_ = context;
  // Whatever retain returns replaces info, so every later callback, release included, gets that
  // pointer and not the one the caller passed.
  if (context.retain != nullptr) context_->info = const_cast<void*>(context.retain(context.info));
}

RunLoopSource::~RunLoopSource() {
  if (context_ && context_->release != nullptr) context_->release(context_->info);
}

// Sources built from function objects have no context and compare unequal here, even with the same
// descriptor. Otherwise order and perform must match before this source's own equal callback, or
// plain info identity, decides.
bool RunLoopSource::Equal(const CFObject& other) const {
  const auto& that = static_cast<const RunLoopSource&>(other);
  if (!context_ || !that.context_) return false;
  if (order != that.order || context_->perform != that.context_->perform) return false;
  if (context_->equal != nullptr) return context_->equal(context_->info, that.context_->info);
  return context_->info == that.context_->info;
}

CFHashCode RunLoopSource::Hash() const {
  if (context_ && context_->hash != nullptr) return context_->hash(context_->info);
  // Drops the low four bits, which alignment often leaves zero: info at 0x1230 hashes to 0x123.
  if (context_) return reinterpret_cast<CFHashCode>(context_->info) >> 4;
  return CFObject::Hash();
}

std::string RunLoopSource::Describe() const {
  char text[160];
  if (kind == SourceKind::Fd) {
    std::snprintf(text, sizeof text, "<CFRunLoopSource %p fd %d, order %ld, %s>", static_cast<const void*>(this), fd,
                  static_cast<long>(order), valid ? "valid" : "invalid");
  } else {
    std::snprintf(text, sizeof text, "<CFRunLoopSource %p signalled, order %ld, %s>", static_cast<const void*>(this),
                  static_cast<long>(order), valid ? "valid" : "invalid");
  }
  return text;
}

void RunLoopSource::Fire() const {
  if (context_) {
    if (context_->perform != nullptr) context_->perform(context_->info);
  } else if (fire_) {
    fire_();
  }
}

void RunLoopSource::Scheduled(RunLoop* loop, CFStringRef mode) const {
  if (context_ && context_->schedule != nullptr) context_->schedule(context_->info, AsRef(loop), mode);
}

void RunLoopSource::Cancelled(RunLoop* loop, CFStringRef mode) const {
  if (context_ && context_->cancel != nullptr) context_->cancel(context_->info, AsRef(loop), mode);
}

void RunLoopSource::Invalidate() {
  // The exchange lets one caller through, so the callbacks below run once. Clearing the flag
  // before taking the lock closes the race with AddSource, which tests it under that lock: it
  // either sees false and gives up, or has already listed its loop for the walk below.
  if (!valid.exchange(false)) return;
  // The loops' references may be the last ones; keep the source for the callbacks below.
  CFRetain(AsRef(this));
  struct Left {
    RunLoop* loop;
    CFStringRef mode;  // retained here, since the loop may end meanwhile
  };
  std::vector<Left> left;
  {
    std::lock_guard lock(MembershipMutex());
    for (RunLoop* loop : loops) {
      std::vector<CFStringRef> modes;
      loop->DetachLocked(this, &modes);
      for (CFStringRef mode : modes) left.push_back({loop, static_cast<CFStringRef>(CFRetain(mode))});
      // A loop running a mode that is now empty must notice and return.
      loop->WakeUp();
    }
    loops.clear();
  }
  // The mutex must be free by now: it is not recursive, and a cancel callback that adds or removes
  // a source would lock it again.
  for (const Left& entry : left) Cancelled(entry.loop, entry.mode);
  if (onInvalidate_) onInvalidate_();
  // Each entry stands for one mode's reference. A source in two modes of one loop yields two
  // entries, so two cancel calls above and two releases here.
  for (const Left& entry : left) {
    CFRelease(entry.mode);
    CFRelease(AsRef(this));
  }
  // This may free the source, so nothing may touch its members afterwards.
  CFRelease(AsRef(this));
}

void RunLoopSource::Signal() {
  if (kind != SourceKind::Signalled || !valid) return;
  // The flag must be set before the wake-up, or a loop could wake, find nothing signalled and
  // sleep again. With no loop listed the flag simply stays set, and the source fires once it is
  // added to a loop that runs. The lock also keeps the listed loops alive, since a loop takes
  // itself off the list under it before it is freed.
  signalled.store(true);
  std::lock_guard lock(MembershipMutex());
  for (RunLoop* loop : loops) loop->WakeUp();
}

}  // namespace platform::runloop

using platform::runloop::AsRef;
using platform::runloop::RunLoopSource;
using platform::runloop::SourceKind;

namespace platform {

CFRunLoopSourceRef CreateFdSource(int fd, std::function<void()> onReadable, std::function<void()> onInvalidate,
                                  CFIndex order) {
  if (fd < 0 || !onReadable) return nullptr;
  return AsRef(New<RunLoopSource>(SourceKind::Fd, fd, order, std::move(onReadable), std::move(onInvalidate)));
}

CFRunLoopSourceRef CreateSignalledSource(std::function<void()> onSignal, std::function<void()> onInvalidate,
                                         CFIndex order) {
  if (!onSignal) return nullptr;
  return AsRef(New<RunLoopSource>(SourceKind::Signalled, -1, order, std::move(onSignal), std::move(onInvalidate)));
}

}  // namespace platform

CFTypeID CFRunLoopSourceGetTypeID(void) { return RunLoopSource::TypeID(); }

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order, CFRunLoopSourceContext* context) {
  if (platform::CallFails("CFRunLoopSourceCreate")) return nullptr;
  // Version 1 contexts have a different layout, so they are refused before anything is copied.
  if (context == nullptr || context->version != 0) return nullptr;
  return AsRef(platform::New<RunLoopSource>(order, *context));
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source) {
  if (auto* object = platform::CastMutable<RunLoopSource>(source)) object->Signal();
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
  if (auto* object = platform::CastMutable<RunLoopSource>(source)) object->Invalidate();
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source) {
  const auto* object = platform::Cast<RunLoopSource>(source);
  return object != nullptr && object->valid;
}

namespace platform {

Watch::Watch(int fd, std::function<void()> onReadable, std::function<void()> onInvalidate, CFIndex order)
    : source_(CreateFdSource(fd, std::move(onReadable), std::move(onInvalidate), order)) {}

Watch Watch::Signalled(std::function<void()> onSignal, std::function<void()> onInvalidate, CFIndex order) {
  return Watch(CreateSignalledSource(std::move(onSignal), std::move(onInvalidate), order));
}

namespace watch_detail {
// Releasing alone would not stop the callbacks, because each mode holding the source has its own
// reference. Invalidation comes first, while this reference still keeps the object alive.
void InvalidateAndRelease(CFRunLoopSourceRef source) {
  CFRunLoopSourceInvalidate(source);
  CFRelease(source);
}
}  // namespace watch_detail

CFRunLoopSourceRef Watch::CopySource() const {
  return source_ ? static_cast<CFRunLoopSourceRef>(const_cast<void*>(CFRetain(source_.get()))) : nullptr;
}

void Watch::AddTo(CFRunLoopRef loop, CFRunLoopMode mode) const {
  if (source_) CFRunLoopAddSource(loop, source_.get(), mode);
}

void Watch::Signal() const {
  if (source_) CFRunLoopSourceSignal(source_.get());
}

void Watch::Invalidate() const {
  if (source_) CFRunLoopSourceInvalidate(source_.get());
}

// Gives up the reference without invalidating, so the source keeps firing for as long as a loop
// holds it.
void Watch::LeaveToLoops() {
  if (CFRunLoopSourceRef source = source_.Release()) CFRelease(source);
}

}  // namespace platform
