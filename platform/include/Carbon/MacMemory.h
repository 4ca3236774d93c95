// The Memory Manager subset: plain non-relocatable blocks.
#pragma once

#include <CoreFoundation/CFBase.h>

// Allocates a block of byteCount bytes (a zero-byte block is a valid, unique
// pointer). Returns null when byteCount is negative or memory is short; then
// MemError() is memFullErr (or paramErr for a negative size).
Ptr NewPtr(Size byteCount);
// Frees a block from NewPtr. Null is accepted and ignored.
void DisposePtr(Ptr p);
// The result of this thread's last NewPtr or DisposePtr.
OSErr MemError(void);
