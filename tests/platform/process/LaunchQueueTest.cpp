// What is sent to a launched process before it registers: it waits, bounded,
// and arrives after the launch event in the order sent, or is given up with
// an error when the process ends or does not register in time.
#include <Carbon/Carbon.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "PeerApp.h"
#include "Process.h"
#include "ProcessTestSupport.h"
#include "Sandbox.h"
#include "SendEventOrLaunch.h"
#include "process/FileRecord.h"
#include "process/LaunchQueue.h"
#include "process/ProcessTable.h"

using namespace process_test;
using testing_support::FileExists;
using testing_support::LeakCheck;
using testing_support::Sandbox;
using testing_support::WaitUntil;
using testing_support::WriteFile;

namespace {

constexpr AESendMode kDaemonSendMode = kAENoReply | kAECanInteract | kAECanSwitchLayer;
constexpr const char* kBundle = "/Library/Printers/Brevock/2007/Brevock Kestrio.app";

// Kestrio as an application whose start the test holds: its executable waits
// until the test writes "go" (then it becomes peerapp, which registers as
// 'LA07' and logs what it receives) or "die" (then it ends unregistered).
class LaunchQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hold = sandbox.base() + "/hold";
    testing_support::MakeDirectories(hold);
    std::string contents = sandbox.HostPath(kBundle) + "/Contents";
    WriteFile(contents + "/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleExecutable</key><string>Brevock Kestrio</string>"
              "<key>CFBundleName</key><string>Brevock Kestrio</string>"
              "<key>CFBundleSignature</key><string>LA07</string></dict></plist>\n");
    WriteFile(contents + "/MacOS/Brevock Kestrio",
              "#!/bin/sh\n"
              "while :; do\n"
              "  [ -e '" +
                  hold +
                  "/go' ] && exec \"${0%/*}/peerapp\"\n"
                  "  [ -e '" +
                  hold +
                  "/die' ] && exit 0\n"
                  "  sleep 0.02\n"
                  "done\n",
              0755);
    std::filesystem::copy_file(testing_support::BuiltProgram("tools/peerapp/peerapp"), contents + "/MacOS/peerapp");
    directory = platform::process::TableDirectory();
  }
  void TearDown() override {
    Release("die");
    testing_support::StopPeerApps(sandbox);
  }

  void Release(const char* word) { WriteFile(hold + "/" + word, ""); }

  // Launches the held Kestrio with an event whose direct value is 0.
  ProcessSerialNumber Launch() {
    AppleEvent event{typeNull, nullptr};
    BuildEvent(kKestrio, 0, &event);
    AEDesc flat{typeNull, nullptr};
    EXPECT_EQ(AECoerceDesc(&event, typeAppParameters, &flat), noErr);
    std::vector<uint8_t> bytes(static_cast<size_t>(AEGetDescDataSize(&flat)));
    AEGetDescData(&flat, bytes.data(), static_cast<Size>(bytes.size()));
    auto spec = platform::NewFSSpecForTesting(kBundle);
    LaunchParamBlockRec block{};
    block.launchBlockID = extendedBlock;
    block.launchEPBLength = extendedBlockLen;
    block.launchControlFlags = launchContinue | launchNoFileFlags;
    block.launchAppSpec = spec.get();
    block.launchAppParameters = reinterpret_cast<AppParameters*>(bytes.data());
    EXPECT_EQ(LaunchApplication(&block), noErr);
    AEDisposeDesc(&flat);
    AEDisposeDesc(&event);
    return block.launchProcessSN;
  }

  // AESend of an event to 'LA07' whose direct value is value.
  static OSErr Send(SInt32 value) {
    AppleEvent event{typeNull, nullptr};
    BuildEvent(kKestrio, value, &event);
    OSErr err = AESend(&event, nullptr, kDaemonSendMode, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr);
    AEDisposeDesc(&event);
    return err;
  }

  // The deliveries waiting for the process, taken ones not counted.
  size_t Waiting(const ProcessSerialNumber& psn) const {
    size_t count = 0;
    std::error_code error;
    std::string queue =
        platform::process::QueuePath(directory, static_cast<pid_t>(psn.highLongOfPSN), psn.lowLongOfPSN);
    for (const auto& item : std::filesystem::directory_iterator(queue, error)) {
      std::string extension = item.path().extension().string();
      if (extension == ".event" || extension == ".post") ++count;
    }
    return count;
  }

  // What peerapp logged, one short word per line: "launch:<value>",
  // "event:<value>", "front".
  std::vector<std::string> Received() const {
    std::vector<std::string> received;
    for (const std::string& line : testing_support::PeerAppLog(sandbox, "LA07")) {
      if (line.find("\"kind\":\"front\"") != std::string::npos) received.push_back("front");
      size_t value = line.find("\"value\":");
      if (line.find("\"kind\":\"event\"") == std::string::npos || value == std::string::npos) continue;
      bool launch = line.find("\"launch\":true") != std::string::npos;
      received.push_back((launch ? "launch:" : "event:") + line.substr(value + 8, line.find('}', value) - value - 8));
    }
    return received;
  }

  Sandbox sandbox;
  LeakCheck leaks;
  std::string hold;
  std::string directory;
};

