// Points in time, as property lists hold them: seconds since the first
// instant of 1 January 2001, UTC.
#pragma once

#include <CoreFoundation/CFBase.h>

typedef double CFTimeInterval;
typedef CFTimeInterval CFAbsoluteTime;
typedef const struct __CFDate* CFDateRef;

// Seconds from 1 January 1970 (the Unix epoch) to 1 January 2001.
extern const CFTimeInterval kCFAbsoluteTimeIntervalSince1970;

CFTypeID CFDateGetTypeID(void);
CFDateRef CFDateCreate(CFAllocatorRef allocator, CFAbsoluteTime at);
// 0 for null.
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate);
