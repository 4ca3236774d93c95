/*
 * Checks LaunchApplication from both ends: what a started program is given, and what launches that
 * cannot work return. SetUp flattens an event holding 4711 into flatBytes, Launch passes a copy of
 * those bytes in a parameter block, and a recorder script writes what it received into files under
 * out. The script creates the file "done" last, so WaitForRecorder must return before the other
 * files are read. The last two tests take the part of the launched process: they set
 * PLATFORM_LAUNCH_EVENT_FD themselves and look at what a Registration does with the descriptor it
 * names.
 */
#include <Carbon/Carbon.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "NestedPlist.h"
#include "Process.h"
#include "ProcessTestSupport.h"
#include "Sandbox.h"
#include "process/FileRecord.h"

using namespace process_test;
using testing_support::FileExists;
using testing_support::LeakCheck;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WaitUntil;
using testing_support::WriteFile;

namespace {

constexpr const char* kBundle = "/Library/Printers/Brevock/2007/Brevock Kestrio.app";
constexpr const char* kBundleExecutable =
    "/Library/Printers/Brevock/2007/Brevock Kestrio.app/Contents/MacOS/Brevock Kestrio";

// A program that writes down what it was started with: its argv[0], its
// argument count, PLATFORM_ROOT, where its standard output and error go, the
// launch event's bytes, and its pid and session, the last into "done" once
// everything else is written.
std::string RecorderScript(const std::string& outDirectory) {
  // The argument count has to be written before "set", which replaces the script's own arguments.
  // The name in a stat line stands in parentheses and may hold spaces, as this executable's does,
  // so all up to the last ") " is cut; of what is left, the fourth field is the session. Renaming
  // done.tmp makes "done" appear with its line already complete.
  return "#!/bin/sh\n"
         "out='" +
         outDirectory +
         "'\n"
         "printf '%s\\n%s\\n%s\\n' \"$0\" \"$#\" \"$PLATFORM_ROOT\" > \"$out/args\"\n"
         "printf '%s\\n%s\\n' \"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" > \"$out/output\"\n"
         "if [ -n \"$PLATFORM_LAUNCH_EVENT_FD\" ]; then\n"
         "  cat \"/proc/self/fd/$PLATFORM_LAUNCH_EVENT_FD\" > \"$out/event\"\n"
         "else\n"
         "  printf none > \"$out/event\"\n"
         "fi\n"
         "read -r stat < /proc/$$/stat\n"
         "set -- ${stat##*) }\n"
         "printf '%s %s\\n' \"$$\" \"$4\" > \"$out/done.tmp\"\n"
         "mv \"$out/done.tmp\" \"$out/done\"\n";
}

// An empty executable leaves the CFBundleExecutable key out altogether. The name goes in
// unescaped, so it must not hold characters that XML reserves.
std::string InfoPlist(const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.brevock.aio.kestrio</string>" +
         (executable.empty() ? std::string() : "<key>CFBundleExecutable</key><string>" + executable + "</string>") +
         "</dict></plist>\n";
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out = sandbox.base() + "/out";
    testing_support::MakeDirectories(out);
    event = {typeNull, nullptr};
    BuildEvent(kKestrio, 4711, &event);
    AEDesc flat{typeNull, nullptr};
    // Coercing to typeAppParameters gives the flat form that launchAppParameters points to. The
    // bytes outlive the descriptor, so a test can compare them with what the child read.
    ASSERT_EQ(AECoerceDesc(&event, typeAppParameters, &flat), noErr);
    flatBytes.resize(static_cast<size_t>(AEGetDescDataSize(&flat)));
    ASSERT_EQ(AEGetDescData(&flat, flatBytes.data(), static_cast<Size>(flatBytes.size())), noErr);
    AEDisposeDesc(&flat);
  }
  void TearDown() override { AEDisposeDesc(&event); }

