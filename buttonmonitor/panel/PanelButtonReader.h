// PanelButtonReader: finds the HID interface below the device's USB entry,
// finds the three elements that carry the panel's values, and runs an event
// queue on them whose events arrive on the main run loop, where the panel
// dispatch (PanelButtonDispatch.cpp) drains them. The USB attach watcher makes
// one reader per attached device and closes and destroys it on removal.
//
// The reader owns the master port, the device interface and the queue (with
// its event source in the main run loop) from a successful Start until Close;
// everything else Start obtains is given back before it returns.
#pragma once

#include <IOKit/IOKitLib.h>
#include <IOKit/hid/IOHIDLib.h>

#include <cstdint>

class PanelButtonReader {
 public:
  PanelButtonReader(int32_t vendorID, int32_t productID, int32_t kindUsage, int32_t directUsage, int32_t rslnUsage);
  ~PanelButtonReader();
  PanelButtonReader(const PanelButtonReader&) = delete;
  PanelButtonReader& operator=(const PanelButtonReader&) = delete;

  // 0 when a matching device's queue is running, -1 on every failure.
  int Start();
  // Gives back everything held; 0, or the result of giving back the master
  // port. Safe to call twice and after a failed Start.
  int Close();

  // The panel dispatch (PanelButtonDispatch.cpp).
  void HandleQueueEvent();
  int DrainQueue();

 private:
  // Lets the reader's tests drive the inner steps of Start and Close one at
  // a time and look at what each left behind.
  friend struct PanelButtonReaderTestAccess;

  int FindDevice();
  int SetUpDevice(io_service_t usbDevice);
  void WalkElements(CFTypeRef object);
  // CFArrayApplyFunction's callback for WalkElements; context the reader.
  static void WalkArrayValue(const void* value, void* reader);
  int AddQueueElements();
  void Stop();

  int32_t vendorID;
  int32_t productID;
  int32_t kindValue;
  int32_t directValue;
  int32_t rslnValue;
  int32_t kindUsage;
  int32_t directUsage;
  int32_t rslnUsage;
  mach_port_t masterPort;
  IOHIDDeviceInterface** deviceInterface;
  IOHIDQueueInterface** queue;
  IOHIDElementCookie kindCookie;
  IOHIDElementCookie directCookie;
  IOHIDElementCookie rslnCookie;
};

// The queue's callout: drains the queue of the reader passed as refcon.
void PanelButtonQueueCallout(void* target, IOReturn result, void* refcon, void* sender);

// Panel kinds with an action of their own; any other non-zero kind is a scan
// request.
constexpr int32_t kPanelKindImageCapture = 7;
constexpr int32_t kPanelKindRefreshDestinations = 8;
