// The application: NSApplicationMain, NSApp, the critical alert panel and the
// registry of classes that an interface file may name.
//
// The main interface file. The main bundle's Info.plist names it with
// "NSMainNibFile" (default "MainMenu"); the file is
// Resources/<name>.interface, an XML or binary property list:
//
//   <dict>
//     <key>Objects</key>
//     <array>
//       <dict><key>Class</key><string>MainController</string></dict>
//     </array>
//   </dict>
//
// At launch each listed object is made, in order, from the class registry
// (alloc) and sent init. A class joins the registry with
// NS_REGISTER_CLASS(ClassName) in one of its source files.
#pragma once

#include <Cocoa/NSString.h>

class NSApplication : public NSObject {
 public:
  static NSApplication* sharedApplication();
  // Waits for events until the process ends; this subset has no event
  // source, so the application ends by terminate: or a signal.
  void run();
  // Ends the process with status 0; does not return.
  [[noreturn]] void terminate(id sender);

 private:
  friend class NSObject;
  NSApplication() = default;
};

// The shared application; set by NSApplicationMain.
extern NSApplication* NSApp;

// Ignores SIGPIPE (a child's output pipe that nobody reads any more must not
// end anyone), loads the main bundle's main interface file, makes and inits
// its objects, then runs the application. Returns only when it cannot start:
// 2 no main bundle, 3 no readable interface file, 4 a class that is not
// registered.
int NSApplicationMain(int argc, char* argv[]);

typedef NSObject* (*NSClassAllocator)();
// Adds a class to the registry; a later registration of the same name wins.
BOOL PlatformRegisterClass(const char* className, NSClassAllocator allocate);
// A new object of the registered class (alloc only; the caller sends init),
// or nil when no class has that name.
id PlatformAllocObjectOfClass(const char* className);

#define NS_REGISTER_CLASS(ClassName)        \
  static const BOOL ClassName##Registered = \
      PlatformRegisterClass(#ClassName, [] { return static_cast<NSObject*>(ClassName::alloc()); })

enum : NSInteger {
  NSAlertDefaultReturn = 1,
  NSAlertAlternateReturn = 0,
  NSAlertOtherReturn = -1,
};

// Shows a modal critical alert with the title, the message (a format as for
// NSLog) and its buttons, and returns which button was pressed. With a display
// (DISPLAY or WAYLAND_DISPLAY, and GTK can open it) it is a window that waits
// for the user; without one the texts go to standard error as
//   alert title: <title>
//   alert message: <message>
//   alert default button: <button>   (and "alternate"/"other" lines when given)
// and the default button counts as pressed at once. A nil default button is "OK".
NSInteger NSRunCriticalAlertPanel(NSString* title, NSString* msgFormat, NSString* defaultButton,
                                  NSString* alternateButton, NSString* otherButton, ...);
