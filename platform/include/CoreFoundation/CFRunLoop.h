// Run loops: one event loop per thread, sleeping in the kernel until one of its
// sources is ready.
//
// Threads and ownership. Each thread has one run loop, made the first time the
// thread asks for it (CFRunLoopGetCurrent) and kept until the thread ends; a
// loop reference is always borrowed, never owned by the caller. The loop of the
// process's initial thread is the main loop: CFRunLoopGetMain gives it to any
// thread, also before the initial thread has asked for it, and it lives as long
// as the process. A loop is run only by its own thread (CFRunLoopRun and
// CFRunLoopRunInMode always run the calling thread's loop); every other call
// here may be made from any thread.
//
// Sources. A loop holds one reference to each source it holds, from
// CFRunLoopAddSource until the source is removed, invalidated, or the loop's
// thread ends. Callbacks run on the loop's thread, one at a time. In each turn
// the loop collects every source that is ready (a signalled source, or a
// readable descriptor) and calls them in ascending order, sources of equal order
// in the order they were created; a source removed or invalidated by an earlier
// callback of the same turn is not called. A handler may remove or invalidate
// its own source or any other, and add sources, while it runs.
//
// Invalidation takes a source out of every loop that holds it, and it never
// fires again. A loop whose mode is left without sources ends CFRunLoopRun.
//
// Modes. kCFRunLoopCommonModes stands for the set of common modes, which holds
// only kCFRunLoopDefaultMode: adding to, removing from or asking about the
// common modes is the same as doing so for the default mode. A source added in
// any other mode is kept there and fires only while the loop runs that mode.
//
// There are no timers, and an idle loop never wakes up by itself.
#pragma once

#include <CoreFoundation/CFBase.h>

typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;

typedef CFStringRef CFRunLoopMode;
extern const CFRunLoopMode kCFRunLoopDefaultMode;
extern const CFRunLoopMode kCFRunLoopCommonModes;

enum CFRunLoopRunResult : SInt32 {
  kCFRunLoopRunFinished = 1,       // the mode has no source (left)
  kCFRunLoopRunStopped = 2,        // CFRunLoopStop was called
  kCFRunLoopRunTimedOut = 3,       // the time given ran out
  kCFRunLoopRunHandledSource = 4,  // one source was handled and the caller asked to return then
};

// A signalled source's callbacks (version 0). The source keeps info for its
// whole life: retain (when given) is called on it at creation and release when
// the source is freed. schedule and cancel are called, on the calling thread,
// each time the source enters or leaves a mode of a loop; perform is called on
// the loop's thread when the loop handles the signalled source. copyDescription
// is accepted but not used.
struct CFRunLoopSourceContext {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
  Boolean (*equal)(const void* info1, const void* info2);
  CFHashCode (*hash)(const void* info);
  void (*schedule)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
  void (*cancel)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
  void (*perform)(void* info);
};

CFTypeID CFRunLoopGetTypeID(void);
CFTypeID CFRunLoopSourceGetTypeID(void);

// The calling thread's loop, made on first use. Null only when the kernel
// refuses the loop's descriptors.
CFRunLoopRef CFRunLoopGetCurrent(void);
// The initial thread's loop, from any thread.
CFRunLoopRef CFRunLoopGetMain(void);

// Runs the calling thread's loop in the default mode until CFRunLoopStop, or
// until the mode has no source left.
void CFRunLoopRun(void);
// Runs the calling thread's loop in mode for at most seconds (0: one pass
// without waiting). With returnAfterSourceHandled it returns as soon as one
// source has been handled. Returns kCFRunLoopRunFinished at once when the mode
// has no source. A stop requested while the loop is not running makes its next
// run return kCFRunLoopRunStopped at once.
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, double seconds, Boolean returnAfterSourceHandled);
// Makes the loop's current (or next) run return; from any thread.
void CFRunLoopStop(CFRunLoopRef rl);
// Makes a sleeping loop take one more turn; from any thread.
void CFRunLoopWakeUp(CFRunLoopRef rl);

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);

// A signalled source, owned by the caller. Null when the context is missing or
// not version 0.
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator, CFIndex order, CFRunLoopSourceContext* context);
// Marks a signalled source ready and wakes the loops that hold it; from any
// thread. Its perform callback then runs once on each loop's thread.
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
// Takes the source out of every loop that holds it; it never fires again.
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source);