  // Fills a block as the daemon does and launches the platform path.
  OSErr Launch(const std::string& platformPath, LaunchParamBlockRec* block, bool withEvent = true) {
    // The block holds only a raw pointer to the spec, so the member keeps it alive after this
    // returns, until the next Launch replaces it.
    spec = platform::NewFSSpecForTesting(platformPath);
    launchData = NewPtr(static_cast<Size>(flatBytes.size()));
    std::memcpy(launchData, flatBytes.data(), flatBytes.size());
    block->launchBlockID = extendedBlock;
    block->launchEPBLength = extendedBlockLen;
    block->launchFileFlags = 0;
    block->launchControlFlags = launchContinue | launchNoFileFlags;
    block->launchAppSpec = spec.get();
    block->launchAppParameters = withEvent ? reinterpret_cast<AppParameters*>(launchData) : nullptr;
    OSErr err = LaunchApplication(block);
    // Disposed as soon as the call returns, perhaps before the child has read its event:
    // LaunchApplication must not leave the child depending on the caller's memory.
    DisposePtr(launchData);
    return err;
  }

  // Waits for the recorder to finish; its pid and session.
  std::pair<pid_t, pid_t> WaitForRecorder() {
    // EXPECT, because ASSERT cannot be used in a function that returns a value. If nothing can be
    // read from "done", both numbers come back as 0.
    EXPECT_TRUE(WaitUntil([&] { return FileExists(out + "/done"); }));
    std::istringstream done(ReadFile(out + "/done"));
    pid_t pid = 0;
    pid_t session = 0;
    done >> pid >> session;
    return {pid, session};
  }

  // Members are destroyed in reverse order, so the sandbox outlives the leak check. TearDown has
  // disposed of the event before either goes.
  Sandbox sandbox;
  LeakCheck leaks;
  std::string out;
  AppleEvent event{};
  std::vector<uint8_t> flatBytes;
  std::shared_ptr<FSSpec> spec;
  Ptr launchData = nullptr;
};

}  // namespace

TEST_F(LaunchTest, PlainExecutableStartsDetachedWithTheLaunchEvent) {
  WriteFile(sandbox.HostPath(kBundleExecutable), RecorderScript(out), 0755);
  LaunchParamBlockRec block{};
  ASSERT_EQ(Launch(kBundleExecutable, &block), noErr);

  auto [pid, session] = WaitForRecorder();
  // The serial number is the pid in the high long and 1 in the low long, the number a freshly
  // launched process gets.
  EXPECT_EQ(block.launchProcessSN.highLongOfPSN, static_cast<UInt32>(pid));
  EXPECT_EQ(block.launchProcessSN.lowLongOfPSN, 1u);
  EXPECT_EQ(session, pid) << "the launched process leads its own session";
  // argv[0] is the host path, not the platform path that was passed in; the 0 says that no
  // arguments follow it.
  EXPECT_EQ(ReadFile(out + "/args"), sandbox.HostPath(kBundleExecutable) + "\n0\n" + sandbox.root() + "\n");
  std::string recorded = ReadFile(out + "/event");
  EXPECT_EQ(std::vector<uint8_t>(recorded.begin(), recorded.end()), flatBytes);
  // Its output is not the caller's: a journal stream of its own, or nowhere.
  std::istringstream output(ReadFile(out + "/output"));
  std::vector<std::string> targets;
  for (std::string target; std::getline(output, target);) targets.push_back(target);
  ASSERT_EQ(targets.size(), 2u);
  for (const std::string& target : targets) {
    EXPECT_TRUE(target == "/dev/null" || target.starts_with("socket:")) << target;
  }
  // Reaped once it ends: no zombie is left behind.
  EXPECT_TRUE(WaitUntil([pid = pid] { return !FileExists("/proc/" + std::to_string(pid)); }));
}

