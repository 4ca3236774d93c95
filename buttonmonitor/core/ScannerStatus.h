// The status values that the daemon shares with the scanner library and the
// programs that use it, kept in the library's preference domain for the
// current user and host. Every call synchronizes the domain before and after,
// so a value another process wrote is seen at once and ours reaches it at once.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

class ScannerStatus {
 public:
  // Stores value under key; a null value removes the key.
  static void SetValue(CFStringRef key, CFPropertyListRef value);
  // The stored value, owned by the caller, or null when the key is absent.
  static CFPropertyListRef CopyValue(CFStringRef key);
};

// Saves "IsNetworkScanning" and "IsCurrentlyScanning" when a handler begins and,
// when another program reported a scan in progress at that moment, puts the
// saved network flag back when the handler ends (absence included).
class ScanFlagGuard {
 public:
  ScanFlagGuard();
  ~ScanFlagGuard();
  ScanFlagGuard(const ScanFlagGuard&) = delete;
  ScanFlagGuard& operator=(const ScanFlagGuard&) = delete;

 private:
  CFPropertyListRef savedNetworkFlag;
  CFPropertyListRef savedScanningFlag;
};

// The keys of the status domain.
#define kStatusKeyScanDataMessagePort CFSTR("SCAN_DATA_MESSAGE_PORT")
#define kStatusKeyIsNetworkScanning CFSTR("IsNetworkScanning")
#define kStatusKeyIsCurrentlyScanning CFSTR("IsCurrentlyScanning")
#define kStatusKeyRemoteIPAddress CFSTR("RemoteIPAddress")
#define kStatusKeyUniqueNumber CFSTR("UNIQUE_NUMBER")
