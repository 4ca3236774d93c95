// Reaches the private state of the panel's reader and watcher, each of which
// declares its accessor a friend: the inner steps of the reader's Start and
// Close, the cookies and values it holds, and what the watcher has set up.
// Shared by the panel's tests and the element-walk fuzz target.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/hid/IOHIDLib.h>

#include <cstdint>

#include "panel/PanelButtonReader.h"
#include "panel/UsbDeviceWatcher.h"

struct PanelButtonReaderTestAccess {
  static void Stop(PanelButtonReader& reader) { reader.Stop(); }
  static void WalkElements(PanelButtonReader& reader, CFTypeRef tree) { reader.WalkElements(tree); }

  static int32_t& KindValue(PanelButtonReader& reader) { return reader.kindValue; }
  static int32_t& DirectValue(PanelButtonReader& reader) { return reader.directValue; }
  static int32_t& RslnValue(PanelButtonReader& reader) { return reader.rslnValue; }
  static IOHIDElementCookie KindCookie(const PanelButtonReader& reader) { return reader.kindCookie; }
  static IOHIDElementCookie DirectCookie(const PanelButtonReader& reader) { return reader.directCookie; }
  static IOHIDElementCookie RslnCookie(const PanelButtonReader& reader) { return reader.rslnCookie; }
  static mach_port_t MasterPort(const PanelButtonReader& reader) { return reader.masterPort; }
  static IOHIDDeviceInterface** DeviceInterface(const PanelButtonReader& reader) { return reader.deviceInterface; }
  static IOHIDQueueInterface** Queue(const PanelButtonReader& reader) { return reader.queue; }
};

struct UsbDeviceWatcherTestAccess {
  static PanelButtonReader* Reader(const UsbDeviceWatcher& watcher) { return watcher.reader; }
  static IONotificationPortRef NotifyPort(const UsbDeviceWatcher& watcher) { return watcher.notifyPort; }
  static CFRunLoopRef NotifyRunLoop(const UsbDeviceWatcher& watcher) { return watcher.notifyRunLoop; }
  static io_iterator_t MatchIterator(const UsbDeviceWatcher& watcher) { return watcher.matchIterator; }
  static io_object_t InterestNotification(const UsbDeviceWatcher& watcher) { return watcher.interestNotification; }
};
