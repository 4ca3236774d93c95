/*
 * Counts how often one USB device, matched by vendor and product number, arrives and goes away.
 * The constructor registers for matches on the current thread's run loop, so later callbacks come
 * only while that loop runs in the default mode. Each arrival adds a watch on the device, and its
 * termination counts as a removal and drops the watches.
 */
#include "ArrivalWatcher.h"

#include <CoreFoundation/CoreFoundation.h>

namespace testing_support {
namespace {

void SetNumber(CFMutableDictionaryRef matching, CFStringRef key, SInt32 value) {
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
  CFDictionarySetValue(matching, key, number);
  CFRelease(number);
}

}  // namespace

ArrivalWatcher::ArrivalWatcher() {
  if (IOMasterPort(MACH_PORT_NULL, &master_) != KERN_SUCCESS) return;
  port_ = IONotificationPortCreate(master_);
  if (port_ == nullptr) return;
  CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port_), kCFRunLoopDefaultMode);
  CFMutableDictionaryRef matching = IOServiceMatching("IOUSBDevice");
  SetNumber(matching, CFSTR("idVendor"), 0x2FB7);
  SetNumber(matching, CFSTR("idProduct"), 0x0417);
  // This call consumes the reference to the matching dictionary, so it is not released here.
  if (IOServiceAddMatchingNotification(port_, kIOFirstMatchNotification, matching, OnMatch, this, &matchIterator_) !=
      kIOReturnSuccess) {
    matchIterator_ = 0;
    return;
  }
  // Counts devices already attached, and empties the iterator, without which no later arrival
  // would be notified.
  OnMatch(this, matchIterator_);
}

ArrivalWatcher::~ArrivalWatcher() {
  if (port_ != nullptr) IONotificationPortDestroy(port_);
  if (matchIterator_ != 0) IOObjectRelease(matchIterator_);
  for (io_object_t interest : interests_) IOObjectRelease(interest);
  if (master_ != 0) mach_port_deallocate(mach_task_self(), master_);
}

void ArrivalWatcher::OnMatch(void* refcon, io_iterator_t iterator) {
  auto* self = static_cast<ArrivalWatcher*>(refcon);
  for (io_object_t device = IOIteratorNext(iterator); device != 0; device = IOIteratorNext(iterator)) {
    self->arrivals_++;
    io_object_t interest = 0;
    if (IOServiceAddInterestNotification(self->port_, device, kIOGeneralInterest, OnInterest, self, &interest) ==
        kIOReturnSuccess) {
      // The watch lasts only as long as this object is held.
      self->interests_.push_back(interest);
    }
    IOObjectRelease(device);
  }
}

void ArrivalWatcher::OnInterest(void* refcon, io_service_t, natural_t message, void*) {
  auto* self = static_cast<ArrivalWatcher*>(refcon);
  if (message != kIOMessageServiceIsTerminated) return;
  self->removals_++;
  // One device at a time in these tests, so the removal ends every watch.
  for (io_object_t interest : self->interests_) IOObjectRelease(interest);
  // Emptied so that the destructor does not release them again.
  self->interests_.clear();
}

}  // namespace testing_support
