// The Apple Event Manager subset: descriptors, Apple events built by a sender
// and read by a receiver, the conversion of an event to launch parameters and
// back, and AESend to a process addressed by its creator signature.
//
// A descriptor owns its data. Every descriptor that holds data counts as one
// live PlatformResourceKind::AEDescriptors resource until AEDisposeDesc. The
// parameters inside an event are copies owned by the event; reading one out
// (AEGetParamDesc) makes a new descriptor that the caller disposes.
#pragma once

#include <CoreFoundation/CFBase.h>

typedef FourCharCode DescType;
typedef FourCharCode AEKeyword;
typedef FourCharCode AEEventClass;
typedef FourCharCode AEEventID;
typedef SInt16 AEReturnID;
typedef SInt32 AETransactionID;
typedef SInt32 AESendMode;
typedef SInt16 AESendPriority;

// The data of a descriptor; opaque to callers.
typedef struct OpaqueAEDataStorageType* AEDataStorage;

struct AEDesc {
  DescType descriptorType;
  AEDataStorage dataHandle;
};
typedef AEDesc AEAddressDesc;
typedef AEDesc AEDescList;
typedef AEDesc AERecord;
typedef AEDesc AppleEvent;

enum : DescType {
  typeNull = 0x6E756C6C,           // 'null'
  typeWildCard = 0x2A2A2A2A,       // '****'
  typeApplSignature = 0x7369676E,  // 'sign'
  typeSInt16 = 0x73686F72,         // 'shor'
  typeSInt32 = 0x6C6F6E67,         // 'long'
  typeType = 0x74797065,           // 'type'
  typeTrue = 0x74727565,           // 'true'
  typeFalse = 0x66616C73,          // 'fals'
  typeUnicodeText = 0x75747874,    // 'utxt'
  typeAppParameters = 0x61707061,  // 'appa'
  typeAppleEvent = 0x61657674,     // 'aevt'
};

enum : AEKeyword {
  keyDirectObject = 0x2D2D2D2D,       // '----'
  keyEventClassAttr = 0x6576636C,     // 'evcl', typeType
  keyEventIDAttr = 0x65766964,        // 'evid', typeType
  keyAddressAttr = 0x61646472,        // 'addr', the target address's own type
  keyReturnIDAttr = 0x72746964,       // 'rtid', typeSInt16
  keyTransactionIDAttr = 0x7472616E,  // 'tran', typeSInt32
  // This layer's own attributes: what AESend was given, so that a receiver can
  // see how the event was sent. Both are typeSInt32; 0 until the event is sent.
  keyPlatformSendPriorityAttr = 0x73707269,  // 'spri'
  keyPlatformSendModeAttr = 0x736D6F64,      // 'smod'
};

enum : AEReturnID { kAutoGenerateReturnID = -1 };
enum : AETransactionID { kAnyTransactionID = 0 };
enum : AESendMode {
  kAENoReply = 0x00000001,
  kAECanInteract = 0x00000020,
  kAECanSwitchLayer = 0x00000040,
};
enum : AESendPriority {
  kAENormalPriority = 0,
  kAEHighPriority = 1,
};
enum : SInt32 { kAEDefaultTimeout = -1 };

// Result codes of the Apple Event Manager. The last three are this layer's own.
enum : OSErr {
  errAECoercionFail = -1700,   // no conversion between the two descriptor types
  errAEDescNotFound = -1701,   // no parameter or attribute with that keyword
  errAEWrongDataType = -1703,  // the descriptor's type does not fit the call
  errAENotAEDesc = -1704,      // a null descriptor, or not an Apple event where one is needed
  // The event's flat form is larger than one delivery may carry (see
  // docs/apple-event-format.md).
  errPlatformEventTooLarge = -30100,
  // The receiver was launched but did not register in time to take the event.
  errPlatformLaunchTimedOut = -30101,
  // As many events as may wait for a receiver that is still launching already do.
  errPlatformLaunchQueueFull = -30102,
};

typedef Boolean (*AEIdleProcPtr)(void* theEvent, SInt32* sleepTime, void** mouseRgn);
typedef Boolean (*AEFilterProcPtr)(void* theEvent, SInt32 returnID, SInt32 transactionID, const AEAddressDesc* sender);
typedef AEIdleProcPtr AEIdleUPP;
typedef AEFilterProcPtr AEFilterUPP;

