// Preferences: property-list values stored per domain for the current user,
// either for any host or for this host only. Values are strings, numbers,
// booleans, data, dates, and arrays and dictionaries (string keys) of them.
//
// A domain is named like "com.example.app" (a file in the user's
// preferences folder), or by an absolute path, which names the file at that
// path with ".plist" added, for any host only.
//
// Changes are visible to this process at once and reach the domain's file,
// and other processes, at the next synchronization. Every call may be used
// from any thread.
#pragma once

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFString.h>

typedef CFTypeRef CFPropertyListRef;

// The domain of the running program (named after its executable).
extern const CFStringRef kCFPreferencesCurrentApplication;
// The only user scope that can be stored; kCFPreferencesAnyUser would need
// writing outside the user's home and is refused.
extern const CFStringRef kCFPreferencesCurrentUser;
extern const CFStringRef kCFPreferencesAnyUser;
extern const CFStringRef kCFPreferencesCurrentHost;
extern const CFStringRef kCFPreferencesAnyHost;

// The value under key, owned by the caller; null when absent or when the
// domain or scope is refused.
CFPropertyListRef CFPreferencesCopyValue(CFStringRef key, CFStringRef applicationID, CFStringRef userName,
                                         CFStringRef hostName);
// Sets the value (null removes the key). A value that is not a property list
// of the supported types, or a refused domain or scope, is not stored.
void CFPreferencesSetValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID, CFStringRef userName,
                           CFStringRef hostName);
// Writes this process's changes and reads what others wrote; false when the
// domain or scope is refused or the file could not be written.
Boolean CFPreferencesSynchronize(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName);
// The keys present in the domain, owned by the caller; null when the domain is
// refused. An empty or missing domain gives an empty array.
CFArrayRef CFPreferencesCopyKeyList(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName);

// The same for the current user and any host.
CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID);
void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID);
Boolean CFPreferencesAppSynchronize(CFStringRef applicationID);

// The domains that have a file for the user and host scope, as an array of
// names in byte order (owned by the caller); null when the scope is refused.
CFArrayRef CFPreferencesCopyApplicationList(CFStringRef userName, CFStringRef hostName);

// The layer's addition, for the preferences tool: what the file behind a
// domain holds, looked at without changing anything. The CFPreferences calls
// treat a file that is not a property list as an empty domain and move it
// aside at the next synchronization; a tool that shows a domain to a user
// asks first, so that it can say so instead.
typedef enum PlatformPreferencesFileState : int {
  kPlatformPreferencesFileMissing = 0,
  kPlatformPreferencesFileReadable = 1,    // a property list holding a dictionary
  kPlatformPreferencesFileDamaged = 2,     // there, but not a property list dictionary
  kPlatformPreferencesFileUnreadable = 3,  // there, but not a readable regular file of a sensible size
} PlatformPreferencesFileState;
// Stores the file's path (owned by the caller) in *path and its state in
// *state, each when not null; false, storing nothing, when the domain or
// scope is refused.
Boolean PlatformPreferencesGetFileState(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName,
                                        CFStringRef* path, PlatformPreferencesFileState* state);
