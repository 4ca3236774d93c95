// What a panel report leads to: the queue's callout drains every pending
// event into the reader's three value slots, then acts once on the kind.
#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>

#include "core/PeerEventSender.h"
#include "core/ScannerStatus.h"
#include "destinations/ScannerLibrary.h"
#include "panel/OpenImageCapture.h"
#include "panel/PanelButtonReader.h"

void PanelButtonQueueCallout(void*, IOReturn, void* refcon, void*) {
  static_cast<PanelButtonReader*>(refcon)->HandleQueueEvent();
}

int PanelButtonReader::DrainQueue() {
  // 1. A slot without an element reads -1, which leaves its parameter out of
  // a scan request.
  kindValue = 0;
  directValue = directUsage == 0 ? -1 : 0;
  rslnValue = rslnUsage == 0 ? -1 : 0;

  // 2.
  if (queue == nullptr) return -1;

  for (;;) {
    // 3. Without waiting.
    IOHIDEventStruct event{};
    IOReturn result = (*queue)->getNextEvent(queue, &event, 0, 0);
    if (result == kIOReturnUnderrun) return 0;
    if (result != kIOReturnSuccess) return result;

    // 4. The first cookie that is equal picks the slot.
    int32_t* slot = nullptr;
    if (event.elementCookie == kindCookie) {
      slot = &kindValue;
    } else if (event.elementCookie == directCookie) {
      slot = &directValue;
    } else if (event.elementCookie == rslnCookie) {
      slot = &rslnValue;
    }
    if (slot == nullptr) continue;

    // 5. A zero never clears a slot: a release does not undo its press.
    int32_t lowByte = event.value & 0xFF;
    if (lowByte != 0) *slot = lowByte;
  }
}

void PanelButtonReader::HandleQueueEvent() {
  // 1.
  ScanFlagGuard guard;

  // 2.
  if (DrainQueue() != 0) return;  // 5. the guard ends here

  // 3.
  ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanFalse);

  // 4.
  switch (kindValue) {
    case 0:
      break;
    case kPanelKindImageCapture:
      OpenImageCapture();
      break;
    case kPanelKindRefreshDestinations: {
      ScannerLibrary library;
      if (library.Open() == 0) library.SendDestinationList();
      library.Close();
      break;  // the library object is destroyed here
    }
    default: {
      PeerEventSender sender(kindValue, directValue, rslnValue, false, nullptr);
      sender.SendScanEvent();
      break;  // the sender is destroyed here
    }
  }
  // 5. The guard ends here.
}

int OpenImageCapture() {
  // 1.
  CFBundleRef bundle = nullptr;
  int err = OpenFrameworkByName(CFSTR("System.framework"), &bundle);
  if (err != 0) return err;

  // 2. The C library's command runner, looked up anew on each use.
  using SystemFunction = int (*)(const char* command);
  SystemFunction runCommand =
      reinterpret_cast<SystemFunction>(CFBundleGetFunctionPointerForName(bundle, CFSTR("system")));
  if (runCommand == nullptr) {
    CFRelease(bundle);
    return -1;
  }

  // 3. The command goes through the shell, hence the escaped blank.
  CFMutableStringRef command = CFStringCreateMutable(kCFAllocatorDefault, 0);
  CFStringAppendCString(command, "open /Applications/Image\\ Capture.app", kCFStringEncodingMacRoman);
  char buffer[255] = {};
  CFStringGetCString(command, buffer, sizeof buffer, kCFStringEncodingMacRoman);

  // 4. Returns once `open` has returned; Image Capture itself is not awaited.
  int status = runCommand(buffer);

  // 5.
  CFRelease(command);
  CFRelease(bundle);
  // 6.
  return status;
}

int OpenFrameworkByName(CFStringRef name, CFBundleRef* bundle) {
  // 1.
  if (bundle == nullptr) return -1;
  *bundle = nullptr;

  // 2.
  FSRef folder;
  OSErr err = FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, kCreateFolder, &folder);
  if (err != noErr) return err;

  // 3. to 6.
  CFURLRef folderURL = CFURLCreateFromFSRef(kCFAllocatorSystemDefault, &folder);
  CFURLRef bundleURL = nullptr;
  bool loaded = false;
  if (folderURL != nullptr) {
    bundleURL = CFURLCreateCopyAppendingPathComponent(kCFAllocatorSystemDefault, folderURL, name, false);
  }
  if (bundleURL != nullptr) *bundle = CFBundleCreate(kCFAllocatorSystemDefault, bundleURL);
  if (*bundle != nullptr) loaded = CFBundleLoadExecutable(*bundle);

  // 7.
  if (loaded) {
    CFRelease(bundleURL);
    CFRelease(folderURL);
    return 0;
  }

  // 8.
  if (*bundle != nullptr) {
    CFRelease(*bundle);
    *bundle = nullptr;
  }
  if (bundleURL != nullptr) CFRelease(bundleURL);
  if (folderURL != nullptr) CFRelease(folderURL);
  return coreFoundationUnknownErr;
}
