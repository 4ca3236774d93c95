#include "panel/PanelButtonReader.h"

#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOCFPlugIn.h>

namespace {

// One value of an element description as a 32-bit integer.
bool GetInt32(CFDictionaryRef element, CFStringRef key, SInt32* value) {
  CFTypeRef number = CFDictionaryGetValue(element, key);
  return number != nullptr && CFGetTypeID(number) == CFNumberGetTypeID() &&
         CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt32Type, value);
}

// Adds "key" = value to the matching dictionary; false when the number cannot
// be made.
bool SetMatchingNumber(CFMutableDictionaryRef matching, CFStringRef key, int32_t value) {
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
  if (number == nullptr) return false;
  CFDictionarySetValue(matching, key, number);
  CFRelease(number);
  return true;
}

CFRunLoopRef MainRunLoop() { return GetCFRunLoopFromEventLoop(GetMainEventLoop()); }

}  // namespace

PanelButtonReader::PanelButtonReader(int32_t vendor, int32_t product, int32_t kind, int32_t direct, int32_t rsln)
    : vendorID(vendor),
      productID(product),
      kindValue(0),
      directValue(0),
      rslnValue(0),
      kindUsage(kind),
      directUsage(direct),
      rslnUsage(rsln),
      masterPort(0),
      deviceInterface(nullptr),
      queue(nullptr),
      kindCookie(0),
      directCookie(0),
      rslnCookie(0) {}

PanelButtonReader::~PanelButtonReader() { Close(); }

int PanelButtonReader::Start() { return FindDevice() == 0 ? 0 : -1; }

int PanelButtonReader::FindDevice() {
  // The master port, held until Close.
  if (IOMasterPort(MACH_PORT_NULL, &masterPort) != KERN_SUCCESS) return -1;

  // USB devices with our identifiers.
  CFMutableDictionaryRef matching = IOServiceMatching("IOUSBDevice");
  if (matching == nullptr) return -1;
  if (!SetMatchingNumber(matching, CFSTR("idVendor"), vendorID) ||
      !SetMatchingNumber(matching, CFSTR("idProduct"), productID)) {
    CFRelease(matching);
    return -1;
  }

  // The dictionary is consumed here.
  io_iterator_t devices = 0;
  if (IOServiceGetMatchingServices(masterPort, matching, &devices) != KERN_SUCCESS) return -1;

  // The first device that can be set up wins; one whose setup fails is
  // passed over.
  bool setUp = false;
  while (!setUp) {
    io_service_t device = IOIteratorNext(devices);
    if (device == 0) break;
    setUp = SetUpDevice(device) == 0;
    IOObjectRelease(device);
  }

  IOObjectRelease(devices);
  return setUp ? 0 : -1;
}

int PanelButtonReader::SetUpDevice(io_service_t usbDevice) {
  // The panel's HID interface lies somewhere below the USB device.
  io_iterator_t below = 0;
  if (IORegistryEntryCreateIterator(usbDevice, kIOServicePlane, kIORegistryIterateRecursively, &below) !=
      KERN_SUCCESS) {
    return -1;
  }

  // The first HID entry.
  io_service_t hidEntry = 0;
  for (io_service_t entry = IOIteratorNext(below); entry != 0; entry = IOIteratorNext(below)) {
    if (IOObjectConformsTo(entry, "IOHIDDevice")) {
      hidEntry = entry;
      break;
    }
    IOObjectRelease(entry);
  }
  IOObjectRelease(below);
  if (hidEntry == 0) return -1;

  // Its element tree.
  CFTypeRef elements = IORegistryEntryCreateCFProperty(hidEntry, CFSTR("Elements"), kCFAllocatorDefault, 0);
  if (elements == nullptr) {
    IOObjectRelease(hidEntry);
    return -1;
  }

  // The cookies of our usages; one of the three is enough to go on.
  WalkElements(elements);
  CFRelease(elements);
  if (kindCookie == 0 && directCookie == 0 && rslnCookie == 0) {
    IOObjectRelease(hidEntry);
    return -1;
  }

  // The plug-in; its score is of no interest.
  IOCFPlugInInterface** plugIn = nullptr;
  SInt32 score = 0;
  IOReturn result = IOCreatePlugInInterfaceForService(hidEntry, kIOHIDDeviceUserClientTypeID, kIOCFPlugInInterfaceID,
                                                      &plugIn, &score);
  IOObjectRelease(hidEntry);
  if (result != kIOReturnSuccess || plugIn == nullptr) return -1;

  // The device interface. An interface left by an earlier device whose
  // setup failed is given back first, so that taking the field never drops a
  // reference.
  if (deviceInterface != nullptr) {
    (*deviceInterface)->close(deviceInterface);
    (*deviceInterface)->Release(deviceInterface);
    deviceInterface = nullptr;
  }
  HRESULT queried = (*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOHIDDeviceInterfaceID),
                                              reinterpret_cast<LPVOID*>(&deviceInterface));
  (*plugIn)->Release(plugIn);
  if (queried != S_OK || deviceInterface == nullptr) return -1;

  if ((*deviceInterface)->open(deviceInterface, 0) != kIOReturnSuccess) return -1;

  queue = (*deviceInterface)->allocQueue(deviceInterface);
  if (queue == nullptr) return -1;

  // The queue keeps up to eight events that arrive while the main thread is
  // busy. A queue that cannot be created gets no elements, but setup goes on.
  if ((*queue)->create(queue, 0, 8) == kIOReturnSuccess) AddQueueElements();

  // The event source goes into the main run loop, where the daemon's event
  // loop serves it.
  CFRunLoopSourceRef source = nullptr;
  (*queue)->createAsyncEventSource(queue, &source);
  if (source != nullptr) {
    CFRunLoopRef mainLoop = MainRunLoop();
    if (!CFRunLoopContainsSource(mainLoop, source, kCFRunLoopDefaultMode)) {
      CFRunLoopAddSource(mainLoop, source, kCFRunLoopDefaultMode);
    }
  }

  if ((*queue)->setEventCallout(queue, PanelButtonQueueCallout, nullptr, this) == kIOReturnSuccess &&
      (*queue)->start(queue) == kIOReturnSuccess) {
    return 0;
  }

  // A queue that cannot deliver is taken down again.
  Stop();
  return -1;
}

