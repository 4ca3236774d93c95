// File Manager basics: references to existing files and the standard folders.
// An FSRef or FSSpec carries the platform path ("/Library/…") of the file it
// names; the file itself lies under the system root of this machine.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFURL.h>

// fnfErr (file or folder not found) and paramErr (an argument is missing or
// invalid) are declared with the other shared codes in CFBase.h.
enum : OSErr {
  nsvErr = -35,  // no such volume
};

// The longest platform path (with its terminating zero) a reference can carry.
enum { kFSPathCapacity = 1024 };

struct FSRef {
  char path[kFSPathCapacity];  // platform path, zero-terminated
};

typedef unsigned char Str63[64];  // Pascal string: length byte, then up to 63 bytes

struct FSSpec {
  SInt16 vRefNum;              // the system volume
  SInt32 parID;                // identifies the parent folder on this machine
  Str63 name;                  // the file's name in MacRoman, cut to 63 bytes
  char path[kFSPathCapacity];  // platform path, zero-terminated
};

struct HFSUniStr255 {
  UInt16 length;
  UniChar unicode[255];
};

typedef UInt32 FSCatalogInfoBitmap;
enum : FSCatalogInfoBitmap { kFSCatInfoNone = 0 };
// No catalog fields are provided; callers pass null and kFSCatInfoNone.
struct FSCatalogInfo;

enum : SInt16 {
  kOnSystemDisk = -32768,
  kOnAppropriateDisk = -32767,
};
enum : Boolean {
  kDontCreateFolder = false,
  kCreateFolder = true,
};
enum : OSType {
  kApplicationSupportFolderType = 0x61737570,  // 'asup': /Library/Application Support
  kFrameworksFolderType = 0x6672616D,          // 'fram': /System/Library/Frameworks
};

// The system volume's reference number in FSSpec.vRefNum.
enum : SInt16 { kFSSystemVolumeRefNum = -100 };

// False when nothing exists at the URL's path (or the URL is not a path).
Boolean CFURLGetFSRef(CFURLRef url, FSRef* fsRef);
// A file URL for the reference, with a trailing slash for a folder; null when
// the file no longer exists.
CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef* fsRef);

// The path through which this machine's own calls (open, stat, exec) reach
// the referenced file: its platform path under the system root. Zero-
// terminated in path; paramErr on bad arguments, fnfErr when the file has
// vanished, and an error when it does not fit maxPathSize (path unchanged).
enum : OSErr { platformPathTooLongErr = -30120 };  // this layer's own code
OSErr FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize);

// Only kFSCatInfoNone with null catalogInfo is supported. Fills what is not
// null of outName, fsSpec and parentRef. fnfErr when the file has vanished,
// paramErr on bad arguments; outputs are unchanged on failure.
OSErr FSGetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo* catalogInfo,
                       HFSUniStr255* outName, FSSpec* fsSpec, FSRef* parentRef);

// The folder of that type on the system volume, created first when asked.
// fnfErr when it is missing (and not created) or the type is unknown; nsvErr
// for another volume.
OSErr FSFindFolder(SInt16 vRefNum, OSType folderType, Boolean createFolder, FSRef* foundRef);
