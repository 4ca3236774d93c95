/*
 * Turns an Apple event into plain values, and those into a journal line. ReadScanRequest checks
 * the event's class first and then reads each parameter on its own, so that a missing or oddly
 * typed one leaves its default in place instead of failing the request. Nothing comes back when
 * the class or ID cannot be read or the class is another.
 */
#include "ScanRequest.h"

#include <vector>

#include "CFText.h"

namespace scanreceiver {
namespace {

std::optional<int32_t> Int32Parameter(const AppleEvent* event, AEKeyword keyword) {
  SInt32 value = 0;
  DescType type = 0;
  Size size = 0;
  // The wildcard asks for the value as it was sent; naming typeSInt32 here would let the Apple
  // Event Manager coerce other types, such as text, into a number.
  if (AEGetParamPtr(event, keyword, typeWildCard, &type, &value, sizeof value, &size) != noErr) return std::nullopt;
  if (type != typeSInt32 || size != sizeof value) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ScanRequest> ReadScanRequest(const AppleEvent* event) {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  if (AEGetAttributePtr(event, keyEventClassAttr, typeType, nullptr, &eventClass, sizeof eventClass, nullptr) !=
          noErr ||
      AEGetAttributePtr(event, keyEventIDAttr, typeType, nullptr, &eventID, sizeof eventID, nullptr) != noErr ||
      eventClass != kScanEventClass) {
    return std::nullopt;
  }
  ScanRequest request;
  request.eventID = eventID;
  request.destination = Int32Parameter(event, keyDirectObject).value_or(0);
  request.rsln = Int32Parameter(event, kResolutionKeyword).value_or(-1);

  // 'NtSc' tells its value by its type; its one data byte says the same.
  AEDesc network{typeNull, nullptr};
  if (AEGetParamDesc(event, kNetworkKeyword, typeWildCard, &network) == noErr) {
    request.network = network.descriptorType == typeTrue;
    AEDisposeDesc(&network);
  }

  Size size = 0;
  DescType type = 0;
  // This first call passes no buffer and learns just the type and size. An odd size cannot be
  // whole UTF-16 units, and the bound keeps the address to 512 / 2 = 256 units.
  if (AEGetParamPtr(event, kRemoteAddressKeyword, typeWildCard, &type, nullptr, 0, &size) == noErr &&
      type == typeUnicodeText && size % 2 == 0 && size <= 512) {
    std::vector<UniChar> units(static_cast<size_t>(size) / 2);
    if (AEGetParamPtr(event, kRemoteAddressKeyword, typeWildCard, &type, units.data(), size, &size) == noErr) {
      CFRef<CFStringRef> text(
          CFStringCreateWithCharacters(kCFAllocatorDefault, units.data(), static_cast<CFIndex>(units.size())));
      request.remoteAddress = Utf8(text.get());
    }
  }
  // The number is still 0 here, as the event does not carry one.
  return request;
}

std::string Describe(const ScanRequest& request) {
  std::string text = "request " + std::to_string(request.number) + " ('" + FourCharText(request.eventID) +
                     "', destination " + std::to_string(request.destination) + ", rsln " +
                     (request.rsln == -1 ? std::string("absent") : std::to_string(request.rsln));
  // An address sent without the network flag is kept in the request but not told here.
  if (request.network)
    text += ", network device " + (request.remoteAddress.empty() ? "(no address)" : request.remoteAddress);
  return text + ")";
}

}  // namespace scanreceiver
