// Plug-in interfaces for registry entries: the way to a device's user-client
// interfaces (see IOKit/hid/IOHIDLib.h).
#pragma once

#include <CoreFoundation/CFPlugInCOM.h>
#include <IOKit/IOKitLib.h>

#define kIOCFPlugInInterfaceID                                                                                    \
  CFUUIDGetConstantUUIDWithBytes(nullptr, 0xC2, 0x44, 0xE8, 0x58, 0x10, 0x9C, 0x11, 0xD4, 0x91, 0xD4, 0x00, 0x50, \
                                 0xE4, 0xC6, 0x42, 0x6F)

// The plug-in of a service. QueryInterface with an interface ID of the
// plug-in's type gives that interface; Release gives the plug-in back.
struct IOCFPlugInInterface {
  IUNKNOWN_C_GUTS;
  UInt16 version;
  UInt16 revision;
};

// The plug-in of pluginType for the service, with one reference owned by the
// caller, and its score. interfaceType must be kIOCFPlugInInterfaceID.
// kIOReturnUnsupported when the service offers no plug-in of that type.
kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType, CFUUIDRef interfaceType,
                                                IOCFPlugInInterface*** theInterface, SInt32* theScore);
