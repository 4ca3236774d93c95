/*
 * Keeps a list of application entries, each a dictionary, in a preference domain and answers
 * queries about it. The list is loaded on first use and then cached for the object's life, so
 * changes that other processes store later are seen only by a new object. Getters go through
 * GetApplicationValue and a type check, so a bad index, a missing key and a value of the wrong
 * type all come out as null. Edits need an object constructed as mutable; they change the cached
 * array and then store it whole through WriteBack.
 */
#include "destinations/KestrioPrefs.h"

#include <Carbon/Gestalt.h>

#include <cstring>

namespace {

constexpr OSType kSignatureMacOSX = 0x46525358;     // 'FRSX'
constexpr OSType kSignatureClassicOS = 0x46525350;  // 'FRSP'

// The value itself when it has the wanted type; entries written by another
// program may hold anything.
template <typename Ref>
Ref IfType(CFTypeRef value, CFTypeID type) {
  return value != nullptr && CFGetTypeID(value) == type ? static_cast<Ref>(value) : nullptr;
}

// Takes a raw array element, because the sort hands the comparison function elements and not
// indexes. The name is borrowed from the entry.
CFStringRef EntryName(const void* entry) {
  const auto* dictionary = IfType<CFDictionaryRef>(entry, CFDictionaryGetTypeID());
  if (dictionary == nullptr) return nullptr;
  return IfType<CFStringRef>(CFDictionaryGetValue(dictionary, kKestrioKeyApplicationName), CFStringGetTypeID());
}

}  // namespace

// The main bundle's identifier is borrowed from the main bundle, which lives
// for the whole process, so a null domain needs no reference either.
KestrioPrefs::KestrioPrefs(bool mutableFlag, CFStringRef domainName)
    : domain(domainName != nullptr ? domainName : CFBundleGetIdentifier(CFBundleGetMainBundle())),
      applicationList(nullptr),
      isMutable(mutableFlag),
      auxiliaryFlag(true) {}

// Only the list is owned. The domain string was never retained, so a caller's string must stay
// valid as long as this object.
KestrioPrefs::~KestrioPrefs() {
  if (applicationList != nullptr) CFRelease(applicationList);
}

Boolean KestrioPrefs::Synchronize() { return CFPreferencesAppSynchronize(domain); }

void KestrioPrefs::SetAuxiliaryFlag(bool flag) { auxiliaryFlag = flag; }

// The value argument doubles as the default: it survives when the key is absent or holds neither a
// number nor a boolean. With nothing stored, the scan UI flag (default 1) is true and the copy UI
// flag (default 0) is false; a stored 2 makes either one false.
bool KestrioPrefs::FlagEqualsOne(CFStringRef key, long value) {
  CFPropertyListRef stored = CFPreferencesCopyAppValue(key, domain);
  if (stored != nullptr) {
    if (CFGetTypeID(stored) == CFNumberGetTypeID()) {
      CFNumberGetValue(static_cast<CFNumberRef>(stored), kCFNumberLongType, &value);
    } else if (CFGetTypeID(stored) == CFBooleanGetTypeID()) {
      // Written by hand with a boolean, the flag still means what it says.
      value = CFBooleanGetValue(static_cast<CFBooleanRef>(stored)) ? 1 : 0;
    }
    CFRelease(stored);
  }
  return value == 1;
}

bool KestrioPrefs::ShouldShowScanUI() { return FlagEqualsOne(kKestrioKeyShowScanUI, 1); }

bool KestrioPrefs::ShouldShowCopyUI() { return FlagEqualsOne(kKestrioKeyShowCopyUI, 0); }

UInt16 KestrioPrefs::GetApplicationCount() { return static_cast<UInt16>(CFArrayGetCount(GetApplicationList())); }

// Finds the first entry whose name matches exactly, case included, unlike ContainsApplication.
// Entries without a name are skipped, and -1 means no match or a null name.
int KestrioPrefs::FindApplicationByName(CFStringRef name) {
  if (name == nullptr) return -1;
  UInt16 count = GetApplicationCount();
  for (CFIndex index = 0; index < count; ++index) {
    CFStringRef entryName = GetApplicationName(index);
    if (entryName != nullptr && CFStringCompare(entryName, name, 0) == kCFCompareEqualTo) {
      return static_cast<int>(index);
    }
  }
  return -1;
}

// The string is borrowed from the entry in the cached list: do not release it, and retain it if it
// must outlast an edit or this object.
CFStringRef KestrioPrefs::GetApplicationName(CFIndex index) {
  return IfType<CFStringRef>(GetApplicationValue(index, kKestrioKeyApplicationName), CFStringGetTypeID());
}

