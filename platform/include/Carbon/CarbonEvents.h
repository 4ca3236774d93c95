// The application event loop: the main thread's run loop, run until the
// application asks to quit.
//
// RunApplicationEventLoop runs the main loop in the default mode and returns
// only after QuitApplicationEventLoop; unlike CFRunLoopRun it keeps waiting
// when the loop has no source, and CFRunLoopStop does not end it.
// QuitApplicationEventLoop may be called from any thread and from a signal
// handler. A quit requested while the loop is not running is kept, and the next
// RunApplicationEventLoop returns at once, so a signal that arrives during
// start-up still ends the program.
#pragma once

#include <CoreFoundation/CFRunLoop.h>

typedef struct OpaqueEventLoopRef* EventLoopRef;

// Runs the main loop until QuitApplicationEventLoop. Must be called on the
// process's initial thread; on any other thread it returns at once.
void RunApplicationEventLoop(void);
// Async-signal-safe.
void QuitApplicationEventLoop(void);

// The main thread's event loop, from any thread.
EventLoopRef GetMainEventLoop(void);
// The calling thread's event loop.
EventLoopRef GetCurrentEventLoop(void);
// The run loop behind an event loop (borrowed), or null.
CFRunLoopRef GetCFRunLoopFromEventLoop(EventLoopRef inEventLoop);
