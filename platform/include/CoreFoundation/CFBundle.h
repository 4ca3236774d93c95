// Bundles: directories that hold a program's or a library's code, its
// Info.plist and its resources.
//
// A bundle laid out as the platform's applications are has everything under
// Contents/ (Contents/Info.plist, Contents/MacOS/<executable>,
// Contents/Resources/, Contents/SharedSupport/). A flat bundle, one without a
// Contents folder, keeps the same items at its top: Info.plist, the
// executable, Resources/, SharedSupport/.
//
// There is one bundle object per directory: a second CFBundleCreate of the
// same place returns the same object with one more reference. Every call may
// be made from any thread.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFURL.h>

typedef struct __CFBundle* CFBundleRef;

CFTypeID CFBundleGetTypeID(void);

// The bundle at the URL's directory, owned by the caller; null when no
// directory exists there.
CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);
// The bundle that holds the running executable, borrowed and valid for the
// whole process: for …/X.app/Contents/MacOS/exe that is X.app, for any other
// executable the directory it lies in. Its URL is a platform path when the
// bundle lies under the system root, else the path on this machine.
CFBundleRef CFBundleGetMainBundle(void);

// The Info.plist's "CFBundleIdentifier", borrowed; null when it has none.
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
// A value of the Info.plist, borrowed; null when absent.
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
// The whole Info.plist, borrowed (empty when the bundle has none).
CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle);

// Each returns a new directory or file URL, owned by the caller, or null.
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
CFURLRef CFBundleCopySharedSupportURL(CFBundleRef bundle);
CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle);
// Contents/MacOS/ and the Info.plist's "CFBundleExecutable" (the bundle's name
// without its extension when the key is absent); null when no file is there.
CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle);

// Loads the executable's code. Loads and unloads are counted per bundle: every
// CFBundleLoadExecutable that returned true takes one count and every
// CFBundleUnloadExecutable gives one back; the code is unloaded only when the
// count reaches zero, so one user's unload never removes code that another
// user of the same bundle still runs. An extra unload does nothing.
Boolean CFBundleLoadExecutable(CFBundleRef bundle);
void CFBundleUnloadExecutable(CFBundleRef bundle);
Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle);
// The address of a C function of the loaded code; null when the code is not
// loaded or does not export that name.
void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);

// The string for key in Resources/<language>.lproj/<tableName>.strings
// ("Localizable" when tableName is null), owned by the caller. The languages
// tried, in order: the language of LC_ALL, LC_MESSAGES or LANG (the first one
// set; "de_DE.UTF-8" gives "de" and then "de_DE"), then "en" and "English".
// When no table has the key: value, or key itself when value is null or empty.
CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key, CFStringRef value, CFStringRef tableName);