CFStringRef KestrioPrefs::GetOpName(CFIndex index) {
  return IfType<CFStringRef>(GetApplicationValue(index, kKestrioKeyOpName), CFStringGetTypeID());
}

// 0 stands for a missing entry, a missing or non-string value, and a string that is not four
// characters long.
OSType KestrioPrefs::GetApplicationSignature(CFIndex index) {
  return SignatureFromString(
      IfType<CFStringRef>(GetApplicationValue(index, kKestrioKeyApplicationSignature), CFStringGetTypeID()));
}

// A missing number reads as 0, just like a stored 0; GetApplicationTWAINTypeNumber tells the two
// apart by returning null.
SInt16 KestrioPrefs::GetApplicationTWAINType(CFIndex index) {
  SInt16 value = 0;
  CFNumberRef number = GetApplicationTWAINTypeNumber(index);
  if (number != nullptr) CFNumberGetValue(number, kCFNumberSInt16Type, &value);
  return value;
}

CFNumberRef KestrioPrefs::GetApplicationTWAINTypeNumber(CFIndex index) {
  return IfType<CFNumberRef>(GetApplicationValue(index, kKestrioKeyApplicationTWAINType), CFNumberGetTypeID());
}

// An entry without a usable location and a location with no file behind it both give fnfErr, and
// spec is then left untouched.
OSErr KestrioPrefs::GetApplicationFSSpec(CFIndex index, FSSpec* spec) {
  CFURLRef url = CopyApplicationURL(index);
  if (url == nullptr) return fnfErr;
  FSRef ref;
  Boolean found = CFURLGetFSRef(url, &ref);
  CFRelease(url);
  if (!found) return fnfErr;
  // No catalog fields are requested; the call serves only to turn the FSRef into an FSSpec.
  return FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, spec, nullptr);
}

// The location is stored as URL text, not as a file path. The caller releases the result, which is
// also null when the text does not parse as a URL.
CFURLRef KestrioPrefs::CopyApplicationURL(CFIndex index) {
  const auto* location =
      IfType<CFStringRef>(GetApplicationValue(index, kKestrioKeyApplicationLocation), CFStringGetTypeID());
  return location == nullptr ? nullptr : CFURLCreateWithString(kCFAllocatorDefault, location, nullptr);
}

// Name and signature must match within the same entry: "Editor" with another signature does not
// count, while "EDITOR" with the same one does.
bool KestrioPrefs::ContainsApplication(CFStringRef name, OSType signature) {
  if (name == nullptr) return false;
  UInt16 count = GetApplicationCount();
  for (CFIndex index = 0; index < count; ++index) {
    CFStringRef entryName = GetApplicationName(index);
    if (entryName != nullptr && CFStringCompare(entryName, name, kCFCompareCaseInsensitive) == kCFCompareEqualTo &&
        GetApplicationSignature(index) == signature) {
      return true;
    }
  }
  return false;
}

// Compares the URL texts without regard to case and does not resolve them, so two spellings of one
// location, such as with and without a trailing slash, count as different.
bool KestrioPrefs::ContainsApplicationURL(CFURLRef url, OSType signature) {
  if (url == nullptr) return false;
  CFStringRef wanted = CFURLGetString(url);
  UInt16 count = GetApplicationCount();
  for (CFIndex index = 0; index < count; ++index) {
    CFURLRef entryURL = CopyApplicationURL(index);
    if (entryURL == nullptr) continue;
    bool sameURL = CFStringCompare(CFURLGetString(entryURL), wanted, kCFCompareCaseInsensitive) == kCFCompareEqualTo;
    // The entry's URL is a new object on each pass and is released before the result is used, so
    // the early return leaks nothing.
    CFRelease(entryURL);
    if (sameURL && GetApplicationSignature(index) == signature) return true;
  }
  return false;
}

// Does not look for an existing entry, so adding the same application twice stores it twice;
// ContainsApplication can be asked first. False means that nothing was changed.
bool KestrioPrefs::AddApplication(CFStringRef name, CFURLRef location, OSType signature, CFNumberRef twainType,
                                  CFMutableDictionaryRef* newEntry) {
  if (!IsMutable()) return false;
  if (name == nullptr || location == nullptr) return false;
  CFMutableArrayRef list = GetMutableApplicationList();
  if (list == nullptr) return false;

  CFMutableDictionaryRef entry = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(entry, kKestrioKeyApplicationName, name);
  CFDictionarySetValue(entry, kKestrioKeyApplicationLocation, CFURLGetString(location));
  CFStringRef signatureString = StringFromSignature(signature);
  if (signatureString != nullptr) {
    CFDictionarySetValue(entry, kKestrioKeyApplicationSignature, signatureString);
    CFRelease(signatureString);
  }
  if (twainType != nullptr) CFDictionarySetValue(entry, kKestrioKeyApplicationTWAINType, twainType);
  // The caller gets a borrowed pointer, valid while the list holds the entry. A pointer is handed
  // out because the sort below may move the entry; FindApplicationEntry turns it back into an
  // index.
  if (newEntry != nullptr) *newEntry = entry;

  CFArrayAppendValue(list, entry);
  CFRelease(entry);  // the list holds it now
  // Sorting can shift the existing entries too, so indexes obtained before this call no longer
  // hold.
  CFArraySortValues(list, CFRangeMake(0, CFArrayGetCount(list)), CompareApplicationNames, nullptr);
  WriteBack();
  return true;
}

