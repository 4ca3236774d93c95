#include "panel/UsbDeviceWatcher.h"

#include "core/DeviceIdentifiers.h"
#include "core/ScannerStatus.h"
#include "destinations/ScannerLibrary.h"

namespace {

void SetMatchingNumber(CFMutableDictionaryRef matching, CFStringRef key, int32_t value) {
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
  if (number == nullptr) return;
  CFDictionarySetValue(matching, key, number);
  CFRelease(number);
}

// Closes and destroys the reader and clears the field.
void DropReader(PanelButtonReader*& reader) {
  if (reader == nullptr) return;
  reader->Close();
  delete reader;
  reader = nullptr;
}

}  // namespace

UsbDeviceWatcher::UsbDeviceWatcher(int32_t vendor, int32_t product)
    : notifyPort(nullptr),
      notifyRunLoop(nullptr),
      matchIterator(0),
      interestNotification(0),
      vendorID(vendor),
      productID(product),
      reader(nullptr) {}

int UsbDeviceWatcher::Start() {
  // 1.
  mach_port_t port = 0;
  if (IOMasterPort(MACH_PORT_NULL, &port) != KERN_SUCCESS || port == 0) return -1;

  // 2.
  CFMutableDictionaryRef matching = IOServiceMatching("IOUSBDevice");
  if (matching == nullptr) {
    mach_port_deallocate(mach_task_self(), port);
    return -1;
  }

  // 3.
  SetMatchingNumber(matching, CFSTR("idVendor"), vendorID);
  SetMatchingNumber(matching, CFSTR("idProduct"), productID);

  // 4.
  notifyPort = IONotificationPortCreate(port);

  // 5. The daemon calls Start on its main thread, so this is the main loop.
  notifyRunLoop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(notifyRunLoop, IONotificationPortGetRunLoopSource(notifyPort), kCFRunLoopDefaultMode);

  // 6. The dictionary is consumed; a failure shows only as silence.
  IOServiceAddMatchingNotification(notifyPort, kIOFirstMatchNotification, matching, OnDeviceMatched, this,
                                   &matchIterator);

  // 7. Devices already attached, and arming the notification by emptying
  // its iterator.
  OnDeviceMatched(this, matchIterator);

  // 8.
  mach_port_deallocate(mach_task_self(), port);

  // 9.
  return 0;
}

void UsbDeviceWatcher::OnDeviceMatched(void* refcon, io_iterator_t iterator) {
  UsbDeviceWatcher* watcher = static_cast<UsbDeviceWatcher*>(refcon);

  // 1.
  ScanFlagGuard guard;

  // 2.
  for (io_service_t device = IOIteratorNext(iterator); device != 0; device = IOIteratorNext(iterator)) {
    // a.
    ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanFalse);

    // One device at a time: while one is served, a further one is passed
    // over (see the class comment).
    if (watcher->reader != nullptr || watcher->interestNotification != 0) {
      IOObjectRelease(device);
      continue;
    }

    // b., c. The reader finds the device by itself; its result is not looked at.
    watcher->reader = new PanelButtonReader(kDeviceVendorID, kDeviceProductID, 8, 9, 3);
    watcher->reader->Start();

    // d.
    kern_return_t registered =
        IOServiceAddInterestNotification(watcher->notifyPort, device, kIOGeneralInterest, OnDeviceInterest, watcher,
                                         &watcher->interestNotification);
    if (registered != KERN_SUCCESS) {
      // e. No removal notice would ever come, so the reader goes at once.
      watcher->interestNotification = 0;
      DropReader(watcher->reader);
    } else {
      // f. The panel shows the current destinations.
      ScannerLibrary library;
      if (library.Open() == 0) library.SendDestinationList();
      library.Close();
    }

    // g.
    IOObjectRelease(device);
  }
  // 3. The guard ends here.
}

void UsbDeviceWatcher::OnDeviceInterest(void* refcon, io_service_t, natural_t messageType, void*) {
  UsbDeviceWatcher* watcher = static_cast<UsbDeviceWatcher*>(refcon);
  // 1.
  if (watcher == nullptr || messageType != kIOMessageServiceIsTerminated) return;
  // 2.
  IOObjectRelease(watcher->interestNotification);
  watcher->interestNotification = 0;
  // 3.
  DropReader(watcher->reader);
}

UsbDeviceWatcher::~UsbDeviceWatcher() {
  // 1.
  if (notifyPort != nullptr) {
    IONotificationPortDestroy(notifyPort);
    notifyPort = nullptr;
  }
  // 2.
  if (matchIterator != 0) {
    IOObjectRelease(matchIterator);
    matchIterator = 0;
  }
  // 3.
  if (interestNotification != 0) {
    IOObjectRelease(interestNotification);
    interestNotification = 0;
  }
  // 4.
  DropReader(reader);
  // 5.
  notifyRunLoop = nullptr;
}
