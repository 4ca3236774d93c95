// NSFileManager and NSBundle.
#include <Cocoa/NSBundle.h>
#include <Cocoa/NSFileManager.h>
#include <CoreFoundation/CFBundle.h>
#include <sys/stat.h>

#include "base/CFRef.h"
#include "base/Paths.h"
#include "bundle/Bundle.h"

NSFileManager* NSFileManager::defaultManager() {
  static NSFileManager* const manager = [] {
    NSFileManager* made = Allocate<NSFileManager>();
    // A permanent object ignores retain and release, so unbalanced calls can't destroy the shared
    // manager.
    made->MakePermanent();
    return made;
  }();
  return manager;
}

// Directories count as existing. stat follows symbolic links, so a link whose target is gone gives
// NO.
BOOL NSFileManager::fileExistsAtPath(NSString* path) {
  if (path == nullptr || path->length() == 0) return NO;
  struct stat info {};
  return stat(platform::HostPath(path->UTF8String()).c_str(), &info) == 0;
}

// Looks the main bundle up once and keeps the answer, even a null one, for the rest of the
// process.
NSBundle* NSBundle::mainBundle() {
  static NSBundle* const bundle = []() -> NSBundle* {
    CFBundleRef main = CFBundleGetMainBundle();
    if (main == nullptr) return nullptr;
    NSBundle* made = Allocate<NSBundle>();
    // Borrowed from a Get function, so no reference is taken.
    made->bundle_ = main;
    made->MakePermanent();
    return made;
  }();
  return bundle;
}

NSString* NSBundle::localizedStringForKey(NSString* key, NSString* value, NSString* table) {
  platform::CFRef<CFStringRef> text(CFBundleCopyLocalizedString(
      static_cast<CFBundleRef>(const_cast<void*>(bundle_)), key != nullptr ? key->CFString() : nullptr,
      value != nullptr ? value->CFString() : nullptr, table != nullptr ? table->CFString() : nullptr));
  // When the lookup gives no text the key itself is shown, or an empty string if there is no key
  // either.
  if (!text) return key != nullptr ? key : NSSTR("");
  // The new NSString retains the text, so the CFRef may drop its own reference on return.
  return NSString::stringWithCFString(text.get());
}

NSString* NSBundle::bundlePath() {
  platform::BundleObject* object = platform::GetBundle(static_cast<CFBundleRef>(const_cast<void*>(bundle_)));
  return object == nullptr ? nullptr : NSString::stringWithCString(object->hostPath.c_str());
}

NSString* NSBundle::resourcePath() {
  platform::BundleObject* object = platform::GetBundle(static_cast<CFBundleRef>(const_cast<void*>(bundle_)));
  return object == nullptr ? nullptr : NSString::stringWithCString(object->HostItemPath("Resources").c_str());
}

// Only string values are returned; a number, boolean or other type gives null, just like a missing
// key.
NSString* NSBundle::objectForInfoDictionaryKey(NSString* key) {
  if (key == nullptr) return nullptr;
  CFTypeRef value =
      CFBundleGetValueForInfoDictionaryKey(static_cast<CFBundleRef>(const_cast<void*>(bundle_)), key->CFString());
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return nullptr;
  return NSString::stringWithCFString(static_cast<CFStringRef>(value));
}
