// The COM-style calling convention of plug-in interfaces: an interface is a
// pointer to a pointer to a table of functions, each of which takes the
// interface itself first, called as (*iface)->Function(iface, …).
#pragma once

#include <CoreFoundation/CFUUID.h>

typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;
typedef CFUUIDBytes REFIID;

#define S_OK ((HRESULT)0x00000000)
#define E_NOINTERFACE ((HRESULT)0x80000004)
#define E_POINTER ((HRESULT)0x80004003)
#define SUCCEEDED(result) ((HRESULT)(result) >= 0)
#define FAILED(result) ((HRESULT)(result) < 0)

// The three operations every interface starts with. QueryInterface hands out
// a further interface with one reference; Release gives one back and returns
// how many remain.
#define IUNKNOWN_C_GUTS                                                  \
  void* _reserved;                                                       \
  HRESULT (*QueryInterface)(void* thisPointer, REFIID iid, LPVOID* ppv); \
  ULONG (*AddRef)(void* thisPointer);                                    \
  ULONG (*Release)(void* thisPointer)

#define IUnknownUUID                                                                                              \
  CFUUIDGetConstantUUIDWithBytes(nullptr, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, \
                                 0x00, 0x00, 0x00, 0x46)

struct IUnknownVTbl {
  IUNKNOWN_C_GUTS;
};