// The list is not sorted again, so the entry keeps its index even under a new name.
void KestrioPrefs::ReplaceApplication(CFIndex index, CFStringRef name, CFURLRef location, OSType signature,
                                      CFNumberRef twainType) {
  if (!IsMutable()) return;
  CFMutableArrayRef list = GetMutableApplicationList();
  CFDictionaryRef entry = GetApplicationEntry(index);
  if (list == nullptr || entry == nullptr || name == nullptr || location == nullptr) return;

  // A copy of the whole entry, so that keys this class never writes ("OpName")
  // survive the replacement.
  CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, entry);
  CFDictionarySetValue(copy, kKestrioKeyApplicationName, name);
  CFDictionarySetValue(copy, kKestrioKeyApplicationLocation, CFURLGetString(location));
  CFStringRef signatureString = StringFromSignature(signature);
  if (signatureString != nullptr) {
    CFDictionarySetValue(copy, kKestrioKeyApplicationSignature, signatureString);
    CFRelease(signatureString);
  }
  if (twainType != nullptr) {
    CFDictionarySetValue(copy, kKestrioKeyApplicationTWAINType, twainType);
  } else {
    // Without this, the copy would carry over the type number of the application being replaced.
    CFDictionaryRemoveValue(copy, kKestrioKeyApplicationTWAINType);
  }
  // The list drops the old dictionary here, so a pointer to it no longer finds this entry.
  CFArraySetValueAtIndex(list, index, copy);
  CFRelease(copy);
  WriteBack();
}

OSType KestrioPrefs::GetPlatformSignature() { return IsMacOSXOrLater() ? kSignatureMacOSX : kSignatureClassicOS; }

// Presence alone counts, so a stored false also gives true. The first call for a key stores true
// and returns false, and later calls return true. The mutable flag is not consulted.
bool KestrioPrefs::TestAndSetPresence(CFStringRef key) {
  CFPropertyListRef stored = CFPreferencesCopyAppValue(key, domain);
  if (stored != nullptr) {
    CFRelease(stored);
    return true;
  }
  CFPreferencesSetAppValue(key, kCFBooleanTrue, domain);
  Synchronize();
  return false;
}

bool KestrioPrefs::TestAndSetChooseFileLocation() { return TestAndSetPresence(kKestrioKeyChooseFileLocationSet); }

bool KestrioPrefs::TestAndSetSaveFileLocation() { return TestAndSetPresence(kKestrioKeySaveFileLocationSet); }

// The list stays owned by this object. Callers count it without a null test, which is why a
// missing or mistyped value becomes an empty array.
CFArrayRef KestrioPrefs::GetApplicationList() {
  if (applicationList != nullptr) return applicationList;

  CFPropertyListRef stored = CFPreferencesCopyAppValue(kKestrioKeyApplicationList, domain);
  if (stored != nullptr && CFGetTypeID(stored) == CFArrayGetTypeID()) {
    if (isMutable) {
      // Preference values must not be changed in place, so a mutable object edits a copy. The copy
      // is shallow: the entries are still the stored dictionaries.
      applicationList = CFArrayCreateMutableCopy(kCFAllocatorDefault, 0, static_cast<CFArrayRef>(stored));
      CFRelease(stored);
    } else {
      // The reference from CFPreferencesCopyAppValue passes to the member, so it is released in
      // the destructor and not here.
      applicationList = static_cast<CFArrayRef>(stored);
    }
    return applicationList;
  }

  // No list stored: start an empty one and store it at once. A value of some
  // other type is not ours to overwrite just by reading; the list reads as
  // empty, and only an edit replaces it.
  bool storedSomethingElse = stored != nullptr;
  if (stored != nullptr) CFRelease(stored);
  applicationList = isMutable ? CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks)
                              : CFArrayCreate(kCFAllocatorDefault, nullptr, 0, &kCFTypeArrayCallBacks);
  if (!storedSomethingElse) {
    // This store happens for read-only objects too, so a first read can write to the domain.
    CFPreferencesSetAppValue(kKestrioKeyApplicationList, applicationList, domain);
    Synchronize();
  }
  return applicationList;
}