void PanelButtonReader::WalkArrayValue(const void* value, void* reader) {
  static_cast<PanelButtonReader*>(reader)->WalkElements(value);
}

void PanelButtonReader::WalkElements(CFTypeRef object) {
  if (object == nullptr) return;
  if (CFGetTypeID(object) == CFDictionaryGetTypeID()) {
    CFDictionaryRef element = static_cast<CFDictionaryRef>(object);
    // Only a dictionary with a "Size" describes an element of its own. All
    // three usages are compared, and a later match overwrites an earlier one.
    if (CFDictionaryContainsKey(element, CFSTR("Size"))) {
      SInt32 cookie = 0;
      SInt32 usage = 0;
      if (GetInt32(element, CFSTR("ElementCookie"), &cookie) && GetInt32(element, CFSTR("Usage"), &usage)) {
        if (kindUsage != 0 && kindUsage == usage) kindCookie = static_cast<IOHIDElementCookie>(cookie);
        if (directUsage != 0 && directUsage == usage) directCookie = static_cast<IOHIDElementCookie>(cookie);
        if (rslnUsage != 0 && rslnUsage == usage) rslnCookie = static_cast<IOHIDElementCookie>(cookie);
      }
    }
    // Its children, whether or not it matched.
    CFTypeRef children = CFDictionaryGetValue(element, CFSTR("Elements"));
    if (children != nullptr) WalkElements(children);
  } else if (CFGetTypeID(object) == CFArrayGetTypeID()) {
    CFArrayRef array = static_cast<CFArrayRef>(object);
    CFArrayApplyFunction(array, CFRangeMake(0, CFArrayGetCount(array)), WalkArrayValue, this);
  }
}

int PanelButtonReader::AddQueueElements() {
  // Without the kind there is nothing to act on. A configured usage whose
  // element was not found goes in with cookie 0; the first failure ends the
  // adding.
  if (kindUsage == 0) return -1;
  IOReturn result = (*queue)->addElement(queue, kindCookie, 0);
  if (result != kIOReturnSuccess) return result;
  if (directUsage != 0) {
    result = (*queue)->addElement(queue, directCookie, 0);
    if (result != kIOReturnSuccess) return result;
  }
  if (rslnUsage == 0) return 0;
  return (*queue)->addElement(queue, rslnCookie, 0);
}

void PanelButtonReader::Stop() {
  if (queue == nullptr) return;
  (*queue)->stop(queue);
  // Off the main run loop, and the reference from createAsyncEventSource
  // given back.
  CFRunLoopSourceRef source = (*queue)->getAsyncEventSource(queue);
  if (source != nullptr) {
    CFRunLoopRef mainLoop = MainRunLoop();
    if (CFRunLoopContainsSource(mainLoop, source, kCFRunLoopDefaultMode)) {
      CFRunLoopRemoveSource(mainLoop, source, kCFRunLoopDefaultMode);
    }
    CFRelease(source);
  }
  (*queue)->dispose(queue);
  (*queue)->Release(queue);
  queue = nullptr;
}

int PanelButtonReader::Close() {
  Stop();
  if (deviceInterface != nullptr) {
    (*deviceInterface)->close(deviceInterface);
    (*deviceInterface)->Release(deviceInterface);
    deviceInterface = nullptr;
  }
  if (masterPort != 0) {
    kern_return_t result = mach_port_deallocate(mach_task_self(), masterPort);
    masterPort = 0;
    return result;
  }
  return 0;
}
