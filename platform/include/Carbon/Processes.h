// The Process Manager subset: launching an application with a launch event,
// walking the processes that receive events, and asking one to come to the
// front. Plus this layer's own registration and receiving calls, which a
// receiving program uses where the platform would do the work itself.
//
// Processes that receive events are kept in a process table in the per-user
// runtime directory. A process serial number names one registration:
// highLongOfPSN is the process id, lowLongOfPSN the registration's number in
// that process (from 1). A process that LaunchApplication started is in the
// table from then on, as the platform's Process Manager knows it, under the
// creator its bundle's Info.plist names (CFBundleSignature): launching until
// its first registration takes its place, or for 30 seconds at most.
#pragma once

#include <Carbon/AppleEvents.h>
#include <CoreFoundation/CFBase.h>

// Provided by the File Manager.
struct FSSpec;

typedef unsigned char Str255[256];
typedef unsigned char* StringPtr;

struct ProcessSerialNumber {
  UInt32 highLongOfPSN;
  UInt32 lowLongOfPSN;
};

enum : UInt32 {
  kNoProcess = 0,
  kSystemProcess = 1,
  kCurrentProcess = 2,
};

// The launch event in its flat form (typeAppParameters data).
struct AppParameters;

enum : UInt16 {
  extendedBlock = 0x4C43,  // 'LC'
  extendedBlockLen = 32,
  launchContinue = 0x4000,
  launchNoFileFlags = 0x0800,
};

struct LaunchParamBlockRec {
  UInt32 reserved1;
  UInt16 reserved2;
  UInt16 launchBlockID;    // extendedBlock
  UInt32 launchEPBLength;  // extendedBlockLen
  UInt16 launchFileFlags;
  UInt16 launchControlFlags;            // launchContinue is implied: the call never waits
  FSSpec* launchAppSpec;                // a bundle directory or an executable file
  ProcessSerialNumber launchProcessSN;  // out: the first registration of the new process
  UInt32 launchPreferredSize;           // out: 0
  UInt32 launchMinimumSize;             // out: 0
  UInt32 launchAvailableSize;           // out: 0
  AppParameters* launchAppParameters;   // the launch event's flat form, or null
};

// processInfoLength must be at least 60, the record's historical size; every
// field below is filled then.
struct ProcessInfoRec {
  UInt32 processInfoLength;
  StringPtr processName;  // a Pascal string of the registered name, when not null
  ProcessSerialNumber processNumber;
  UInt32 processType;                   // 'APPL'
  OSType processSignature;              // the registered creator
  UInt32 processMode;                   // 0
  Ptr processLocation;                  // null
  UInt32 processSize;                   // resident bytes, from /proc
  UInt32 processFreeMem;                // 0
  ProcessSerialNumber processLauncher;  // kNoProcess
  UInt32 processLaunchDate;             // registration time, in ticks (1/60 s) since boot
  UInt32 processActiveTime;             // ticks since registration
  FSSpec* processAppSpec;               // filled with the bundle when not null and it exists
};

// This layer's own result codes.
enum : OSErr {
  platformNotExecutableErr = -30110,       // LaunchApplication: the file exists but cannot be run
  platformNoBundleExecutableErr = -30111,  // LaunchApplication: a bundle without a usable CFBundleExecutable
  platformLaunchFailedErr = -30112,        // LaunchApplication: the system refused to start the process
  platformNoRuntimeDirErr = -30113,        // the runtime directory is unusable, or its sockets' paths too long
  platformDeliveryFailedErr = -30114,      // a live receiver could not be reached for another reason
};

// Starts the file that launchAppSpec names, detached, with standard input
// from /dev/null and standard output and error to a journal stream of its own
// (or /dev/null), and returns at once. When the file is a bundle, or the
// executable of one, whose Info.plist names a creator, the new process is in
// the process table as launching before the call returns (see AESend).
OSErr LaunchApplication(LaunchParamBlockRec* launchParams);
// From kNoProcess, each live registered or launching process in turn;
// procNotFound after the last.
OSErr GetNextProcess(ProcessSerialNumber* pPSN);
OSErr GetProcessInformation(const ProcessSerialNumber* pPSN, ProcessInfoRec* info);
// Sends that process a request to come to the front; it does not wait for it.
// A process still launching gets the request once it has registered, in turn
// with the events sent to it meanwhile.
OSErr SetFrontProcess(const ProcessSerialNumber* pPSN);

// ---- This layer's own additions ----

// Registers the calling process in the process table as a receiver of events
// for creator, with its name and bundle path (a platform path; may be null).
// *eventFd becomes a descriptor to watch for readability; each time it is
// readable, call PlatformReceiveEvent. When this process was started by
// LaunchApplication, its launch event is the first event received on the
// first registration, followed by what was sent to it while it was launching
// (these are waiting from the start: call PlatformReceiveEvent once without
// waiting for the descriptor). A process may register more than once.
OSErr PlatformRegisterProcess(OSType creator, const char* name, const char* bundlePath, int* eventFd);
// Removes the registration and closes its descriptor.
OSErr PlatformUnregisterProcess(int eventFd);

enum PlatformReceivedKind : SInt32 {
  kPlatformReceivedNothing = 0,       // nothing (more) is waiting
  kPlatformReceivedEvent = 1,         // *event is a new Apple event, owned by the caller
  kPlatformReceivedFrontRequest = 2,  // SetFrontProcess was called for this registration
};

// Reads one delivery from a registration's descriptor without blocking.
// Deliveries from another user and malformed ones are dropped unseen.
OSErr PlatformReceiveEvent(int eventFd, PlatformReceivedKind* kind, AppleEvent* event);

// For tests: called at the start of every LaunchApplication with the block as
// the caller filled it and the launch parameters' bytes (null and 0 when there
// are none); the launch then goes on as usual. Null removes the observer.
typedef void (*PlatformLaunchObserver)(const LaunchParamBlockRec* block, const void* parameters, Size parametersSize,
                                       void* context);
void PlatformSetLaunchObserver(PlatformLaunchObserver observer, void* context);

// LaunchApplication that also hands the new process argumentCount arguments
// (argv[1] on), each passed as one word without a shell: how a program is
// given a file to open. Plain executables and bundles alike; paramErr when
// arguments is null for a non-zero count, or holds a null entry.
OSErr PlatformLaunchApplicationWithArguments(LaunchParamBlockRec* launchParams, const char* const* arguments,
                                             int argumentCount);

// Registers like PlatformRegisterProcess and serves the registration on the
// main thread's run loop: each event that arrives goes to AEProcessAppleEvent,
// each front request to the front-request handler (when one is set). The
// launch event, when there is one, is the first event handled.
OSErr PlatformRegisterApplication(OSType creator, const char* name, const char* bundlePath);
typedef void (*PlatformFrontRequestProc)(void* refcon);
void PlatformSetFrontRequestHandler(PlatformFrontRequestProc handler, void* refcon);
