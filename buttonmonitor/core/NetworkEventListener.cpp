#include "core/NetworkEventListener.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/PeerEventSender.h"
#include "core/ScannerStatus.h"
#include "destinations/ScannerLibrary.h"

namespace {

#define kNetworkPortName CFSTR("TESKAL_HID_MSG_PORT")
#define kCardReaderDomain CFSTR("com.brevock.net.card.read01")
#define kNotifyIfCardInsertedKey CFSTR("Notify If Card Inserted")

// Message IDs on the port.
constexpr SInt32 kMessageNetworkReport = 6;
constexpr SInt32 kMessageCardInserted = 7;
constexpr SInt32 kMessageNetworkReportAlt = 10;
constexpr CFIndex kReportMessageLength = 12;
constexpr CFIndex kCardMessageLength = 20;

// Report bytes.
constexpr UInt8 kReportActOn = 1;              // byte 0
constexpr UInt8 kRequestScan = 1;              // byte 1
constexpr UInt8 kRequestControl = 2;           // byte 1
constexpr UInt8 kScanKindNone = 0;             // byte 6 of a scan request
constexpr SInt32 kScanKindStop = 7;            // byte 6 of a scan request
constexpr UInt8 kControlStartNetworkScan = 1;  // byte 6 of a control request
constexpr UInt8 kControlEndNetworkScan = 153;  // byte 6 of a control request

// What a "Notify If Card Inserted" value other than a boolean means: a
// number is on when it is not zero, a text when it reads as yes; anything
// else counts as not set, and not set means on.
bool NotifyValueIsOn(CFPropertyListRef value) {
  if (CFGetTypeID(value) == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value));
  if (CFGetTypeID(value) == CFNumberGetTypeID()) {
    double number = 1;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberDoubleType, &number);
    return number != 0;
  }
  if (CFGetTypeID(value) == CFStringGetTypeID()) {
    const auto* text = static_cast<CFStringRef>(value);
    for (CFStringRef off : {CFSTR("NO"), CFSTR("FALSE"), CFSTR("0"), CFSTR("OFF")}) {
      if (CFStringCompare(text, off, kCFCompareCaseInsensitive) == kCFCompareEqualTo) return false;
    }
  }
  return true;
}

}  // namespace

NetworkEventListener::NetworkEventListener()
    : running(false), runLoop(nullptr), port(nullptr), report{}, ipAddress{}, scanKind(0), scanDirect(0), scanRsln(0) {}

NetworkEventListener::~NetworkEventListener() { Stop(); }

int NetworkEventListener::CreatePort() {
  CFMessagePortContext context{0, this, nullptr, nullptr, nullptr};
  CFMessagePortRef created =
      CFMessagePortCreateLocal(kCFAllocatorDefault, kNetworkPortName, MessageCallout, &context, nullptr);
  std::lock_guard lock(handOver);
  // An earlier port is given up, not invalidated.
  if (port != nullptr) CFRelease(port);
  port = created;
  return port != nullptr ? 0 : -1;
}

void NetworkEventListener::Start() {
  int created = CreatePort();
  std::lock_guard lock(handOver);
  if (running || threadStarted || created == -1) return;
  if (pthread_create(&thread, nullptr, ThreadEntry, this) != 0) return;  // no thread: nothing to join
  threadStarted = true;
  running = true;
}

void* NetworkEventListener::ThreadEntry(void* listener) {
  static_cast<NetworkEventListener*>(listener)->Run();
  return nullptr;
}

int NetworkEventListener::Run() {
  CFMessagePortRef servedPort;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  {
    std::lock_guard lock(handOver);
    if (port == nullptr) return 0;
    // Stop may give up the listener's reference at any moment; the thread
    // keeps its own while it serves.
    servedPort = static_cast<CFMessagePortRef>(const_cast<void*>(CFRetain(port)));
    runLoop = loop;
  }

  CFRunLoopSourceRef source = CFMessagePortCreateRunLoopSource(kCFAllocatorDefault, servedPort, 0);
  if (source != nullptr) CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
  // Returns when Stop stops the loop, or when invalidating the port has taken
  // its source away.
  CFRunLoopRun();
  if (source != nullptr) {
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    CFRelease(source);
  }
  CFRelease(servedPort);

  std::lock_guard lock(handOver);
  runLoop = nullptr;
  running = false;
  return 0;
}

