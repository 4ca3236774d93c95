// Result codes of the IOKit calls. kIOReturnUnderrun is the value that callers
// compare against; the others are this layer's own, in the same range.
#pragma once

#include <mach/mach.h>

typedef kern_return_t IOReturn;

enum : IOReturn {
  kIOReturnSuccess = 0,
  kIOReturnError = (IOReturn)0xE00002BC,        // general failure
  kIOReturnNoMemory = (IOReturn)0xE00002BD,     // allocation refused
  kIOReturnNoResources = (IOReturn)0xE00002BE,  // a descriptor or socket could not be had
  kIOReturnBadArgument = (IOReturn)0xE00002C2,  // missing or invalid argument
  kIOReturnUnsupported = (IOReturn)0xE00002C7,  // not something this layer does
  kIOReturnNoDevice = (IOReturn)0xE00002C0,     // the device is gone
  kIOReturnNotOpen = (IOReturn)0xE00002CD,      // the device or queue has not been opened or created
  kIOReturnNotReady = (IOReturn)0xE00002D8,     // asked too early (start before create …)
  kIOReturnUnderrun = (IOReturn)0xE00002E7,     // the queue is empty
};
