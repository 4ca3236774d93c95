// A scan request as the daemon sends it: the 'BMon' event with its event ID
// and its four parameters, read into plain values.
#pragma once

#include <Carbon/Carbon.h>

#include <cstdint>
#include <optional>
#include <string>

namespace scanreceiver {

inline constexpr AEEventClass kScanEventClass = 0x424D6F6E;         // 'BMon'
inline constexpr AEEventID kScanColourEvent = 0x7A343131;           // 'z411'
inline constexpr AEEventID kScanGreyEvent = 0x7A343132;             // 'z412'
inline constexpr AEEventClass kLauncherEventClass = 0x4C636872;     // 'Lchr'
inline constexpr AEEventClass kPostInstallEventClass = 0x50657674;  // 'Pevt'
inline constexpr AEEventID kDeviceCode = 0x5A343137;                // 'Z417'
inline constexpr AEKeyword kResolutionKeyword = 0x72736C6E;         // 'rsln'
inline constexpr AEKeyword kNetworkKeyword = 0x4E745363;            // 'NtSc'
inline constexpr AEKeyword kRemoteAddressKeyword = 0x726D6970;      // 'rmip'
inline constexpr OSType kReceiverCreator = 0x4C413037;              // 'LA07'

struct ScanRequest {
  AEEventID eventID = 0;
  int32_t destination = 0;    // the direct parameter; 0 (Scan to File) when absent
  int32_t rsln = -1;          // -1 when absent
  bool network = false;       // 'NtSc'
  std::string remoteAddress;  // 'rmip', UTF-8; "" when none
  uint64_t number = 0;        // the receiver's own count, for the journal
};

// The request carried by a 'BMon' event; nothing for any other event. A
// parameter of an unexpected type counts as absent.
std::optional<ScanRequest> ReadScanRequest(const AppleEvent* event);

// One line describing a request, for the journal.
std::string Describe(const ScanRequest& request);

}  // namespace scanreceiver