// Descriptors.
void AEInitializeDesc(AEDesc* desc);
OSErr AECreateDesc(DescType typeCode, const void* dataPtr, Size dataSize, AEDesc* result);
// Gives back the descriptor's data and makes it a null descriptor. Accepts a
// null pointer and a null descriptor.
OSErr AEDisposeDesc(AEDesc* theAEDesc);
// The byte count of the descriptor's data (an event: its flat form); 0 for a
// null descriptor.
Size AEGetDescDataSize(const AEDesc* theAEDesc);
// Copies up to maximumSize bytes of the descriptor's data to dataPtr.
OSErr AEGetDescData(const AEDesc* theAEDesc, void* dataPtr, Size maximumSize);
OSErr AEDuplicateDesc(const AEDesc* theAEDesc, AEDesc* result);
// Conversions: any type to itself or typeWildCard (a copy); an Apple event to
// typeAppParameters (its flat form); typeAppParameters to typeAppleEvent (the
// flat form decoded, errAECoercionFail when it is not a valid event).
OSErr AECoerceDesc(const AEDesc* theAEDesc, DescType toType, AEDesc* result);
// For an Apple event, the number of its parameters.
OSErr AECountItems(const AEDescList* theAEDescList, long* theCount);
// For an Apple event, a copy of its index'th parameter (from 1, in the order
// they were put) and its keyword.
OSErr AEGetNthDesc(const AEDescList* theAEDescList, long index, DescType desiredType, AEKeyword* theAEKeyword,
                   AEDesc* result);

// Apple events. The target must be a typeApplSignature descriptor of 4 bytes.
OSErr AECreateAppleEvent(AEEventClass theAEEventClass, AEEventID theAEEventID, const AEAddressDesc* target,
                         AEReturnID returnID, AETransactionID transactionID, AppleEvent* result);
// Adds a copy of the descriptor as a parameter, or replaces the parameter of
// that keyword in place. An Apple event cannot itself be a parameter.
OSErr AEPutParamDesc(AppleEvent* theAppleEvent, AEKeyword theAEKeyword, const AEDesc* theAEDesc);
OSErr AEPutParamPtr(AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType typeCode, const void* dataPtr,
                    Size dataSize);
// desiredType is typeWildCard or the parameter's own type; any other type gives
// errAECoercionFail.
OSErr AEGetParamDesc(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType, AEDesc* result);
// Copies up to maximumSize bytes; *actualSize is the parameter's full size.
OSErr AEGetParamPtr(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType, DescType* actualType,
                    void* dataPtr, Size maximumSize, Size* actualSize);
OSErr AEGetAttributeDesc(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType, AEDesc* result);
OSErr AEGetAttributePtr(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType,
                        DescType* typeCode, void* dataPtr, Size maximumSize, Size* actualSize);

// Delivers the event to the live registered process whose creator is the
// event's 'sign' address, without waiting for it to be handled. The event
// records the send mode and priority. A reply, idle and filter procedures are
// not supported: reply must be null. procNotFound when no live process has
// that creator.
//
// A process that LaunchApplication started counts from that moment: when no
// registered process has the creator but a launching one does, the event
// waits for it and the call returns once it has registered and taken the
// event, after its launch event and after the events that waited before it.
// The wait ends with procNotFound when the process ends without registering,
// errPlatformLaunchTimedOut when it has not registered 30 seconds after its
// launch, and errPlatformLaunchQueueFull when 64 events already wait for it.
OSErr AESend(const AppleEvent* theAppleEvent, AppleEvent* reply, AESendMode sendMode, AESendPriority sendPriority,
             SInt32 timeOutInTicks, AEIdleUPP idleProc, AEFilterUPP filterProc);

// ---- Receiving: handlers called from the main run loop ----

typedef void* SRefCon;
typedef OSErr (*AEEventHandlerProcPtr)(const AppleEvent* theAppleEvent, AppleEvent* reply, SRefCon handlerRefcon);
typedef AEEventHandlerProcPtr AEEventHandlerUPP;
inline AEEventHandlerUPP NewAEEventHandlerUPP(AEEventHandlerProcPtr proc) { return proc; }

enum : OSErr {
  errAEEventNotHandled = -1708,  // no handler took the event
  errAEHandlerNotFound = -1717,  // no such handler is installed
};

enum : AEEventClass { kCoreEventClass = 0x61657674 };  // 'aevt'
enum : AEEventID {
  kAEOpenApplication = 0x6F617070,  // 'oapp'
  kAEQuitApplication = 0x71756974,  // 'quit'
};

// Installs the handler for events of that class and ID; typeWildCard for
// either matches any. An exact match is preferred over a wildcard one. A
// second installation for the same class and ID replaces the first.
OSErr AEInstallEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID, AEEventHandlerUPP handler,
                            SRefCon handlerRefcon, Boolean isSysHandler);
OSErr AERemoveEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID, AEEventHandlerUPP handler,
                           Boolean isSysHandler);
// Calls the handler installed for the event, as the main run loop does for
// each event that arrives. errAEEventNotHandled when none is installed.
OSErr AEProcessAppleEvent(const AppleEvent* theAppleEvent);