std::vector<ProcessSerialNumber> Walk() {
  std::vector<ProcessSerialNumber> found;
  ProcessSerialNumber psn{0, kNoProcess};
  while (GetNextProcess(&psn) == noErr) found.push_back(psn);
  return found;
}

}  // namespace

TEST_F(LaunchQueueTest, WhatIsSentWhileLaunchingArrivesAfterTheLaunchEventInOrder) {
  ProcessSerialNumber psn = Launch();
  // Known at once, as the platform's Process Manager knows a launched
  // application: in the walk, under the creator its bundle names.
  std::vector<ProcessSerialNumber> walked = Walk();
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_EQ(walked[0].highLongOfPSN, psn.highLongOfPSN);
  EXPECT_EQ(walked[0].lowLongOfPSN, 1u);
  ProcessInfoRec info{};
  Str255 name{};
  info.processInfoLength = sizeof info;
  info.processName = name;
  ASSERT_EQ(GetProcessInformation(&psn, &info), noErr);
  EXPECT_EQ(info.processSignature, kKestrio);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "Brevock Kestrio");

  // Senders on threads of their own, each started once the one before has
  // queued, and a front request between them that is not waited for.
  std::vector<std::future<OSErr>> sends;
  auto sendOnItsOwnThread = [&](SInt32 value) {
    size_t before = Waiting(psn);
    sends.push_back(std::async(std::launch::async, Send, value));
    return WaitUntil([&] { return Waiting(psn) == before + 1; });
  };
  ASSERT_TRUE(sendOnItsOwnThread(1));
  ASSERT_TRUE(sendOnItsOwnThread(2));
  EXPECT_EQ(SetFrontProcess(&psn), noErr);
  ASSERT_EQ(Waiting(psn), 3u);
  ASSERT_TRUE(sendOnItsOwnThread(3));
  ASSERT_TRUE(sendOnItsOwnThread(4));
  for (auto& send : sends) {
    EXPECT_EQ(send.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "returned before the take";
  }

  Release("go");
  for (auto& send : sends) EXPECT_EQ(send.get(), noErr);
  // Once registered, it is sent to directly, after everything that waited.
  EXPECT_EQ(Send(5), noErr);
  ASSERT_TRUE(WaitUntil([&] { return Received().size() == 7; }))
      << testing_support::ReadFile(sandbox.runtime() + "/peerapp-LA07.log");
  EXPECT_EQ(Received(),
            (std::vector<std::string>{"launch:0", "event:1", "event:2", "front", "event:3", "event:4", "event:5"}));
  EXPECT_FALSE(FileExists(platform::process::QueuePath(directory, static_cast<pid_t>(psn.highLongOfPSN), 1)))
      << "the emptied queue is removed";
  EXPECT_EQ(testing_support::PeerAppLines(sandbox, "LA07", {"\"kind\":\"start\""}).size(), 1u);
}

