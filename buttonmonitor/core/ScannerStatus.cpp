/*
 * Reads and writes single values in one preference domain, and lets a guard object put the network
 * flag back at the end of a scope. The guard copies both flags on construction and decides in its
 * destructor from those copies alone, so a scan that starts in between does not trigger the
 * restore.
 */
#include "core/ScannerStatus.h"

namespace {

CFStringRef StatusDomain() { return CFSTR("com.brevock.aio.scannerlib.c36"); }

}  // namespace

void ScannerStatus::SetValue(CFStringRef key, CFPropertyListRef value) {
  CFPreferencesSynchronize(StatusDomain(), kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
  CFPreferencesSetValue(key, value, StatusDomain(), kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
  CFPreferencesSynchronize(StatusDomain(), kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
}

CFPropertyListRef ScannerStatus::CopyValue(CFStringRef key) {
  CFPreferencesSynchronize(StatusDomain(), kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
  CFPropertyListRef value =
      CFPreferencesCopyValue(key, StatusDomain(), kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
  CFPreferencesSynchronize(StatusDomain(), kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
  return value;
}

ScanFlagGuard::ScanFlagGuard()
    : savedNetworkFlag(ScannerStatus::CopyValue(kStatusKeyIsNetworkScanning)),
      savedScanningFlag(ScannerStatus::CopyValue(kStatusKeyIsCurrentlyScanning)) {}

ScanFlagGuard::~ScanFlagGuard() {
  // A property list can hold another type under this key, and CFBooleanGetValue accepts only a
  // boolean, hence the type test first.
  if (savedScanningFlag != nullptr && CFGetTypeID(savedScanningFlag) == CFBooleanGetTypeID() &&
      CFBooleanGetValue(static_cast<CFBooleanRef>(savedScanningFlag))) {
    ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, savedNetworkFlag);
  }
  // Both copies are owned and may be null, which CFRelease does not accept. They go last because
  // SetValue above still uses the network flag.
  if (savedScanningFlag != nullptr) CFRelease(savedScanningFlag);
  if (savedNetworkFlag != nullptr) CFRelease(savedNetworkFlag);
}
