// Message types delivered to general-interest notifications.
#pragma once

#include <IOKit/IOReturn.h>

typedef UInt32 natural_t;

enum : natural_t {
  // The service has gone away (the device was removed).
  kIOMessageServiceIsTerminated = 0xE0000010,
  // Sent to general-interest notifications by a device simulator on request;
  // no part of this layer acts on it. The value is ours.
  kIOMessageServiceIsSuspended = 0xE0000020,
};
