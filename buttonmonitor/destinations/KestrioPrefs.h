// The model of the Kestrio application's preferences: the list of scan
// destination applications under "ApplicationList" and four flags. The Kestrio
// application writes this domain; the daemon reads it through a read-only
// instance, so the format here is shared with that application.
//
// Every operation is virtual and reaches the list and the other operations
// only through the virtual table, so that a subclass can change one piece.
#pragma once

#include <Carbon/Files.h>
#include <CoreFoundation/CoreFoundation.h>

class KestrioPrefs {
 public:
  // domainName null means the main bundle's identifier. The domain string is
  // not retained: the caller keeps it alive for the object's life.
  KestrioPrefs(bool mutableFlag, CFStringRef domainName);
  KestrioPrefs(const KestrioPrefs&) = delete;
  KestrioPrefs& operator=(const KestrioPrefs&) = delete;

  virtual ~KestrioPrefs();
  virtual Boolean Synchronize();
  virtual void SetAuxiliaryFlag(bool flag);
  virtual bool ShouldShowScanUI();
  virtual bool ShouldShowCopyUI();
  virtual UInt16 GetApplicationCount();
  virtual int FindApplicationByName(CFStringRef name);
  virtual CFStringRef GetApplicationName(CFIndex index);
  virtual CFStringRef GetOpName(CFIndex index);
  virtual OSType GetApplicationSignature(CFIndex index);
  virtual SInt16 GetApplicationTWAINType(CFIndex index);
  virtual CFNumberRef GetApplicationTWAINTypeNumber(CFIndex index);
  virtual OSErr GetApplicationFSSpec(CFIndex index, FSSpec* spec);
  virtual CFURLRef CopyApplicationURL(CFIndex index);
  virtual bool ContainsApplication(CFStringRef name, OSType signature);
  virtual bool ContainsApplicationURL(CFURLRef url, OSType signature);
  virtual bool AddApplication(CFStringRef name, CFURLRef location, OSType signature, CFNumberRef twainType,
                              CFMutableDictionaryRef* newEntry);
  virtual void ReplaceApplication(CFIndex index, CFStringRef name, CFURLRef location, OSType signature,
                                  CFNumberRef twainType);
  virtual OSType GetPlatformSignature();
  virtual bool TestAndSetChooseFileLocation();
  virtual bool TestAndSetSaveFileLocation();
  virtual CFArrayRef GetApplicationList();
  virtual CFMutableArrayRef GetMutableApplicationList();
  virtual CFDictionaryRef GetApplicationEntry(CFIndex index);
  virtual int FindApplicationEntry(CFDictionaryRef entry);
  virtual void RemoveApplicationEntry(CFDictionaryRef entry);
  virtual CFTypeRef GetApplicationValue(CFIndex index, CFStringRef key);
  virtual bool IsMutable();

 private:
  // Shared by the flag reads: the stored number read as a long, or value when
  // none is stored.
  bool FlagEqualsOne(CFStringRef key, long value);
  // Shared by the two test-and-set operations.
  bool TestAndSetPresence(CFStringRef key);
  // Stores the cached list and synchronizes.
  void WriteBack();

  CFStringRef domain;
  CFArrayRef applicationList;
  bool isMutable;
  bool auxiliaryFlag;
};

// Orders two list entries by "ApplicationName" in the user's language.
CFComparisonResult CompareApplicationNames(const void* entry1, const void* entry2, void* context);
// Packs four MacRoman characters into a code, first character most
// significant; 0 when the string is not exactly four MacRoman characters.
OSType SignatureFromString(CFStringRef string);
// The four MacRoman characters of a code, as a new string.
CFStringRef StringFromSignature(OSType signature);
// True on system version 10.0 or later.
bool IsMacOSXOrLater();

// Keys of the Kestrio application's domain.
#define kKestrioKeyApplicationList CFSTR("ApplicationList")
#define kKestrioKeyApplicationName CFSTR("ApplicationName")
#define kKestrioKeyOpName CFSTR("OpName")
#define kKestrioKeyApplicationLocation CFSTR("ApplicationLocation")
#define kKestrioKeyApplicationSignature CFSTR("ApplicationSignature")
#define kKestrioKeyApplicationTWAINType CFSTR("ApplicationTWAINType")
#define kKestrioKeyShowScanUI CFSTR("ShowScanUIForButtonPress")
#define kKestrioKeyShowCopyUI CFSTR("ShowCopyUIForButtonPress")
#define kKestrioKeyChooseFileLocationSet CFSTR("ChooseFileLocationSet")
#define kKestrioKeySaveFileLocationSet CFSTR("SaveFileLocationSet")