// The bundle directory itself is launched, so the recorded argv[0] shows that Contents/MacOS and
// the name from Info.plist were joined. Without an event the variable is not set, and the script
// writes "none".
TEST_F(LaunchTest, BundleStartsItsInfoPlistExecutable) {
  WriteFile(sandbox.HostPath(kBundle) + "/Contents/Info.plist", InfoPlist("Brevock Kestrio"));
  WriteFile(sandbox.HostPath(kBundleExecutable), RecorderScript(out), 0755);
  LaunchParamBlockRec block{};
  ASSERT_EQ(Launch(kBundle, &block, /*withEvent=*/false), noErr);
  auto [pid, session] = WaitForRecorder();
  EXPECT_EQ(ReadFile(out + "/args"), sandbox.HostPath(kBundleExecutable) + "\n0\n" + sandbox.root() + "\n");
  EXPECT_EQ(ReadFile(out + "/event"), "none");
  // A zombie keeps its /proc entry, so the entry's going shows that the child was reaped, not just
  // that it ended.
  EXPECT_TRUE(WaitUntil([pid = pid] { return !FileExists("/proc/" + std::to_string(pid)); }));
}

TEST_F(LaunchTest, WhatCannotBeStartedIsToldApart) {
  const std::string bundle = "/Applications/Broken.app";
  struct Case {
    const char* what;
    std::string path;
    std::string infoPlist;   // written when not empty
    std::string executable;  // Contents/MacOS/Tool written with mode 0755 when "Tool"
    OSErr expected;
  } cases[] = {
      {"missing file", "/Applications/Missing.app", "", "", fnfErr},
      {"bundle without Info.plist", bundle, "", "Tool", platformNoBundleExecutableErr},
      {"Info.plist without CFBundleExecutable", bundle, InfoPlist(""), "Tool", platformNoBundleExecutableErr},
      {"Info.plist that does not parse", bundle, "<plist><dict><key>", "Tool", platformNoBundleExecutableErr},
      // Reading it crashed the caller.
      {"Info.plist nested 200,000 deep", bundle,
       testing_support::NestedXmlPlist(200000, {{"CFBundleExecutable", std::string("Tool")}}), "Tool",
       platformNoBundleExecutableErr},
      {"executable named but missing", bundle, InfoPlist("Other"), "Tool", platformNoBundleExecutableErr},
      {"executable name with a slash", bundle, InfoPlist("../MacOS/Tool"), "Tool", platformNoBundleExecutableErr},
  };
  // All bundle cases share one path, so the tree is removed first; otherwise the Tool or
  // Info.plist of an earlier case could change the result of the next. The missing-file case
  // writes nothing, which leaves its path absent.
  for (const Case& c : cases) {
    std::filesystem::remove_all(sandbox.HostPath(bundle));
    if (!c.infoPlist.empty()) WriteFile(sandbox.HostPath(c.path) + "/Contents/Info.plist", c.infoPlist);
    if (!c.executable.empty()) WriteFile(sandbox.HostPath(c.path) + "/Contents/MacOS/Tool", "#!/bin/sh\n", 0755);
    LaunchParamBlockRec block{};
    // A value no launch here would give: finding 7 afterwards shows that a failed launch leaves
    // the caller's serial number alone.
    block.launchProcessSN = {7, 7};
    EXPECT_EQ(Launch(c.path, &block), c.expected) << c.what;
    EXPECT_EQ(block.launchProcessSN.highLongOfPSN, 7u) << c.what;
  }

  // The file exists, but mode 0644 has no execute bit, which is reported apart from a missing
  // file.
  WriteFile(sandbox.HostPath("/Applications/plain"), "#!/bin/sh\n", 0644);
  LaunchParamBlockRec block{};
  EXPECT_EQ(Launch("/Applications/plain", &block), platformNotExecutableErr);
  // The forced failure is paired with mode 0755, so the missing execute bit can no longer be the
  // reason and the general launch error must come back.
  PlatformSetCallFails("LaunchApplication", true);
  chmod(sandbox.HostPath("/Applications/plain").c_str(), 0755);
  EXPECT_EQ(Launch("/Applications/plain", &block), platformLaunchFailedErr);
}

