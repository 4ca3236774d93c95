// Numbers (integers from -2^63 to 2^64 - 1 and floating-point values) and
// the two booleans.
#pragma once

#include <CoreFoundation/CFBase.h>

typedef const struct __CFNumber* CFNumberRef;
typedef const struct __CFBoolean* CFBooleanRef;

// C types as on Linux x86-64: long is 64 bits.
typedef CFIndex CFNumberType;
enum : CFNumberType {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberCharType = 7,
  kCFNumberShortType = 8,
  kCFNumberIntType = 9,
  kCFNumberLongType = 10,
  kCFNumberLongLongType = 11,
  kCFNumberFloatType = 12,
  kCFNumberDoubleType = 13,
  kCFNumberCFIndexType = 14,
  // The layer's addition: an unsigned 64-bit integer (valuePtr points at a
  // UInt64). Property lists hold integers up to 2^64 - 1, which no signed
  // type can; a number made from a value above INT64_MAX has this type, one
  // made from a smaller value is an ordinary kCFNumberSInt64Type number.
  kPlatformNumberUInt64Type = 100,
};

CFTypeID CFNumberGetTypeID(void);
// Reads a value of theType from valuePtr; null for an unknown type.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void* valuePtr);
// The storage type: one of the sized types SInt8 … Float64, or
// kPlatformNumberUInt64Type for an integer above INT64_MAX.
CFNumberType CFNumberGetType(CFNumberRef number);
CFIndex CFNumberGetByteSize(CFNumberRef number);
Boolean CFNumberIsFloatType(CFNumberRef number);
// Stores the value converted to theType; returns false when the conversion
// was not exact (the converted value is stored all the same).
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);
CFComparisonResult CFNumberCompare(CFNumberRef number, CFNumberRef otherNumber, void* context);

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
CFTypeID CFBooleanGetTypeID(void);
Boolean CFBooleanGetValue(CFBooleanRef boolean);
