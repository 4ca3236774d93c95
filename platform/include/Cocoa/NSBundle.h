// Bundles over CFBundle, as far as an application reads its own.
#pragma once

#include <Cocoa/NSString.h>

class NSBundle : public NSObject {
 public:
  // The bundle that holds the running executable, never released; nil when
  // there is none.
  static NSBundle* mainBundle();

  // The text of key in Resources/<language>.lproj/<table>.strings
  // ("Localizable" when table is nil), languages as CFBundleCopyLocalizedString
  // tries them. When no table has the key: value, or the key itself when value
  // is nil or empty.
  NSString* localizedStringForKey(NSString* key, NSString* value, NSString* table);
  // The bundle's folder and its resources folder, as paths on this machine.
  NSString* bundlePath();
  NSString* resourcePath();
  // A value of the Info.plist when it is a string, else nil.
  NSString* objectForInfoDictionaryKey(NSString* key);

 private:
  friend class NSObject;
  NSBundle() = default;
  const void* bundle_ = nullptr;  // the CFBundleRef, borrowed for the process's life
};
