// Named message ports: a local port receives messages sent to its name by any
// process of the same user on this machine; a remote port sends to one.
//
// A local port's messages are handled by its run-loop source: the callout runs
// on the thread whose loop holds that source, one message at a time, with the
// info of the port's context. A name can be held by one live port at a time.
// Invalidating a port (or releasing the last reference to a port that is still
// valid) gives up its name and takes its source out of every loop.
//
// The bytes that travel between sender and port are described in
// docs/message-port-protocol.md.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFRunLoop.h>

typedef double CFTimeInterval;

typedef struct __CFMessagePort* CFMessagePortRef;

// The port keeps info for its whole life: retain (when given) is called on it
// at creation and release when the port is freed. copyDescription is accepted
// but not used.
struct CFMessagePortContext {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
};

// Called for each message that reaches a local port. data is borrowed for the
// call; it is never null (a message without data gives empty data). The result, owned by the callee and
// released by the port, is the reply's data when the sender wants a reply;
// null means a reply without data.
typedef CFDataRef (*CFMessagePortCallBack)(CFMessagePortRef local, SInt32 msgid, CFDataRef data, void* info);

enum : SInt32 {
  kCFMessagePortSuccess = 0,
  kCFMessagePortSendTimeout = -1,
  kCFMessagePortReceiveTimeout = -2,
  kCFMessagePortIsInvalid = -3,
  kCFMessagePortTransportError = -4,
  kCFMessagePortBecameInvalidError = -5,
};

// The largest message data a port accepts, in bytes. Larger messages are
// refused by the sender and dropped by the port.
enum : CFIndex { kCFMessagePortMaxDataLength = 65536 };

CFTypeID CFMessagePortGetTypeID(void);

// A local port that holds name, owned by the caller. Null when the name is not
// a plain file name (empty, ".", "..", holding "/", or too long), when a live
// port already holds it, when the per-user runtime directory cannot be used,
// or when callout is null. shouldFreeInfo, when given, is set to false.
CFMessagePortRef CFMessagePortCreateLocal(CFAllocatorRef allocator, CFStringRef name, CFMessagePortCallBack callout,
                                          CFMessagePortContext* context, Boolean* shouldFreeInfo);
// A port connected to the live local port of that name, owned by the caller;
// null when there is none.
CFMessagePortRef CFMessagePortCreateRemote(CFAllocatorRef allocator, CFStringRef name);

// The local port's run-loop source, owned by the caller (every call gives the
// same source). Null for a remote or an invalid port.
CFRunLoopSourceRef CFMessagePortCreateRunLoopSource(CFAllocatorRef allocator, CFMessagePortRef local, CFIndex order);

// Makes the port invalid for good: a local port gives up its name and its
// source leaves every loop; a remote port closes its connection. From any
// thread; a callout running at that moment on the loop's thread finishes.
void CFMessagePortInvalidate(CFMessagePortRef port);
Boolean CFMessagePortIsValid(CFMessagePortRef port);
Boolean CFMessagePortIsRemote(CFMessagePortRef port);
// The port's name (borrowed).
CFStringRef CFMessagePortGetName(CFMessagePortRef port);

// Sends one message to a remote port, waiting at most sendTimeout seconds for
// room. With a reply mode (kCFRunLoopDefaultMode) it then waits at most
// rcvTimeout seconds for the reply and stores its data, owned by the caller,
// in *returnData (null when the callout returned null). Without a reply mode
// it returns as soon as the message is sent. data may be null.
SInt32 CFMessagePortSendRequest(CFMessagePortRef remote, SInt32 msgid, CFDataRef data, CFTimeInterval sendTimeout,
                                CFTimeInterval rcvTimeout, CFStringRef replyMode, CFDataRef* returnData);
