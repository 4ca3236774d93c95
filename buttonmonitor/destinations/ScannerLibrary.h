// The bridge to the maker's scanner library, a library bundle that the daemon
// loads at run time. One object serves one short use on one thread: open, one
// call, close, destroy. The object owns the library's URL until it is
// destroyed and the bundle from Load until Close; the library's code stays
// loaded only while some object holds it open.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>

class ScannerLibrary {
 public:
  ScannerLibrary();
  ~ScannerLibrary();
  ScannerLibrary(const ScannerLibrary&) = delete;
  ScannerLibrary& operator=(const ScannerLibrary&) = delete;

  // 0, or coreFoundationUnknownErr when the library is not found or its code
  // does not load.
  OSStatus Open();
  // The result of the library's "EndNetworkScan", or 0 when it has none.
  int32_t EndNetworkScan();
  // Pushes the destination list to the device's panel; always 0.
  OSStatus SendDestinationList();
  // Gives back the scanner handle and the bundle; safe to call twice and after
  // a failed Open.
  void Close();

 private:
  // The entry points of the scanner library, as it exports them.
  using EnableScannerExProc = int32_t (*)(int32_t vendorID, int32_t productID);
  using DisableScannerProc = int32_t (*)(int32_t handle);
  using DeviceParameterSetProc = int32_t (*)(int32_t handle, int32_t parameter, int32_t stringCount, void* packet,
                                             int32_t packetSize);
  using ScanVersionProc = int32_t (*)(int32_t handle, uint8_t* byte1, uint8_t* byte2, uint8_t* byte3);
  using EndNetworkScanProc = int32_t (*)(int32_t handle);

  OSStatus Locate();
  OSStatus Load();

  CFURLRef libraryURL;
  CFBundleRef bundle;
  int32_t scannerHandle;
  EnableScannerExProc EnableScannerEx;
  DisableScannerProc DisableScanner;
  DeviceParameterSetProc DeviceParameterSet;
  ScanVersionProc ScanVersion;
  EndNetworkScanProc EndNetworkScanEntry;
  // Whether this object's load of the bundle's code succeeded: the bundle
  // object is shared with any other open ScannerLibrary, so Close must give
  // back only a load that this object took.
  bool codeLoaded;
};
