#include "SendEventOrLaunch.h"

namespace {

constexpr AESendMode kDeliverySendMode = kAENoReply | kAECanInteract | kAECanSwitchLayer;  // 97

void Notify(void (*hook)(void*, OSErr), const DeliverySteps* steps, OSErr err) {
  if (hook != nullptr) hook(steps->context, err);
}

}  // namespace

int SendEventOrLaunch(const AppleEvent* theEvent, AESendPriority priority, CFStringRef appLocation) {
  return SendEventOrLaunch(theEvent, priority, appLocation, nullptr);
}

int SendEventOrLaunch(const AppleEvent* theEvent, AESendPriority priority, CFStringRef appLocation,
                      const DeliverySteps* steps) {
  static const DeliverySteps kNoSteps{};
  if (steps == nullptr) steps = &kNoSteps;

  // 1. Send without waiting for a reply.
  OSErr err = AESend(theEvent, nullptr, kDeliverySendMode, priority, kAEDefaultTimeout, nullptr, nullptr);
  Notify(steps->sent, steps, err);
  if (err == noErr) return 0;

  // 2. Sending failed: the error is dropped and the application is launched.
  FSSpec launchSpec;
  err = steps->find != nullptr ? steps->find(steps->context, &launchSpec, appLocation)
                               : static_cast<OSErr>(FindAppFSSpec(&launchSpec, appLocation));
  if (err != noErr) return err;

  // 3. The event in launch-parameter form.
  AEDesc launchDesc;
  AEInitializeDesc(&launchDesc);
  AECreateDesc(typeNull, nullptr, 0, &launchDesc);
  err = AECoerceDesc(theEvent, typeAppParameters, &launchDesc);
  Notify(steps->coerced, steps, err);
  if (err == noErr) {
    // 4. A block to hand to the new process.
    Size launchSize = AEGetDescDataSize(&launchDesc);
    Ptr launchData = NewPtr(launchSize);
    if (launchData == nullptr) {
      err = memFullErr;
    } else {
      // 5. Copy the parameters, 6. launch.
      err = AEGetDescData(&launchDesc, launchData, launchSize);
      Notify(steps->copied, steps, err);
      if (err == noErr) {
        LaunchParamBlockRec launchBlock;
        launchBlock.launchBlockID = extendedBlock;
        launchBlock.launchEPBLength = extendedBlockLen;
        launchBlock.launchFileFlags = 0;
        launchBlock.launchControlFlags = launchContinue + launchNoFileFlags;
        launchBlock.launchAppSpec = &launchSpec;
        launchBlock.launchAppParameters = reinterpret_cast<AppParameters*>(launchData);
        err = LaunchApplication(&launchBlock);
        Notify(steps->launched, steps, err);
      }
      // 7. The new process has its own copy.
      DisposePtr(launchData);
    }
  }
  // 8.
  AEDisposeDesc(&launchDesc);
  return err;
}

int FindAppFSSpec(FSSpec* launchSpec, CFStringRef appLocation) {
  CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, appLocation, kCFURLPOSIXPathStyle, false);
  if (url == nullptr) return coreFoundationUnknownErr;
  FSRef ref;
  Boolean found = CFURLGetFSRef(url, &ref);
  CFRelease(url);
  if (!found) return coreFoundationUnknownErr;
  return FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, launchSpec, nullptr);
}
