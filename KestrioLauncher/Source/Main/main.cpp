// KestrioLauncher: asks the Kestrio application to come up for this device
// model, or, with "postinstallMode", tells it once that the software has just
// been installed. Every step prints a trace line on standard output.
#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>
#include <platform/Diagnostics.h>

#include <cstdio>
#include <cstring>

#include "SendEventOrLaunch.h"

namespace launcher {

constexpr OSType kDeviceCode = 0x5A343137;                   // 'Z417'
constexpr OSType kKestrioCreator = 0x4C413037;               // 'LA07'
constexpr OSType kPostInstallCreator = 0x4C413036;           // 'LA06'
constexpr AEEventClass kLauncherEventClass = 0x4C636872;     // 'Lchr'
constexpr AEEventClass kPostInstallEventClass = 0x50657674;  // 'Pevt'
constexpr char kPostInstallArgument[] = "postinstallMode";

#define kKestrioBundlePath CFSTR("/Library/Printers/Brevock/2007/Brevock Kestrio.app")
#define kKestrioExecutablePath \
  CFSTR("/Library/Printers/Brevock/2007/Brevock Kestrio.app/Contents/MacOS/Brevock Kestrio")
#define kLauncherDomain CFSTR("com.brevock.aio.launcher.c35")
#define kApplicationListKey CFSTR("ApplicationListManagerData")

// The locator that the daemon uses too; each caller prints the outcome in its
// own way.
OSErr LocateApplication(FSSpec* app, CFStringRef appLocation) {
  return static_cast<OSErr>(::FindAppFSSpec(app, appLocation));
}

OSErr FindKestrioApp(FSSpec* app) {
  OSErr err = LocateApplication(app, kKestrioBundlePath);
  if (err == noErr) return noErr;
  printf("FindApplicationFromCreator returned %d.\n", err);
  return err;
}

OSErr FindAppFSSpec(FSSpec* app, CFStringRef appLocation) {
  printf("Entered findapp()");
  OSErr err = LocateApplication(app, appLocation);
  printf("FindApplicationFromCreator returned %d.\n", err);
  return err;
}

// The trace lines of the send-or-launch steps.
void PrintSent(void*, OSErr err) {
  printf("AESend returned %d.\n", err);
  if (err != noErr) printf("Error %d sending the event.  Try to launch the app.\n", err);
}
void PrintCoerced(void*, OSErr err) { printf("AECoerceDesc returned %d.\n", err); }
void PrintCopied(void*, OSErr err) { printf("AEGetDescData returned %d.\n", err); }
void PrintLaunched(void*, OSErr err) { printf("LaunchApplication returned %d.\n", err); }
OSErr FindKestrioStep(void*, FSSpec* app, CFStringRef) { return FindKestrioApp(app); }
OSErr FindAppStep(void*, FSSpec* app, CFStringRef appLocation) { return launcher::FindAppFSSpec(app, appLocation); }

// One delivery: the address and the event are built, stopping at the first
// step that fails, then sent or launched through the shared operation with a
// trace line for each of its steps. The first printout is the caller's.
OSErr Deliver(OSType destCreator, AEEventClass eventClass, AEEventID eventID, CFStringRef appLocation,
              bool launchKestrioBundle) {
  AEAddressDesc appAddr;
  AppleEvent theEvent;
  AEInitializeDesc(&appAddr);
  AEInitializeDesc(&theEvent);

  OSErr err = AECreateDesc(typeApplSignature, &destCreator, sizeof destCreator, &appAddr);
  printf("AECreateDesc returned %d.\n", err);
  if (err == noErr) {
    err = AECreateAppleEvent(eventClass, eventID, &appAddr, kAutoGenerateReturnID, kAnyTransactionID, &theEvent);
    printf("AECreateAppleEvent returned %d.\n", err);
  }
  if (err == noErr) {
    DeliverySteps steps{nullptr,      PrintSent,   launchKestrioBundle ? FindKestrioStep : FindAppStep,
                        PrintCoerced, PrintCopied, PrintLaunched};
    err = static_cast<OSErr>(SendEventOrLaunch(&theEvent, kAENormalPriority, appLocation, &steps));
  }

  // Disposing a descriptor that holds no data does nothing.
  AEDisposeDesc(&appAddr);
  AEDisposeDesc(&theEvent);
  return err;
}

OSErr LaunchedKestrio(int deviceCode) {
  printf("LaunchedKestrio() deviceCode = %d.\n", deviceCode);
  return Deliver(kKestrioCreator, kLauncherEventClass, static_cast<AEEventID>(deviceCode), kKestrioBundlePath, true);
}

OSErr LaunchedApplication(OSType destCreator, OSType eventClass, OSType eventCode, CFStringRef appLocation) {
  puts("LaunchedApplication()");
  return Deliver(destCreator, eventClass, eventCode, appLocation, false);
}

void ProcessKestrioPostInstall() {
  printf("Entered Processkestriopostinstall");
  CFPreferencesSynchronize(kLauncherDomain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
  CFPropertyListRef appList = CFPreferencesCopyAppValue(kApplicationListKey, kLauncherDomain);
  UInt16 appCount = 0;
  if (appList != nullptr) {
    puts("Successfully retrieve applist information.");
    // Only an array has elements to count; any other value counts as an
    // empty list.
    if (CFGetTypeID(appList) == CFArrayGetTypeID()) {
      appCount = static_cast<UInt16>(CFArrayGetCount(static_cast<CFArrayRef>(appList)));
    }
    printf("applist count = %d\n", appCount);
    CFRelease(appList);
  } else {
    puts("applist is nULL");
  }
  if (appCount == 0)
    LaunchedApplication(kPostInstallCreator, kPostInstallEventClass, kDeviceCode, kKestrioExecutablePath);
  CFPreferencesSynchronize(kLauncherDomain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
}

}  // namespace launcher

int main(int argc, char* argv[]) {
  // Failures of the layer that no result carries (an unusable runtime
  // directory) go to standard error, apart from the trace.
  PlatformSetDiagnosticHandler(PlatformWriteDiagnosticToStderr, nullptr);
  puts("Main() - START -");
  const char* argument = argc > 1 ? argv[1] : nullptr;
  printf("\nargument: %s", argument != nullptr ? argument : "(none)");
  // The whole text including its terminator must match: a longer or shorter
  // argument, or another case, selects the normal mode.
  if (argument != nullptr && std::strcmp(argument, launcher::kPostInstallArgument) == 0) {
    launcher::ProcessKestrioPostInstall();
  } else {
    launcher::LaunchedKestrio(static_cast<int>(launcher::kDeviceCode));
  }
  puts("Main() - END -");
  return 0;
}
