// Basic scalar types and the reference-counted object model that every other
// part of the layer builds on. Objects are opaque; callers only see pointers.
#pragma once

#include <cstddef>
#include <cstdint>

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;
typedef uint16_t UniChar;
typedef uint32_t UTF32Char;
typedef uint32_t FourCharCode;
typedef FourCharCode OSType;
typedef int16_t OSErr;
typedef int32_t OSStatus;
typedef long Size;
typedef char* Ptr;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

enum : OSErr {
  noErr = 0,
  fnfErr = -43,
  paramErr = -50,
  memFullErr = -108,
  procNotFound = -600,
  coreFoundationUnknownErr = -4960,
};

typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;

typedef const void* CFTypeRef;
// Any value that a property list can hold: string, number, boolean, data, array, dictionary.
typedef CFTypeRef CFPropertyListRef;

struct CFRange {
  CFIndex location;
  CFIndex length;
};
inline CFRange CFRangeMake(CFIndex location, CFIndex length) { return CFRange{location, length}; }

enum CFComparisonResult : CFIndex {
  kCFCompareLessThan = -1,
  kCFCompareEqualTo = 0,
  kCFCompareGreaterThan = 1,
};
typedef CFComparisonResult (*CFComparatorFunction)(const void* val1, const void* val2, void* context);

enum : CFIndex { kCFNotFound = -1 };

// Allocators exist only so that call sites read as the platform's do; every
// allocator value means the process heap.
typedef const struct __CFAllocator* CFAllocatorRef;
extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFAllocatorRef kCFAllocatorSystemDefault;

typedef const struct __CFString* CFStringRef;
typedef struct __CFString* CFMutableStringRef;

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFHashCode CFHash(CFTypeRef cf);
// Writes a one-line description of the object to standard error.
void CFShow(CFTypeRef obj);
