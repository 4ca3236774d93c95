// One event for one of the maker's applications: a scan request for the
// Kestrio application or a card-inserted notice for the Network Card Reader
// application. A record is made for one send and then destroyed.
#pragma once

#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>

class PeerEventSender {
 public:
  // A scan request; -1 for directParam or rslnParam leaves that parameter out.
  PeerEventSender(SInt32 kind, SInt32 directParam, SInt32 rslnParam, Boolean isNetwork, CFStringRef remoteAddress);
  // A card-inserted notice; -1 for cardParam or dprtParam leaves it out.
  PeerEventSender(SInt32 cardParam, SInt32 dprtParam, CFStringRef deviceAddress);
  ~PeerEventSender();
  PeerEventSender(const PeerEventSender&) = delete;
  PeerEventSender& operator=(const PeerEventSender&) = delete;

  // Build the event and send it, or launch its application with it. The
  // result is a Mac OS error code, 0 on success.
  int SendScanEvent();
  int SendCardEvent();

  // 'z411' for kinds 1 and 3, 'z412' for kind 2, 0 for any other kind.
  static OSType EventIDForKind(SInt32 kind);

 private:
  SInt32 kind = 0;
  SInt32 directParam = -1;
  SInt32 rslnParam = -1;
  Boolean isNetwork = false;
  CFStringRef remoteAddress = nullptr;
  SInt32 cardParam = -1;
  SInt32 dprtParam = -1;
  CFStringRef deviceAddress = nullptr;
};
