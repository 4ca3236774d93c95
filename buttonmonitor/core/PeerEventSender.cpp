/*
 * Builds one Apple event from the values a constructor captured and passes it to SendEventOrLaunch
 * for delivery. SendScanEvent and SendCardEvent only fill in an EventPlan; BuildAndDeliver does
 * the work for both, so a change there affects both events. The plan holds pointers into the
 * sender's own fields and is used up before the send method returns. Optional parameters may drop
 * out without notice, but the address parameter must succeed or nothing is sent.
 */
#include "core/PeerEventSender.h"

#include <vector>

#include "SendEventOrLaunch.h"

namespace {

// Each code packs four characters into 32 bits, the first in the high byte: 'L' 4C, 'A' 41, '0'
// 30, '7' 37 give 0x4C413037.
constexpr OSType kKestrioCreator = 0x4C413037;        // 'LA07'
constexpr OSType kCardReaderCreator = 0x4E523031;     // 'NR01'
constexpr AEEventClass kScanEventClass = 0x424D6F6E;  // 'BMon'
constexpr AEEventClass kCardEventClass = 0x4C4E3031;  // 'LN01'
constexpr AEEventID kCardEventID = 0x32303037;        // '2007'
constexpr AEEventID kScanEventIDSingle = 0x7A343131;  // 'z411'
constexpr AEEventID kScanEventIDDouble = 0x7A343132;  // 'z412'
constexpr AEKeyword kKeyResolution = 0x72736C6E;      // 'rsln'
constexpr AEKeyword kKeyNetworkScan = 0x4E745363;     // 'NtSc'
constexpr AEKeyword kKeyRemoteAddress = 0x726D6970;   // 'rmip'
constexpr AEKeyword kKeyCard = 0x43415244;            // 'CARD'
constexpr AEKeyword kKeyPort = 0x44505254;            // 'DPRT'
constexpr AEKeyword kKeyDeviceAddress = 0x44495041;   // 'DIPA'

#define kKestrioPath CFSTR("/Library/Printers/Brevock/2007/Brevock Kestrio.app")
#define kCardReaderPath CFSTR("/Library/Printers/Brevock/2007/Brevock Network Card Reader.app")

// One optional parameter: added only when present.
struct OptionalParam {
  bool present;
  AEKeyword keyword;
  DescType type;
  // Borrowed from the sender's fields; AECreateDesc copies the bytes, so the pointer need only
  // last until BuildAndDeliver returns.
  const void* data;
  Size size;
};

// What differs between the two events; the building and delivery are one.
struct EventPlan {
  OSType destCreator;
  AEEventClass eventClass;
  AEEventID eventID;
  std::vector<OptionalParam> params;  // in the order they are added
  AEKeyword addressKeyword;           // the last parameter, always added
  CFStringRef address;                // null: the empty string
  AESendPriority priority;
  CFStringRef appLocation;
};

// Returns the first error from the address descriptor, from adding it to the event or from
// SendEventOrLaunch. Errors in the target address, the event's creation and the optional
// parameters are not returned themselves.
int BuildAndDeliver(const EventPlan& plan) {
  AEAddressDesc appAddr;
  AppleEvent theEvent;
  // Null descriptors from the start let the disposal at the end run on every path, even when a
  // creation below fails.
  AEInitializeDesc(&appAddr);
  AEInitializeDesc(&theEvent);
  std::vector<AEDesc> paramDescs;

  OSType destCreator = plan.destCreator;
  if (AECreateDesc(typeApplSignature, &destCreator, sizeof destCreator, &appAddr) == noErr) {
    AECreateAppleEvent(plan.eventClass, plan.eventID, &appAddr, kAutoGenerateReturnID, kAnyTransactionID, &theEvent);
  }

  // Every parameter but the last: a failure is passed over.
  for (const OptionalParam& param : plan.params) {
    if (!param.present) continue;
    AEDesc desc;
    // Only descriptors that were really created enter paramDescs, so the cleanup loop never
    // disposes an uninitialized one.
    if (AECreateDesc(param.type, param.data, param.size, &desc) == noErr) {
      paramDescs.push_back(desc);
      AEPutParamDesc(&theEvent, param.keyword, &desc);
    }
  }

  // The address as UTF-16 code units in host order, no byte-order mark, no
  // terminator; its failure ends the operation.
  CFStringRef address = plan.address != nullptr ? plan.address : CFSTR("");
  CFIndex length = CFStringGetLength(address);
  std::vector<UniChar> units(static_cast<size_t>(length));
  CFStringGetCharacters(address, CFRangeMake(0, length), units.data());
  AEDesc addressDesc;
  // The size is in bytes, two for each UTF-16 unit: a 12-character address gives 24, an empty one
  // 0.
  int result = AECreateDesc(typeUnicodeText, units.data(), static_cast<Size>(2 * length), &addressDesc);
  if (result == noErr) {
    paramDescs.push_back(addressDesc);
    result = AEPutParamDesc(&theEvent, plan.addressKeyword, &addressDesc);
    if (result == noErr) result = SendEventOrLaunch(&theEvent, plan.priority, plan.appLocation);
  }

  AEDisposeDesc(&appAddr);
  AEDisposeDesc(&theEvent);
  // AEPutParamDesc copies a descriptor into the event, so the originals still belong to this
  // function, whether or not the send succeeded.
  for (AEDesc& desc : paramDescs) AEDisposeDesc(&desc);
  return result;
}

}  // namespace