int NetworkEventListener::Stop() {
  CFMessagePortRef closing;
  {
    std::lock_guard lock(handOver);
    closing = port;
    port = nullptr;
  }
  if (closing != nullptr) {
    if (CFMessagePortIsValid(closing)) CFMessagePortInvalidate(closing);
    CFRelease(closing);
  }
  {
    // The thread clears runLoop under the same lock before it ends, so the
    // loop stopped here is still alive.
    std::lock_guard lock(handOver);
    if (runLoop != nullptr) {
      CFRunLoopStop(runLoop);
      runLoop = nullptr;
    }
  }
  bool join;
  {
    std::lock_guard lock(handOver);
    join = threadStarted;
    threadStarted = false;
  }
  if (join) pthread_join(thread, nullptr);
  std::lock_guard lock(handOver);
  running = false;
  return 0;
}

CFDataRef NetworkEventListener::MessageCallout(CFMessagePortRef, SInt32 msgid, CFDataRef data, void* info) {
  auto* listener = static_cast<NetworkEventListener*>(info);
  CFIndex length = data != nullptr ? CFDataGetLength(data) : 0;
  const UInt8* bytes = data != nullptr ? CFDataGetBytePtr(data) : nullptr;

  if ((msgid == kMessageNetworkReport || msgid == kMessageNetworkReportAlt) && length == kReportMessageLength) {
    std::memcpy(listener->report, bytes, 8);
    std::memcpy(listener->ipAddress, bytes + 8, 4);
    listener->HandleReport();
  }
  // A card message too short to hold all its fields is dropped, like a report
  // of the wrong length.
  if (msgid == kMessageCardInserted && length >= kCardMessageLength) {
    std::memcpy(listener->report, bytes, 8);
    std::memcpy(listener->ipAddress, bytes + 8, 4);
    std::memcpy(&listener->dprtValue, bytes + 12, 4);
    std::memcpy(&listener->cardValue, bytes + 16, 4);
    listener->HandleCardMessage();
  }
  return nullptr;
}

int NetworkEventListener::HandleReport() {
  int result = -1;
  if (report[0] == kReportActOn) {
    SInt8 uniqueNumber = static_cast<SInt8>(ipAddress[3]);
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt8Type, &uniqueNumber);
    CFShow(number);
    ScannerStatus::SetValue(kStatusKeyUniqueNumber, number);
    if (number != nullptr) CFRelease(number);

    if (report[1] == kRequestScan) {
      ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanTrue);
      result = 0;
      if (report[6] != kScanKindNone) {
        scanKind = report[6];
        scanDirect = report[7];
        scanRsln = report[2];
        if (scanKind == kScanKindStop) return -1;  // the report stays as it is

        CFStringRef address = CopyAddressString();
        PeerEventSender sender(scanKind, scanDirect, scanRsln, true, address);
        ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanTrue);
        ScannerStatus::SetValue(kStatusKeyRemoteIPAddress, address != nullptr ? address : CFSTR(""));
        sender.SendScanEvent();
        if (address != nullptr) CFRelease(address);
      }
    } else if (report[1] == kRequestControl) {
      ScannerLibrary library;
      if (report[6] == kControlStartNetworkScan) {
        ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanTrue);
        if (library.Open() != 0) {
          ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanFalse);
          ScannerStatus::SetValue(kStatusKeyRemoteIPAddress, CFSTR(""));
        } else {
          library.SendDestinationList();
          library.Close();
        }
      } else if (report[6] == kControlEndNetworkScan) {
        ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanTrue);
        ScannerStatus::SetValue(kStatusKeyRemoteIPAddress, CFSTR(""));
        if (library.Open() == 0) library.EndNetworkScan();
        library.Close();
      }
      result = 0;
    }
  }
  std::memset(report, 0, sizeof report);
  return result;
}

void NetworkEventListener::HandleCardMessage() {
  CFStringRef address = CopyAddressString();
  PeerEventSender sender(cardValue, dprtValue, address);
  if (ShouldNotifyCardInserted()) sender.SendCardEvent();
  if (address != nullptr) CFRelease(address);
}

CFStringRef NetworkEventListener::CopyAddressString() {
  // inet_ntop gives the same text as inet_ntoa without its shared buffer.
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, ipAddress, text, sizeof text) == nullptr) return nullptr;
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingASCII);
}

bool ShouldNotifyCardInserted() {
  CFPreferencesSynchronize(kCardReaderDomain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
  CFPropertyListRef value = CFPreferencesCopyValue(kNotifyIfCardInsertedKey, kCardReaderDomain,
                                                   kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
  CFPreferencesSynchronize(kCardReaderDomain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
  if (value == nullptr) return true;
  bool notify = NotifyValueIsOn(value);
  CFRelease(value);
  return notify;
}
