/*
 * Checks the process calls against a table that the tests fill themselves: each Registration
 * enters one process, Walk steps through the table with GetNextProcess, and Read fetches the
 * record for one serial number. The tests compare what was registered with what comes back, then
 * cover an empty table, kCurrentProcess, refused arguments and a front request meant for one
 * process. Each test makes its Sandbox first, so it is destroyed last, after the registrations.
 */
#include <Carbon/Carbon.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "Sandbox.h"
#include "process/FileRecord.h"

using namespace process_test;
using testing_support::LeakCheck;
using testing_support::Sandbox;

namespace {

constexpr const char* kUtilityBundle = "/Library/Printers/Brevock/2007/Brevock Printer Utility.app";

// GetNextProcess uses psn both as the position and as the result: kNoProcess asks for the first
// entry, and each returned number asks for the one after it. The end of the table is itself an
// error code, procNotFound; another code also ends the loop but fails the check.
std::vector<ProcessSerialNumber> Walk() {
  std::vector<ProcessSerialNumber> found;
  ProcessSerialNumber psn{0, kNoProcess};
  OSErr err;
  while ((err = GetNextProcess(&psn)) == noErr) found.push_back(psn);
  EXPECT_EQ(err, procNotFound);
  return found;
}

struct Info {
  ProcessInfoRec record{};
  Str255 name{};
  std::shared_ptr<FSSpec> spec = platform::NewFSSpecForTesting("");
};

// The record points into info for the name and the FSSpec, so info must outlive the use of both.
// The default length of 60 is accepted, while 59 is refused with paramErr.
OSErr Read(const ProcessSerialNumber& psn, Info& info, UInt32 length = 60) {
  info.record.processInfoLength = length;
  info.record.processName = info.name;
  info.record.processAppSpec = info.spec.get();
  return GetProcessInformation(&psn, &info.record);
}

}  // namespace

TEST(ProcessWalk, WalksEveryRegistrationAndDescribesIt) {
  Sandbox sandbox;
  LeakCheck leaks;
  testing_support::MakeDirectories(sandbox.HostPath(kUtilityBundle));
  Registration kestrio(kKestrio, "Brevock Kestrio");
  Registration utility(kUtility, "Brevock Printer Utility", kUtilityBundle);
  ASSERT_EQ(kestrio.err(), noErr);
  ASSERT_EQ(utility.err(), noErr);

  std::vector<ProcessSerialNumber> found = Walk();
  ASSERT_EQ(found.size(), 2u);
  std::vector<OSType> creators;
  for (const ProcessSerialNumber& psn : found) {
    Info info;
    ASSERT_EQ(Read(psn, info), noErr);
    EXPECT_EQ(info.record.processNumber.highLongOfPSN, psn.highLongOfPSN);
    EXPECT_EQ(info.record.processNumber.lowLongOfPSN, psn.lowLongOfPSN);
    EXPECT_EQ(info.record.processType, 0x4150504Cu);
    creators.push_back(info.record.processSignature);
    // The name is a Pascal string: byte 0 holds the length and the text starts at byte 1. For
    // "Brevock Kestrio", name[0] is 15.
    std::string name(reinterpret_cast<const char*>(info.name + 1), info.name[0]);
    if (info.record.processSignature == kUtility) {
      EXPECT_EQ(name, "Brevock Printer Utility");
      EXPECT_EQ(platform::FSSpecHostPath(info.spec.get()), sandbox.HostPath(kUtilityBundle));
    } else {
      EXPECT_EQ(name, "Brevock Kestrio");
      // No bundle was registered: the FSSpec is left as it was.
      EXPECT_EQ(platform::FSSpecHostPath(info.spec.get()), "");
    }
  }
  // The walk has to return the entries in the order they were registered.
  EXPECT_EQ(creators, (std::vector<OSType>{kKestrio, kUtility}));
}

TEST(ProcessWalk, EmptyTableEndsAtOnceAndUnknownProcessesAreNotFound) {
  Sandbox sandbox;
  EXPECT_TRUE(Walk().empty());
  Info info;
  EXPECT_EQ(Read({static_cast<UInt32>(getpid()), 1}, info), procNotFound);
  EXPECT_EQ(Read({0, kCurrentProcess}, info), procNotFound);
  ProcessSerialNumber none{0, kNoProcess};
  EXPECT_EQ(SetFrontProcess(&none), procNotFound);
}

TEST(ProcessWalk, CurrentProcessAndShortRecords) {
  Sandbox sandbox;
  Registration self(kKestrio, "Self");
  ASSERT_EQ(self.err(), noErr);
  Info info;
  ASSERT_EQ(Read({0, kCurrentProcess}, info), noErr);
  EXPECT_EQ(info.record.processNumber.highLongOfPSN, static_cast<UInt32>(getpid()));
  EXPECT_EQ(info.record.processSignature, kKestrio);
  EXPECT_EQ(Read({0, kCurrentProcess}, info, 59), paramErr);
  ProcessSerialNumber psn{0, kNoProcess};
  EXPECT_EQ(GetNextProcess(nullptr), paramErr);
  EXPECT_EQ(GetProcessInformation(&psn, nullptr), paramErr);
}

TEST(ProcessWalk, SetFrontProcessReachesThatProcessOnly) {
  Sandbox sandbox;
  Registration kestrio(kKestrio, "Brevock Kestrio");
  Registration utility(kUtility, "Brevock Printer Utility");
  ASSERT_EQ(kestrio.err(), noErr);
  ASSERT_EQ(utility.err(), noErr);
  for (const ProcessSerialNumber& psn : Walk()) {
    Info info;
    ASSERT_EQ(Read(psn, info), noErr);
    if (info.record.processSignature == kUtility) {
      EXPECT_EQ(SetFrontProcess(&psn), noErr);
    }
  }
  ASSERT_TRUE(WaitReadable(utility.fd()));
  PlatformReceivedKind kind = kPlatformReceivedNothing;
  AppleEvent event{typeNull, nullptr};
  ASSERT_EQ(PlatformReceiveEvent(utility.fd(), &kind, &event), noErr);
  EXPECT_EQ(kind, kPlatformReceivedFrontRequest);
  EXPECT_EQ(event.dataHandle, nullptr);
  // kind still holds the front request from the call above, so this call must itself write
  // kPlatformReceivedNothing for the check to pass.
  ASSERT_EQ(PlatformReceiveEvent(kestrio.fd(), &kind, &event), noErr);
  EXPECT_EQ(kind, kPlatformReceivedNothing);
}