// The retain lets the caller release its string right after construction. The card fields keep
// their defaults from the class.
PeerEventSender::PeerEventSender(SInt32 kind, SInt32 directParam, SInt32 rslnParam, Boolean isNetwork,
                                 CFStringRef remoteAddress)
    : kind(kind),
      directParam(directParam),
      rslnParam(rslnParam),
      isNetwork(isNetwork),
      remoteAddress(remoteAddress != nullptr ? static_cast<CFStringRef>(CFRetain(remoteAddress)) : nullptr) {}

PeerEventSender::PeerEventSender(SInt32 cardParam, SInt32 dprtParam, CFStringRef deviceAddress)
    : cardParam(cardParam),
      dprtParam(dprtParam),
      deviceAddress(deviceAddress != nullptr ? static_cast<CFStringRef>(CFRetain(deviceAddress)) : nullptr) {}

// Balances the constructors' retains; the address that the chosen constructor did not set is still
// null here.
PeerEventSender::~PeerEventSender() {
  if (remoteAddress != nullptr) CFRelease(remoteAddress);
  if (deviceAddress != nullptr) CFRelease(deviceAddress);
}

OSType PeerEventSender::EventIDForKind(SInt32 kind) {
  switch (kind) {
    case 1:
    case 3:
      return kScanEventIDSingle;
    case 2:
      return kScanEventIDDouble;
    default:
      return 0;
  }
}

// With directParam 5 and rslnParam -1 the event carries the direct object, 'NtSc' and 'rmip', but
// no 'rsln'. A null remoteAddress still yields an 'rmip' parameter, holding an empty string.
int PeerEventSender::SendScanEvent() {
  // The 'NtSc' descriptor carries the flag byte even though its type tells it.
  EventPlan plan{kKestrioCreator,
                 kScanEventClass,
                 EventIDForKind(kind),
                 {{directParam != -1, keyDirectObject, typeSInt32, &directParam, sizeof directParam},
                  {rslnParam != -1, kKeyResolution, typeSInt32, &rslnParam, sizeof rslnParam},
                  {true, kKeyNetworkScan, isNetwork ? typeTrue : typeFalse, &isNetwork, 1}},
                 kKeyRemoteAddress,
                 remoteAddress,
                 kAENormalPriority,
                 kKestrioPath};
  return BuildAndDeliver(plan);
}

// Differs from the scan event in its high send priority and in having no parameter that is present
// unconditionally besides the address.
int PeerEventSender::SendCardEvent() {
  EventPlan plan{kCardReaderCreator,
                 kCardEventClass,
                 kCardEventID,
                 {{cardParam != -1, kKeyCard, typeSInt32, &cardParam, sizeof cardParam},
                  {dprtParam != -1, kKeyPort, typeSInt32, &dprtParam, sizeof dprtParam}},
                 kKeyDeviceAddress,
                 deviceAddress,
                 kAEHighPriority,
                 kCardReaderPath};
  return BuildAndDeliver(plan);
}
