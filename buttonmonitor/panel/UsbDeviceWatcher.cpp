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
  mach_port_t port = 0;
  if (IOMasterPort(MACH_PORT_NULL, &port) != KERN_SUCCESS || port == 0) return -1;

  // USB devices with the watched vendor and product identifiers.
  CFMutableDictionaryRef matching = IOServiceMatching("IOUSBDevice");
  if (matching == nullptr) {
    mach_port_deallocate(mach_task_self(), port);
    return -1;
  }

  SetMatchingNumber(matching, CFSTR("idVendor"), vendorID);
  SetMatchingNumber(matching, CFSTR("idProduct"), productID);

  notifyPort = IONotificationPortCreate(port);

  // The daemon calls Start on its main thread, so the notifications arrive
  // on the main run loop, where the readers' queues deliver too.
  notifyRunLoop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(notifyRunLoop, IONotificationPortGetRunLoopSource(notifyPort), kCFRunLoopDefaultMode);

  // The dictionary is consumed; a failure shows only as silence.
  IOServiceAddMatchingNotification(notifyPort, kIOFirstMatchNotification, matching, OnDeviceMatched, this,
                                   &matchIterator);

  // Serves the devices that are attached already, and arms the notification
  // for later arrivals by emptying its iterator.
  OnDeviceMatched(this, matchIterator);

  // The master port was needed only to make the notification port.
  mach_port_deallocate(mach_task_self(), port);

  return 0;
}

void UsbDeviceWatcher::OnDeviceMatched(void* refcon, io_iterator_t iterator) {
  UsbDeviceWatcher* watcher = static_cast<UsbDeviceWatcher*>(refcon);

  // When another program is scanning, the guard gives the network-scanning
  // flag back the value it had before this handler, once the handler ends.
  ScanFlagGuard guard;

  for (io_service_t device = IOIteratorNext(iterator); device != 0; device = IOIteratorNext(iterator)) {
    // A device on USB is not scanning over the network.
    ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanFalse);

    // One device at a time: while one is served, a further one is passed
    // over (see the class comment).
    if (watcher->reader != nullptr || watcher->interestNotification != 0) {
      IOObjectRelease(device);
      continue;
    }

    // The reader finds the device by itself through the identifiers; a reader
    // that fails to start just delivers nothing, so its result is not looked at.
    watcher->reader =
        new PanelButtonReader(kDeviceVendorID, kDeviceProductID, kPanelKindUsage, kPanelDirectUsage, kPanelRslnUsage);
    watcher->reader->Start();

    // The general-interest notification tells of the device's removal.
    kern_return_t registered = IOServiceAddInterestNotification(
        watcher->notifyPort, device, kIOGeneralInterest, OnDeviceInterest, watcher, &watcher->interestNotification);
    if (registered != KERN_SUCCESS) {
      // No removal notice would ever come, so the reader goes at once.
      watcher->interestNotification = 0;
      DropReader(watcher->reader);
    } else {
      // The panel shows the current destinations.
      ScannerLibrary library;
      if (library.Open() == 0) library.SendDestinationList();
      library.Close();
    }

    IOObjectRelease(device);
  }
  // The guard ends here.
}

void UsbDeviceWatcher::OnDeviceInterest(void* refcon, io_service_t, natural_t messageType, void*) {
  UsbDeviceWatcher* watcher = static_cast<UsbDeviceWatcher*>(refcon);
  // Only the removal matters; every other message is ignored.
  if (watcher == nullptr || messageType != kIOMessageServiceIsTerminated) return;
  IOObjectRelease(watcher->interestNotification);
  watcher->interestNotification = 0;
  DropReader(watcher->reader);
}

UsbDeviceWatcher::~UsbDeviceWatcher() {
  // Destroying the port takes its source off the run loop; the notifications
  // made on it stay handles to release.
  if (notifyPort != nullptr) {
    IONotificationPortDestroy(notifyPort);
    notifyPort = nullptr;
  }
  if (matchIterator != 0) {
    IOObjectRelease(matchIterator);
    matchIterator = 0;
  }
  if (interestNotification != 0) {
    IOObjectRelease(interestNotification);
    interestNotification = 0;
  }
  DropReader(reader);
  notifyRunLoop = nullptr;
}
