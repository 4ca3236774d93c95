// Owns the local message port "TESKAL_HID_MSG_PORT" and the thread whose run
// loop serves it, so that network-side device events are handled while the
// main thread runs the application event loop. The listener must outlive its
// port: the port's callout receives the listener as its info.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <pthread.h>

#include <mutex>

class NetworkEventListener {
 public:
  NetworkEventListener();
  ~NetworkEventListener();
  NetworkEventListener(const NetworkEventListener&) = delete;
  NetworkEventListener& operator=(const NetworkEventListener&) = delete;

  // Creates the port and, when that worked, starts the listener thread.
  void Start();
  // Closes the port, stops the thread's run loop and joins the thread. Safe
  // to call more than once. Always 0.
  int Stop();

  // The port's callout; runs on the listener thread, one message at a time,
  // and never returns reply data.
  static CFDataRef MessageCallout(CFMessagePortRef local, SInt32 msgid, CFDataRef data, void* info);

  // Acts on the last network report; 0 when a request was acted on, -1 when
  // the report was ignored or a scan was told to stop.
  int HandleReport();
  // Tells the Network Card Reader application about an inserted card.
  void HandleCardMessage();
  // The device address as dotted-decimal text, or null.
  CFStringRef CopyAddressString();

 private:
  // Lets the listener's tests reach the port and the thread fields, to end
  // the thread from outside as another part of the process could.
  friend struct NetworkEventListenerTestAccess;

  int CreatePort();
  int Run();
  static void* ThreadEntry(void* listener);

  pthread_t thread{};
  bool running;
  CFRunLoopRef runLoop;
  CFMessagePortRef port;
  UInt8 report[8];
  UInt8 ipAddress[4];
  SInt32 scanKind;
  SInt32 scanDirect;
  SInt32 scanRsln;
  SInt32 cardValue = 0;
  SInt32 dprtValue = 0;

  // The listener thread can end on its own at any moment after the port is
  // invalidated, while Stop reads the same fields on the main thread: this
  // lock keeps `port`, `runLoop` and `running` consistent between them, and
  // `threadStarted` (not `running`, which the thread clears itself) decides
  // the one join.
  std::mutex handOver;
  bool threadStarted = false;
};

// Whether the Network Card Reader application wants card-inserted events.
bool ShouldNotifyCardInserted();