TEST_F(LaunchQueueTest, AProcessThatEndsBeforeRegisteringFailsTheWaitingSendAndTheNextLaunchesAgain) {
  ProcessSerialNumber first = Launch();
  std::future<OSErr> waiting = std::async(std::launch::async, Send, 1);
  ASSERT_TRUE(WaitUntil([&] { return Waiting(first) == 1; }));
  Release("die");
  EXPECT_EQ(waiting.get(), procNotFound);
  std::filesystem::remove(hold + "/die");

  // Nothing is left to wait for: the daemon's way of sending launches a new copy.
  AppleEvent event{typeNull, nullptr};
  BuildEvent(kKestrio, 2, &event);
  EXPECT_EQ(SendEventOrLaunch(&event, kAENormalPriority, CFSTR("/Library/Printers/Brevock/2007/Brevock Kestrio.app")),
            0);
  AEDisposeDesc(&event);
  std::vector<ProcessSerialNumber> walked = Walk();
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_NE(walked[0].highLongOfPSN, first.highLongOfPSN);
  EXPECT_FALSE(FileExists(platform::process::QueuePath(directory, static_cast<pid_t>(first.highLongOfPSN), 1)));
  Release("go");
  ASSERT_TRUE(WaitUntil([&] { return Received().size() == 1; }));
  EXPECT_EQ(Received(), std::vector<std::string>{"launch:2"});
}

TEST_F(LaunchQueueTest, AtMostSixtyFourDeliveriesWaitAndTheRestAreRefusedAtOnce) {
  ProcessSerialNumber psn = Launch();
  for (size_t count = 0; count < platform::process::kMaxWaitingDeliveries; ++count) {
    ASSERT_EQ(SetFrontProcess(&psn), noErr) << count;
  }
  EXPECT_EQ(SetFrontProcess(&psn), errPlatformLaunchQueueFull);
  EXPECT_EQ(Send(1), errPlatformLaunchQueueFull);
  EXPECT_EQ(Waiting(psn), platform::process::kMaxWaitingDeliveries);

  Release("go");
  std::vector<std::string> expected{"launch:0"};
  expected.insert(expected.end(), platform::process::kMaxWaitingDeliveries, "front");
  ASSERT_TRUE(WaitUntil([&] { return Received().size() == expected.size(); }));
  EXPECT_EQ(Received(), expected);
}

// Launching entries written here directly, for processes that are not
// launched ones, with deadlines of the test's choosing.
TEST_F(LaunchQueueTest, ALaunchingEntryCountsOnlyWhileItsProcessLivesAndUntilItsDeadline) {
  testing_support::ChildProcess sleeper("/bin/sleep", {"60"});
  testing_support::ChildProcess ended("/bin/true", {});
  ASSERT_TRUE(ended.Wait().has_value());
  auto launching = [](pid_t pid, uint64_t startTime, uint32_t window) {
    platform::process::Entry entry;
    entry.pid = pid;
    entry.number = 1;
    entry.startTime = startTime;
    entry.creator = kKestrio;
    entry.name = "Brevock Kestrio";
    entry.launching = true;
    entry.registerBy = platform::process::TicksSinceBoot() + window;
    return entry;
  };
  ASSERT_TRUE(WaitUntil([&] { return platform::process::ProcessStartTime(sleeper.pid()).has_value(); }));
  uint64_t sleeperStart = *platform::process::ProcessStartTime(sleeper.pid());
  struct Case {
    const char* what;
    platform::process::Entry entry;
    OSErr expected;
  } cases[] = {
      // A deadline far off: a send that waited for these would not end in time.
      {"ended process", launching(ended.pid(), sleeperStart, 60 * 60), procNotFound},
      {"pid now another process's", launching(sleeper.pid(), sleeperStart + 1, 60 * 60), procNotFound},
      {"never registers", launching(sleeper.pid(), sleeperStart, 30), errPlatformLaunchTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::process::PublishLaunching(directory, c.entry);
    std::string queue = platform::process::QueuePath(directory, c.entry.pid, 1);
    ASSERT_TRUE(FileExists(platform::process::EntryPath(directory, c.entry.pid, 1)));
    EXPECT_EQ(Send(1), c.expected);
    // Given up, it no longer counts: the next send finds no one at once.
    EXPECT_EQ(Send(2), procNotFound);
    EXPECT_TRUE(Walk().empty());
    ProcessSerialNumber psn{static_cast<UInt32>(c.entry.pid), 1};
    EXPECT_EQ(SetFrontProcess(&psn), procNotFound);
    EXPECT_EQ(Waiting(psn), 0u) << "nothing is left queued";
    platform::process::RemoveEntry(directory, c.entry.pid, 1);
  }
}
