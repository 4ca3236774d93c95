// Opening Image Capture through the C library's command runner, found by name
// in the system's System.framework.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

// Runs "open /Applications/Image\ Capture.app" through the shell; the
// command's status, or an error when the framework or "system" is missing.
int OpenImageCapture();

// Creates the bundle of the named framework in the system's frameworks folder
// and loads its code. 0 with *bundle owned by the caller; otherwise an error
// code and *bundle null (-1 when bundle is null).
int OpenFrameworkByName(CFStringRef name, CFBundleRef* bundle);
