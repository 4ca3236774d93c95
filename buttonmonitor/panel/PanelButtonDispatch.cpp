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
  // A slot without an element reads -1, which leaves its parameter out of
  // a scan request; with an element, 0 is a real value and is sent.
  kindValue = 0;
  directValue = directUsage == 0 ? -1 : 0;
  rslnValue = rslnUsage == 0 ? -1 : 0;

  if (queue == nullptr) return -1;

  for (;;) {
    // Without waiting: the callout runs on the main thread.
    IOHIDEventStruct event{};
    IOReturn result = (*queue)->getNextEvent(queue, &event, 0, 0);
    if (result == kIOReturnUnderrun) return 0;
    if (result != kIOReturnSuccess) return result;

    // The first cookie that is equal picks the slot; other elements' events
    // are dropped.
    int32_t* slot = nullptr;
    if (event.elementCookie == kindCookie) {
      slot = &kindValue;
    } else if (event.elementCookie == directCookie) {
      slot = &directValue;
    } else if (event.elementCookie == rslnCookie) {
      slot = &rslnValue;
    }
    if (slot == nullptr) continue;

    // A zero never clears a slot: a release does not undo its press.
    int32_t lowByte = event.value & 0xFF;
    if (lowByte != 0) *slot = lowByte;
  }
}

void PanelButtonReader::HandleQueueEvent() {
  // When another program is scanning, the guard gives the network-scanning
  // flag back the value it had before this handler, once the handler ends.
  ScanFlagGuard guard;

  // A failed read acts on nothing and writes no status.
  if (DrainQueue() != 0) return;

  // A panel press is a USB request, not a network one.
  ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanFalse);

  // One action per drain, on the last kind reported; a kind of 0 means no
  // button was pressed.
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
  // The guard ends here.
}

int OpenImageCapture() {
  // The C library's command runner is reached through the system framework
  // bundle.
  CFBundleRef bundle = nullptr;
  int err = OpenFrameworkByName(CFSTR("System.framework"), &bundle);
  if (err != 0) return err;

  // Looked up anew on each use; nothing is cached.
  using SystemFunction = int (*)(const char* command);
  SystemFunction runCommand =
      reinterpret_cast<SystemFunction>(CFBundleGetFunctionPointerForName(bundle, CFSTR("system")));
  if (runCommand == nullptr) {
    CFRelease(bundle);
    return -1;
  }

  // The command goes through the shell, hence the escaped blank.
  CFMutableStringRef command = CFStringCreateMutable(kCFAllocatorDefault, 0);
  CFStringAppendCString(command, "open /Applications/Image\\ Capture.app", kCFStringEncodingMacRoman);
  char buffer[255] = {};
  CFStringGetCString(command, buffer, sizeof buffer, kCFStringEncodingMacRoman);

  // Returns once `open` has returned; Image Capture itself is not awaited.
  int status = runCommand(buffer);

  CFRelease(command);
  CFRelease(bundle);
  return status;
}

int OpenFrameworkByName(CFStringRef name, CFBundleRef* bundle) {
  if (bundle == nullptr) return -1;
  *bundle = nullptr;

  // The system's frameworks folder.
  FSRef folder;
  OSErr err = FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, kCreateFolder, &folder);
  if (err != noErr) return err;

  // Each part is made only when the one before it was: the folder's URL, the
  // framework's URL, the bundle, and its code loaded.
  CFURLRef folderURL = CFURLCreateFromFSRef(kCFAllocatorSystemDefault, &folder);
  CFURLRef bundleURL = nullptr;
  bool loaded = false;
  if (folderURL != nullptr) {
    bundleURL = CFURLCreateCopyAppendingPathComponent(kCFAllocatorSystemDefault, folderURL, name, false);
  }
  if (bundleURL != nullptr) *bundle = CFBundleCreate(kCFAllocatorSystemDefault, bundleURL);
  if (*bundle != nullptr) loaded = CFBundleLoadExecutable(*bundle);

  // The caller owns the loaded bundle.
  if (loaded) {
    CFRelease(bundleURL);
    CFRelease(folderURL);
    return 0;
  }

  // Any part missing: whatever was made is given back, and the output is
  // null again.
  if (*bundle != nullptr) {
    CFRelease(*bundle);
    *bundle = nullptr;
  }
  if (bundleURL != nullptr) CFRelease(bundleURL);
  if (folderURL != nullptr) CFRelease(folderURL);
  return coreFoundationUnknownErr;
}
