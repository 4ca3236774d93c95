// Run-loop sources for the other parts of the layer (message ports, IOKit
// notification ports and HID queues, Apple Event receivers, device monitors).
// Each call returns an ordinary CFRunLoopSourceRef, owned by the caller: add it
// to a loop with CFRunLoopAddSource, signal it with CFRunLoopSourceSignal, end
// it with CFRunLoopSourceInvalidate and give it back with CFRelease. The rest
// of the layer holds them through a Watch (runloop/Watch.h), which does the
// last two steps when it goes.
//
// Descriptor sources are level-triggered: the loop calls onReadable in every
// turn in which the descriptor is readable, has hung up or has an error, so a
// handler that reads only part of what is there is simply called again, and a
// handler that sees end of file or an error must invalidate or remove its
// source, or it is called in every turn. The descriptor is borrowed: its
// creator keeps it open while the source is in any loop and closes it only
// after invalidating (or removing) the source. One loop watches a descriptor
// through one source at a time.
//
// Callbacks run on the loop's thread, one at a time, and may remove or
// invalidate their own source (the loop keeps it alive until the callback has
// returned). Invalidation does not wait for a callback that is running on
// another thread at that moment.
//
// onInvalidate runs once, on the thread that invalidates the source, after the
// source has left every loop; it is not called when the source is only
// removed or freed. The callbacks (and what they capture) are destroyed when
// the source is freed.
#pragma once

#include <CoreFoundation/CFRunLoop.h>

#include <functional>

namespace platform {

// A source that calls onReadable on the loop's thread whenever fd is readable.
// Null when fd is negative or onReadable is empty.
CFRunLoopSourceRef CreateFdSource(int fd, std::function<void()> onReadable, std::function<void()> onInvalidate = {},
                                  CFIndex order = 0);

// A source that calls onSignal on the loop's thread once after each
// CFRunLoopSourceSignal (signals that arrive before the loop gets to it fold
// into one call). Null when onSignal is empty.
CFRunLoopSourceRef CreateSignalledSource(std::function<void()> onSignal, std::function<void()> onInvalidate = {},
                                         CFIndex order = 0);

}  // namespace platform
