// UsbDeviceWatcher: notices the device's arrival on USB and its removal. For
// each arrival it resets the network-scanning flag, starts a panel-button
// reader, registers for the device's removal and pushes the destination list;
// on removal it closes and destroys the reader. The daemon's entry owns one
// watcher for the process's life; the watcher owns at most one reader.
//
// One device is served at a time. A further matching device that arrives
// while one is served gets its flag reset and is then passed over: the
// served device keeps its reader and its removal notice. The reader finds its
// device by the identifiers alone, so a second reader could end up reading
// the first device, and a removal notice must only ever close the reader of
// the device that was removed.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <cstdint>

#include "panel/PanelButtonReader.h"

class UsbDeviceWatcher {
 public:
  UsbDeviceWatcher(int32_t vendorID, int32_t productID);
  ~UsbDeviceWatcher();
  UsbDeviceWatcher(const UsbDeviceWatcher&) = delete;
  UsbDeviceWatcher& operator=(const UsbDeviceWatcher&) = delete;

  // 0 when the first-match notification is set up on the calling thread's
  // run loop, -1 when not.
  int Start();

  // The notification callbacks, refcon the watcher.
  static void OnDeviceMatched(void* refcon, io_iterator_t iterator);
  static void OnDeviceInterest(void* refcon, io_service_t service, natural_t messageType, void* argument);

 private:
  // Lets the watcher's tests see the notifications and the reader it holds.
  friend struct UsbDeviceWatcherTestAccess;

  IONotificationPortRef notifyPort;
  CFRunLoopRef notifyRunLoop;
  io_iterator_t matchIterator;
  io_object_t interestNotification;
  int32_t vendorID;
  int32_t productID;
  PanelButtonReader* reader;
};
