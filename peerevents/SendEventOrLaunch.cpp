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

  // The application may be running: offer it the event without waiting for
  // a reply.
  OSErr err = AESend(theEvent, nullptr, kDeliverySendMode, priority, kAEDefaultTimeout, nullptr, nullptr);
  Notify(steps->sent, steps, err);
  if (err == noErr) return 0;

  // Sending failed (as when the application is not running): the error is
  // dropped, and the application is launched with the event, so that it
  // receives the event as it starts.
  FSSpec launchSpec;
  err = steps->find != nullptr ? steps->find(steps->context, &launchSpec, appLocation)
                               : static_cast<OSErr>(FindAppFSSpec(&launchSpec, appLocation));
  if (err != noErr) return err;

  // The launch takes the event in its launch-parameter form.
  AEDesc launchDesc;
  AEInitializeDesc(&launchDesc);
  AECreateDesc(typeNull, nullptr, 0, &launchDesc);
  err = AECoerceDesc(theEvent, typeAppParameters, &launchDesc);
  Notify(steps->coerced, steps, err);
  if (err == noErr) {
    // The parameters travel to the new process in a block of their own.
    Size launchSize = AEGetDescDataSize(&launchDesc);
    Ptr launchData = NewPtr(launchSize);
    if (launchData == nullptr) {
      err = memFullErr;
    } else {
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
      // The block is not needed after the launch: the new process has its own
      // copy.
      DisposePtr(launchData);
    }
  }
  // The event itself stays the caller's to dispose.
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
