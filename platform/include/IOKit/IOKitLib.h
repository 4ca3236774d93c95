// The I/O Registry and its notifications.
//
// The registry holds one entry per attached device and two below it: the
// device itself (class "IOUSBDevice", properties "idVendor", "idProduct",
// "USB Product Name"), its interface ("IOUSBInterface") and the interface's HID
// device ("IOHIDDevice", properties "VendorID", "ProductID", "Product" and the
// element tree "Elements"). Devices come from the layer's device backend; a
// device that goes away is no longer matched, and entries that a caller still
// holds keep their properties.
//
// Objects (entries, iterators, notifications, the master port) are counted
// handles: each Copy, Create, Get-by-iteration or Add call hands the caller one
// reference, which IOObjectRelease (for the master port mach_port_deallocate)
// gives back. Handle values are never reused, so releasing one twice fails
// with kIOReturnBadArgument instead of hitting another object.
//
// Notifications are delivered on the run loop that holds the notification
// port's source, one callback at a time. A first-match notification reports
// new devices only when its iterator has been emptied since the last report
// (calling IOIteratorNext until it returns 0 arms it); devices that arrive
// meanwhile wait in the iterator. A general-interest notification receives
// kIOMessageServiceIsTerminated once when its device goes away.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFRunLoop.h>
#include <IOKit/IOMessage.h>
#include <IOKit/IOReturn.h>
#include <mach/mach.h>

typedef mach_port_t io_object_t;
typedef io_object_t io_service_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_registry_entry_t;
typedef int boolean_t;
typedef UInt32 IOOptionBits;

typedef struct IONotificationPort* IONotificationPortRef;

typedef void (*IOServiceMatchingCallback)(void* refcon, io_iterator_t iterator);
typedef void (*IOServiceInterestCallback)(void* refcon, io_service_t service, natural_t messageType,
                                          void* messageArgument);

#define kIOFirstMatchNotification "IOServiceFirstMatch"
#define kIOGeneralInterest "IOGeneralInterest"
#define kIOServicePlane "IOService"
// The matching-dictionary key that names the class a service must belong to.
#define kIOProviderClassKey "IOProviderClass"

enum : IOOptionBits {
  kIORegistryIterateRecursively = 0x00000001,
  kIORegistryIterateParents = 0x00000002,
};

// The master port, one reference owned by the caller (mach_port_deallocate).
// bootstrapPort must be MACH_PORT_NULL.
kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t* masterPort);

// A new matching dictionary {"IOProviderClass": name}, owned by the caller;
// null when name is null. Callers add property values that a service must
// equal (CFEqual).
CFMutableDictionaryRef IOServiceMatching(const char* name);
// An iterator over the services attached now that match. The dictionary is
// consumed (released) on every path.
kern_return_t IOServiceGetMatchingServices(mach_port_t masterPort, CFDictionaryRef matching, io_iterator_t* existing);

// The next object, owned by the caller, or 0 at the end. An iterator hands
// each object out once and keeps nothing of it.
io_object_t IOIteratorNext(io_iterator_t iterator);

kern_return_t IOObjectRetain(io_object_t object);
kern_return_t IOObjectRelease(io_object_t object);
// True when the object is a registry entry of that class or a subclass.
boolean_t IOObjectConformsTo(io_object_t object, const char* className);

// An iterator over the entry's children in the plane ("IOService"), or over all
// its descendants, depth first, with kIORegistryIterateRecursively.
kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const char* plane, IOOptionBits options,
                                            io_iterator_t* iterator);
// A property of the entry, owned by the caller; null when absent.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef allocator,
                                          IOOptionBits options);

// A port on which notifications are delivered, watching the device backend.
// Null when masterPort is not a master port.
IONotificationPortRef IONotificationPortCreate(mach_port_t masterPort);
// Takes the port's source out of every run loop and frees the port. The
// notifications made on it stay valid handles (they simply never fire) until
// their owners release them. Accepts null.
void IONotificationPortDestroy(IONotificationPortRef notify);
// The port's run-loop source, borrowed from the port.
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);

// Only kIOFirstMatchNotification is supported. The iterator (owned by the
// caller; releasing it ends the notification) first holds the services that
// match now. The dictionary is consumed on every path.
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const char* notificationType,
                                               CFDictionaryRef matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* notification);
// Only kIOGeneralInterest is supported. The notification (owned by the caller)
// keeps its own reference to the service.
kern_return_t IOServiceAddInterestNotification(IONotificationPortRef notifyPort, io_service_t service,
                                               const char* interestType, IOServiceInterestCallback callback,
                                               void* refCon, io_object_t* notification);
