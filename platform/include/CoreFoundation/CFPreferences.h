// Preferences: property-list values stored per domain for the current user,
// either for any host or for this host only. Values are strings, numbers,
// booleans, data, and arrays and dictionaries (string keys) of them.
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
void CFPreferencesSetValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID,
                           CFStringRef userName, CFStringRef hostName);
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