TEST_F(LaunchTest, BadBlocksAreParamErr) {
  // A real, executable file, so that paramErr can come only from the block. Each block below has
  // one thing wrong: the ID, the missing spec, or the parameters.
  WriteFile(sandbox.HostPath(kBundleExecutable), "#!/bin/sh\n", 0755);
  EXPECT_EQ(LaunchApplication(nullptr), paramErr);
  auto validSpec = platform::NewFSSpecForTesting(kBundleExecutable);
  LaunchParamBlockRec wrongID{};
  wrongID.launchBlockID = 0x4C44;
  wrongID.launchAppSpec = validSpec.get();
  EXPECT_EQ(LaunchApplication(&wrongID), paramErr);
  LaunchParamBlockRec noSpec{};
  noSpec.launchBlockID = extendedBlock;
  EXPECT_EQ(LaunchApplication(&noSpec), paramErr);
  // Launch parameters that are not an event are refused before anything starts.
  std::vector<uint8_t> junk(64, 0x41);
  LaunchParamBlockRec badEvent{};
  badEvent.launchBlockID = extendedBlock;
  badEvent.launchAppSpec = validSpec.get();
  badEvent.launchAppParameters = reinterpret_cast<AppParameters*>(junk.data());
  EXPECT_EQ(LaunchApplication(&badEvent), paramErr);
}

TEST_F(LaunchTest, LaunchEventIsTheFirstEventOfTheFirstRegistration) {
  // What a launched process finds: the sealed memory file and its variable.
  int memory = memfd_create("launch", MFD_ALLOW_SEALING);
  ASSERT_GE(memory, 0);
  // Writing leaves the file offset at the end, so the registration gets the event only if it reads
  // from the start and not from the current position.
  ASSERT_EQ(write(memory, flatBytes.data(), flatBytes.size()), static_cast<ssize_t>(flatBytes.size()));
  // With these seals neither the size nor the contents can change any more. They can be added only
  // because the file was created with MFD_ALLOW_SEALING.
  ASSERT_EQ(fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
  setenv("PLATFORM_LAUNCH_EVENT_FD", std::to_string(memory).c_str(), 1);

  // Registering takes the event over: the variable is unset and the descriptor closed, so the
  // second registration in this process finds nothing to take.
  Registration first(kKestrio, "Brevock Kestrio");
  ASSERT_EQ(first.err(), noErr);
  EXPECT_EQ(std::getenv("PLATFORM_LAUNCH_EVENT_FD"), nullptr);
  EXPECT_EQ(fcntl(memory, F_GETFD), -1) << "the memory file is closed once read";
  Registration second(kUtility, "Other");
  ASSERT_EQ(second.err(), noErr);

  PlatformReceivedKind kind = kPlatformReceivedNothing;
  AppleEvent received{typeNull, nullptr};
  ASSERT_EQ(PlatformReceiveEvent(first.fd(), &kind, &received), noErr);
  ASSERT_EQ(kind, kPlatformReceivedEvent);
  EXPECT_EQ(DirectParameter(&received), 4711);
  AEDisposeDesc(&received);
  // kind still says event from the call before, so this also shows that the call sets it when
  // nothing waits.
  ASSERT_EQ(PlatformReceiveEvent(first.fd(), &kind, &received), noErr);
  EXPECT_EQ(kind, kPlatformReceivedNothing);
  ASSERT_EQ(PlatformReceiveEvent(second.fd(), &kind, &received), noErr);
  EXPECT_EQ(kind, kPlatformReceivedNothing);
}

TEST_F(LaunchTest, VariableNamingAnotherDescriptorIsIgnored) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  setenv("PLATFORM_LAUNCH_EVENT_FD", std::to_string(pipeFds[0]).c_str(), 1);
  // The pipe is empty and its write end is open, so a registration that tried to read it would
  // block here.
  Registration receiver(kKestrio, "Brevock Kestrio");
  ASSERT_EQ(receiver.err(), noErr);
  EXPECT_NE(fcntl(pipeFds[0], F_GETFD), -1) << "a descriptor that is not ours stays open";
  // Starts as the wrong answer, so the check below passes only if the call writes kind.
  PlatformReceivedKind kind = kPlatformReceivedEvent;
  AppleEvent received{typeNull, nullptr};
  ASSERT_EQ(PlatformReceiveEvent(receiver.fd(), &kind, &received), noErr);
  EXPECT_EQ(kind, kPlatformReceivedNothing);
  close(pipeFds[0]);
  close(pipeFds[1]);
}
