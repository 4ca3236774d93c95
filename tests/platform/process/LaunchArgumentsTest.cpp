// The layer's launch with arguments: how a program is started with a file to open.
#include <Carbon/Carbon.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Process.h"
#include "Sandbox.h"
#include "process/FileRecord.h"

using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WaitUntil;
using testing_support::WriteFile;

namespace {

constexpr const char* kTool = "/Applications/Recorder.app";

// A bundle whose executable writes each argument on a line of its own.
void InstallRecorder(const Sandbox& sandbox, const std::string& out) {
  // CFBundleExecutable must match the name of the script written below under Contents/MacOS.
  WriteFile(sandbox.HostPath(kTool) + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleExecutable</key><string>Recorder</string></dict></plist>\n");
  // The output is written to a .tmp name and then renamed, so a test that waits for the file never
  // reads half of it. The brackets make an empty argument visible as [], and mode 0755 lets the
  // script be executed.
  WriteFile(sandbox.HostPath(kTool) + "/Contents/MacOS/Recorder",
            "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + out + ".tmp'\nmv '" + out + ".tmp' '" +
                out + "'\n",
            0755);
}

// The block stores the spec pointer without owning it, so the spec must outlive the block. Fields
// not set here start at zero.
LaunchParamBlockRec Block(FSSpec* spec) {
  LaunchParamBlockRec block{};
  block.launchBlockID = extendedBlock;
  block.launchEPBLength = extendedBlockLen;
  block.launchControlFlags = launchContinue | launchNoFileFlags;
  block.launchAppSpec = spec;
  return block;
}

}  // namespace

TEST(LaunchWithArgumentsTest, EachArgumentArrivesAsOneWordWithoutAShell) {
  Sandbox sandbox;
  std::string out = sandbox.base() + "/arguments";
  InstallRecorder(sandbox, out);
  auto spec = platform::NewFSSpecForTesting(kTool);
  LaunchParamBlockRec block = Block(spec.get());
  // Spaces, shell syntax and an empty string. Split on spaces, the path alone would arrive as four
  // words.
  const char* arguments[] = {"/home/user/Scans/Scan 2026-01-02 at 10.00.00.png", "$(touch /tmp/x); *", ""};
  ASSERT_EQ(PlatformLaunchApplicationWithArguments(&block, arguments, 3), noErr);
  // The launch can return before the script has finished, so the test waits for its output.
  ASSERT_TRUE(WaitUntil([&] { return FileExists(out); }));
  EXPECT_EQ(ReadFile(out), "[/home/user/Scans/Scan 2026-01-02 at 10.00.00.png]\n[$(touch /tmp/x); *]\n[]\n");
  // The field was zero in the fresh block, so a nonzero value shows that the launch filled in the
  // serial number.
  EXPECT_NE(block.launchProcessSN.highLongOfPSN, 0u);
}

TEST(LaunchWithArgumentsTest, MissingArgumentsAreRefusedBeforeAnythingStarts) {
  Sandbox sandbox;
  std::string out = sandbox.base() + "/arguments";
  InstallRecorder(sandbox, out);
  auto spec = platform::NewFSSpecForTesting(kTool);
  LaunchParamBlockRec block = Block(spec.get());
  const char* withNull[] = {"a", nullptr};
  EXPECT_EQ(PlatformLaunchApplicationWithArguments(&block, nullptr, 1), paramErr);
  EXPECT_EQ(PlatformLaunchApplicationWithArguments(&block, withNull, 2), paramErr);
  EXPECT_EQ(PlatformLaunchApplicationWithArguments(&block, withNull, -1), paramErr);
  // The count of 1 stops short of the null entry, leaving the missing block as the sole fault.
  EXPECT_EQ(PlatformLaunchApplicationWithArguments(nullptr, withNull, 1), paramErr);
  // No arguments at all is a plain launch.
  ASSERT_EQ(PlatformLaunchApplicationWithArguments(&block, nullptr, 0), noErr);
  ASSERT_TRUE(WaitUntil([&] { return FileExists(out); }));
  // The script's loop runs zero times, but its redirection still creates the file, so the result
  // is empty and not absent.
  EXPECT_EQ(ReadFile(out), "");
}
