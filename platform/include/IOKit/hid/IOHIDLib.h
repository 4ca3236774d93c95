// The HID user-client interfaces: a device interface (open the device, make
// queues) and a queue interface (collect value changes of chosen elements and
// hand them out one at a time).
//
// A queue holds at most the depth given to create: value changes that arrive
// while it is full are dropped and the older ones kept, as a hardware queue
// does. Only changes of elements added with addElement are queued, and only
// while the queue is started. The asynchronous event source fires on the
// thread of the run loop it is added to whenever changes arrive, and then calls
// the event callout with the queue as sender. A queue is used from one thread.
#pragma once

#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CFRunLoop.h>
#include <IOKit/IOCFPlugIn.h>
#include <IOKit/IOReturn.h>

#define kIOHIDDeviceUserClientTypeID                                                                              \
  CFUUIDGetConstantUUIDWithBytes(nullptr, 0xFA, 0x12, 0xFA, 0x38, 0x6F, 0x1A, 0x11, 0xD4, 0xBA, 0x0C, 0x00, 0x05, \
                                 0x02, 0x8F, 0x18, 0xD5)
#define kIOHIDDeviceInterfaceID                                                                                   \
  CFUUIDGetConstantUUIDWithBytes(nullptr, 0x78, 0xBD, 0x42, 0x0C, 0x6F, 0x14, 0x11, 0xD4, 0x94, 0x74, 0x00, 0x05, \
                                 0x02, 0x8F, 0x18, 0xD5)

// Identifies one element of a device (its "ElementCookie" in "Elements").
typedef UInt32 IOHIDElementCookie;
// Kernel time in nanoseconds of the monotonic clock.
typedef UInt64 AbsoluteTime;

// The element kinds found in "Type" of an element description. Values ours.
typedef UInt32 IOHIDElementType;
enum : IOHIDElementType {
  kIOHIDElementTypeInput_Misc = 1,
  kIOHIDElementTypeInput_Button = 2,
  kIOHIDElementTypeInput_Axis = 3,
  kIOHIDElementTypeOutput = 129,
  kIOHIDElementTypeFeature = 257,
  kIOHIDElementTypeCollection = 513,
};

// One value change taken from a queue.
struct IOHIDEventStruct {
  IOHIDElementType type;
  IOHIDElementCookie elementCookie;
  SInt32 value;
  AbsoluteTime timestamp;
  UInt32 longValueSize;  // always 0: no element here reports more than 32 bits
  void* longValue;       // always null
};

typedef void (*IOHIDCallbackFunction)(void* target, IOReturn result, void* refcon, void* sender);

struct IOHIDQueueInterface {
  IUNKNOWN_C_GUTS;
  // A new run-loop source for the queue, owned by the caller; the queue keeps
  // one more reference until dispose. Requires create.
  IOReturn (*createAsyncEventSource)(void* self, CFRunLoopSourceRef* source);
  // The source made by createAsyncEventSource, borrowed; null when none.
  CFRunLoopSourceRef (*getAsyncEventSource)(void* self);
  // Sets up the queue with room for depth events (at least 1).
  IOReturn (*create)(void* self, UInt32 flags, UInt32 depth);
  // Stops the queue, drops its events, its elements and its source.
  IOReturn (*dispose)(void* self);
  IOReturn (*addElement)(void* self, IOHIDElementCookie elementCookie, UInt32 flags);
  IOReturn (*removeElement)(void* self, IOHIDElementCookie elementCookie);
  Boolean (*hasElement)(void* self, IOHIDElementCookie elementCookie);
  IOReturn (*start)(void* self);
  IOReturn (*stop)(void* self);
  // Takes the oldest event; kIOReturnUnderrun when none arrives within
  // timeoutMS milliseconds (0: do not wait). maxTime is not used.
  IOReturn (*getNextEvent)(void* self, IOHIDEventStruct* event, AbsoluteTime maxTime, UInt32 timeoutMS);
  IOReturn (*setEventCallout)(void* self, IOHIDCallbackFunction callback, void* callbackTarget, void* callbackRefcon);
  IOReturn (*getEventCallout)(void* self, IOHIDCallbackFunction* outCallback, void** outCallbackTarget,
                              void** outCallbackRefcon);
};

struct IOHIDDeviceInterface {
  IUNKNOWN_C_GUTS;
  // Opens the device (flags 0). kIOReturnNoDevice when it has gone away.
  IOReturn (*open)(void* self, UInt32 flags);
  IOReturn (*close)(void* self);
  // A new queue on the open device, one reference owned by the caller; null
  // when the device is not open.
  IOHIDQueueInterface** (*allocQueue)(void* self);
};
