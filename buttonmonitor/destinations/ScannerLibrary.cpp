#include "destinations/ScannerLibrary.h"

#include <Carbon/Files.h>

#include "core/DeviceIdentifiers.h"
#include "core/ScannerStatus.h"

namespace {

// A directory URL for name under base.
CFURLRef CreateDirectoryURL(CFStringRef name, CFURLRef base) {
  return CFURLCreateWithFileSystemPathRelativeToBase(kCFAllocatorDefault, name, kCFURLPOSIXPathStyle, true, base);
}

// Entry points are looked up as untyped addresses and called with the types
// that the library exports them with.
template <typename Proc>
Proc EntryPoint(CFBundleRef bundle, CFStringRef name) {
  return reinterpret_cast<Proc>(CFBundleGetFunctionPointerForName(bundle, name));
}

}  // namespace

ScannerLibrary::ScannerLibrary()
    : libraryURL(nullptr),
      bundle(nullptr),
      scannerHandle(0),
      EnableScannerEx(nullptr),
      DisableScanner(nullptr),
      DeviceParameterSet(nullptr),
      ScanVersion(nullptr),
      EndNetworkScanEntry(nullptr),
      codeLoaded(false) {}

ScannerLibrary::~ScannerLibrary() {
  if (libraryURL != nullptr) CFRelease(libraryURL);
  // The bundle is released without unloading: Close unloads.
  if (bundle != nullptr) CFRelease(bundle);
}

OSStatus ScannerLibrary::Locate() {
  // The library lies below the system disk's Application Support folder.
  FSRef folder;
  OSErr err = FSFindFolder(kOnSystemDisk, kApplicationSupportFolderType, kDontCreateFolder, &folder);
  if (err != noErr) return err;

  // Application Support/Brevock/<series bundle>/<its shared support>/<library bundle>;
  // any part that cannot be had leaves libraryURL null.
  if (CFURLRef folderURL = CFURLCreateFromFSRef(kCFAllocatorDefault, &folder)) {
    CFURLRef brevockURL = CreateDirectoryURL(CFSTR("Brevock"), folderURL);
    CFRelease(folderURL);
    if (brevockURL != nullptr) {
      CFURLRef seriesURL = CreateDirectoryURL(CFSTR("Z417-Z619 Series Scanner.bundle"), brevockURL);
      if (seriesURL != nullptr) {
        // The series bundle only names its shared-support folder; its code
        // is never loaded.
        if (CFBundleRef series = CFBundleCreate(kCFAllocatorDefault, seriesURL)) {
          if (CFURLRef sharedSupportURL = CFBundleCopySharedSupportURL(series)) {
            libraryURL = CreateDirectoryURL(CFSTR("Z417-Z619ScannerLib.bundle"), sharedSupportURL);
            CFRelease(sharedSupportURL);
          }
          CFRelease(series);
        }
        CFRelease(seriesURL);
      }
      CFRelease(brevockURL);
    }
  }

  return libraryURL == nullptr ? coreFoundationUnknownErr : noErr;
}

OSStatus ScannerLibrary::Load() {
  // Callers only tell found from not found, so the reason is not passed on.
  if (Locate() != noErr) return coreFoundationUnknownErr;

  bundle = CFBundleCreate(kCFAllocatorDefault, libraryURL);
  if (bundle == nullptr) return coreFoundationUnknownErr;

  // The bundle stays held on failure; Close or the destructor releases it.
  if (!CFBundleLoadExecutable(bundle)) return coreFoundationUnknownErr;
  codeLoaded = true;

  // A missing entry point is no error; each use tests its own.
  EnableScannerEx = EntryPoint<EnableScannerExProc>(bundle, CFSTR("EnableScannerEx"));
  DisableScanner = EntryPoint<DisableScannerProc>(bundle, CFSTR("DisableScanner"));
  DeviceParameterSet = EntryPoint<DeviceParameterSetProc>(bundle, CFSTR("DeviceParameterSet"));
  ScanVersion = EntryPoint<ScanVersionProc>(bundle, CFSTR("ScanVersion"));
  EndNetworkScanEntry = EntryPoint<EndNetworkScanProc>(bundle, CFSTR("EndNetworkScan"));

  return noErr;
}

OSStatus ScannerLibrary::Open() {
  OSStatus err = Load();
  if (err != noErr) return err;

  // A handle of 0 is no error: later calls pass it on as it is, and Close
  // then has nothing to disable.
  if (EnableScannerEx != nullptr) scannerHandle = EnableScannerEx(kDeviceVendorID, kDeviceProductID);

  return noErr;
}

void ScannerLibrary::Close() {
  if (scannerHandle != 0 && DisableScanner != nullptr) {
    DisableScanner(scannerHandle);
    scannerHandle = 0;
  }

  // The unload gives back this object's load only: another thread's
  // object on the same bundle keeps the code loaded.
  if (bundle != nullptr) {
    if (codeLoaded) CFBundleUnloadExecutable(bundle);
    codeLoaded = false;
    CFRelease(bundle);
    bundle = nullptr;
  }

  // libraryURL stays until the destructor.
}

int32_t ScannerLibrary::EndNetworkScan() {
  if (EndNetworkScanEntry == nullptr) return 0;

  // Only a library that can end the scan changes the status, and it does so
  // before the call: the network flag set, the remote address cleared.
  ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanTrue);
  ScannerStatus::SetValue(kStatusKeyRemoteIPAddress, CFSTR(""));

  return EndNetworkScanEntry(scannerHandle);
}