CFMutableArrayRef KestrioPrefs::GetMutableApplicationList() {
  if (!IsMutable()) return nullptr;
  // The cast holds because GetApplicationList creates a mutable array on both of its paths when
  // isMutable is set.
  return const_cast<CFMutableArrayRef>(GetApplicationList());
}

CFDictionaryRef KestrioPrefs::GetApplicationEntry(CFIndex index) {
  CFArrayRef list = GetApplicationList();
  // CFArrayGetValueAtIndex requires an index within bounds, so this test protects all the getters
  // that take one.
  if (index < 0 || index >= CFArrayGetCount(list)) return nullptr;
  return IfType<CFDictionaryRef>(CFArrayGetValueAtIndex(list, index), CFDictionaryGetTypeID());
}

// Compares pointers, not contents, so it tells apart two entries with equal values. The argument
// must come from this object's own list.
int KestrioPrefs::FindApplicationEntry(CFDictionaryRef entry) {
  UInt16 count = GetApplicationCount();
  for (CFIndex index = 0; index < count; ++index) {
    if (GetApplicationEntry(index) == entry) return static_cast<int>(index);
  }
  return -1;
}

void KestrioPrefs::RemoveApplicationEntry(CFDictionaryRef entry) {
  if (!IsMutable()) return;
  int index = FindApplicationEntry(entry);
  if (index == -1) return;
  // The list's reference ends here, so the caller's pointer may be dangling afterwards unless it
  // was retained.
  CFArrayRemoveValueAtIndex(GetMutableApplicationList(), index);
  WriteBack();
}

CFTypeRef KestrioPrefs::GetApplicationValue(CFIndex index, CFStringRef key) {
  CFDictionaryRef entry = GetApplicationEntry(index);
  return entry == nullptr ? nullptr : CFDictionaryGetValue(entry, key);
}

bool KestrioPrefs::IsMutable() { return isMutable; }

// Stores the entire array, so a list that another process wrote after this object loaded its own
// is replaced.
void KestrioPrefs::WriteBack() {
  CFPreferencesSetAppValue(kKestrioKeyApplicationList, GetApplicationList(), domain);
  Synchronize();
}

// The order the list is sorted by: an unnamed entry comes before "Editor", and two named entries
// follow the user's locale.
CFComparisonResult CompareApplicationNames(const void* entry1, const void* entry2, void*) {
  CFStringRef name1 = EntryName(entry1);
  CFStringRef name2 = EntryName(entry2);
  if (name1 == nullptr || name2 == nullptr) {
    // Entries without a name sort first, in their stored order.
    if (name1 == name2) return kCFCompareEqualTo;
    return name1 == nullptr ? kCFCompareLessThan : kCFCompareGreaterThan;
  }
  return CFStringCompare(name1, name2, kCFCompareLocalized);
}

// Inverse of StringFromSignature: "FRSX" gives 0x46525358.
OSType SignatureFromString(CFStringRef string) {
  if (string == nullptr) return 0;
  char buffer[5] = {};
  // The buffer holds four characters and the terminator, so a longer string fails here, as does
  // one that MacRoman cannot express; the length test below rejects shorter ones.
  if (!CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingMacRoman)) return 0;
  if (std::strlen(buffer) != 4) return 0;
  // Going through UInt8 keeps MacRoman bytes from 0x80 up positive where char is signed.
  return (OSType{static_cast<UInt8>(buffer[0])} << 24) | (OSType{static_cast<UInt8>(buffer[1])} << 16) |
         (OSType{static_cast<UInt8>(buffer[2])} << 8) | OSType{static_cast<UInt8>(buffer[3])};
}

// The caller releases the string. Signature 0 becomes an empty string, which SignatureFromString
// reads back as 0.
CFStringRef StringFromSignature(OSType signature) {
  char buffer[5] = {static_cast<char>(signature >> 24), static_cast<char>(signature >> 16),
                    static_cast<char>(signature >> 8), static_cast<char>(signature), '\0'};
  return CFStringCreateWithCString(kCFAllocatorDefault, buffer, kCFStringEncodingMacRoman);
}

bool IsMacOSXOrLater() {
  SInt32 response = 0;
  if (Gestalt(gestaltSystemVersion, &response) != noErr) return false;
  // The version is binary-coded decimal with the major number in the upper byte: 10.4.3 is 0x1043
  // and masks to 0x1000, which passes, while 9.2.2 is 0x0922 and masks to 0x0900, which does not.
  return (response & 0xFF00) >= 0x1000;
}
