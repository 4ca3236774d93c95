// System facts by selector.
#pragma once

#include <CoreFoundation/CFBase.h>

enum : OSType {
  gestaltSystemVersion = 0x73797376,  // 'sysv': the system version as BCD, 0x1049 for 10.4.9
};

enum : OSErr {
  gestaltUndefSelectorErr = -5551,
};

// Stores the answer for the selector in response. A selector this layer does
// not know, or a null response, gives gestaltUndefSelectorErr.
OSErr Gestalt(OSType selector, SInt32* response);
