#include "MainController.h"

#include <Carbon/Carbon.h>
#include <Carbon/Files.h>
#include <unistd.h>

#include "util.h"

NS_REGISTER_CLASS(MainController);

namespace {

NSString* const kUtilityBundlePath = NSSTR("/Library/Printers/Brevock/2007/Brevock Printer Utility.app");
NSString* const kUtilityExecutablePath =
    NSSTR("/Library/Printers/Brevock/2007/Brevock Printer Utility.app/Contents/MacOS/Brevock Printer Utility");
const char* const kModelSeries = "Z417-Z619 Series";
NSString* const kWorkingDirectory = NSSTR("/tmp/");
constexpr OSType kUtilityCreator = 0x4C503037;  // 'LP07'
NSString* const kListingCommand = NSSTR("/bin/ps");
NSString* const kSearchText = NSSTR("Brevock Printer");
constexpr int kExpectedMatchLength = 15;
constexpr int kLocationLimit = 9999;
NSString* const kAppleScriptRunner = NSSTR("/usr/bin/osascript");
constexpr useconds_t kLaunchPause = 250000;
constexpr unsigned kStillRunningPause = 1;
constexpr unsigned kAlreadyEndedPause = 2;

// A text of the application's default strings table; the key itself when it
// is missing.
NSString* AlertText(NSString* key) {
  NSBundle* bundle = NSBundle::mainBundle();
  return bundle != nil ? bundle->localizedStringForKey(key, NSSTR(""), nil) : key;
}

}  // namespace

MainController* MainController::init() {
  // The run ends inside this method, so these pools are never drained.
  NSAutoreleasePool::alloc()->init();
  NSAutoreleasePool::alloc()->init();

  NSTask* utilityTask = NSTask::alloc()->init();
  NSPipe* utilityOutput = NSPipe::pipe();

  if (!NSFileManager::defaultManager()->fileExistsAtPath(kUtilityBundlePath)) {
    NSString* button = AlertText(NSSTR("button"));
    NSString* message = AlertText(NSSTR("message"));
    NSString* title = AlertText(NSSTR("title"));
    NSRunCriticalAlertPanel(title, message, button, nil, nil);
    NSApp->terminate(this);
  }

  NSLog(NSSTR(">>>> %s"), kModelSeries);

  utilityTask->setLaunchPath(kUtilityExecutablePath);
  utilityTask->setCurrentDirectoryPath(kWorkingDirectory);
  utilityTask->setArguments(NSArray::arrayWithObjects(NSString::stringWithCString(kModelSeries), nil));
  // Nothing reads this pipe; see the notes on the utility's output.
  utilityTask->setStandardOutput(utilityOutput);
  utilityTask->setStandardError(utilityOutput);

  if (trap() == 1) {
    BOOL fronted = putMeInFront();
    // The runner's output is of no interest, and it runs even when no process
    // came to the front.
    util::runCommand(kAppleScriptRunner,
                     NSArray::arrayWithObjects(NSSTR("-e"), NSSTR("tell application \"Brevock Printer Utility\""),
                                               NSSTR("-e"), NSSTR("set miniaturized of front window to false"),
                                               NSSTR("-e"), NSSTR("end tell"), nil));
    if (fronted) NSApp->terminate(this);
    // Listed but not found as a process: a further instance is started below.
  }

  utilityTask->launch();
  usleep(kLaunchPause);
  putMeInFront();
  if (utilityTask->isRunning()) {
    sleep(kStillRunningPause);
    NSApp->terminate(this);
  }
  sleep(kAlreadyEndedPause);
  NSApp->terminate(this);
}

int MainController::trap() {
  NSAutoreleasePool::alloc()->init();

  NSTask* listing = NSTask::alloc()->init();
  NSPipe* listingOutput = NSPipe::pipe();
  listing->setLaunchPath(kListingCommand);
  listing->setArguments(NSArray::arrayWithObjects(NSSTR("-xc"), nil));
  listing->setStandardOutput(listingOutput);
  listing->launch();
  NSData* output = listingOutput->fileHandleForReading()->readDataToEndOfFile();
  listing->waitUntilExit();
  listing->release();

  NSString* text = NSString::alloc()->initWithData(output, NSASCIIStringEncoding);
  text->autorelease();
  NSRange found = text->rangeOfString(kSearchText);

  // The range reaches the test through its text form "{location, length}".
  NSString* rangeText = NSStringFromRange(found);
  NSString* inner = rangeText->substringFromIndex(1)->substringToIndex(rangeText->length() - 2);
  NSArray* parts = inner->componentsSeparatedByString(NSSTR(","));
  int location = static_cast<NSString*>(parts->objectAtIndex(0))->intValue();
  int length = static_cast<NSString*>(parts->objectAtIndex(1))->intValue();

  return (length == kExpectedMatchLength && location <= kLocationLimit) ? 1 : 0;
}

BOOL MainController::putMeInFront() {
  BOOL fronted = NO;
  ProcessSerialNumber process = {0, kNoProcess};
  unsigned char name[256];
  FSSpec appSpec;
  while (true) {
    OSErr result = GetNextProcess(&process);
    if (result == procNotFound) break;
    // Any other failure would give the same answer again: the walk ends.
    if (result != noErr) break;
    ProcessInfoRec info{};
    info.processInfoLength = 60;
    info.processName = name;
    info.processAppSpec = &appSpec;
    if (GetProcessInformation(&process, &info) != noErr) continue;
    if (info.processSignature == kUtilityCreator) {
      // Every process of the creator comes forward in turn; the last one found
      // ends in front.
      SetFrontProcess(&process);
      fronted = YES;
    }
  }
  return fronted;
}
