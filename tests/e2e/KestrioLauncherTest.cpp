// KestrioLauncher as a real process: its trace for each way a delivery goes,
// and what the Kestrio application (a registration in this test, or a
// recording program launched from the sandbox) receives.
#include <Carbon/Carbon.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <string>

#include "PeerApp.h"
#include "Process.h"
#include "Sandbox.h"

using testing_support::BuiltProgram;
using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WaitUntil;
using testing_support::WriteFile;

namespace {

constexpr OSType kKestrio = 0x4C413037;  // 'LA07'
// Used in two ways: registered as it stands for a process that is already running, and passed
// through sandbox.HostPath when real files have to be written for it.
constexpr const char* kBundle = "/Library/Printers/Brevock/2007/Brevock Kestrio.app";

// The trace lines, as the tool prints them.
const std::string kStart = "Main() - START -\n\nargument: ";
const std::string kEnd = "Main() - END -\n";
// deviceCode is the event ID in decimal: 1513369911 is 0x5A343137, the 'Z417' that the tests below
// expect in the delivered event. The text follows the argument directly, because the tool prints
// no newline after it, so a run without arguments reads "argument: (none)LaunchedKestrio()".
const std::string kLauncherHead =
    "LaunchedKestrio() deviceCode = 1513369911.\nAECreateDesc returned 0.\nAECreateAppleEvent returned 0.\n";
// The trace of a send that found no process. What follows it depends on the installation:
// kLaunched when the bundle is found, the FindApplicationFromCreator error when it is not.
const std::string kNotRunning = "AESend returned -600.\nError -600 sending the event.  Try to launch the app.\n";
const std::string kLaunched = "AECoerceDesc returned 0.\nAEGetDescData returned 0.\nLaunchApplication returned 0.\n";

class KestrioLauncherTest : public testing::Test {
 protected:
  // Installs a Kestrio bundle whose executable records the launch event's
  // class and ID (bytes of the flat event) into a file.
  std::string InstallRecordingKestrio() {
    std::string out = sandbox.base() + "/launched";
    std::string bundle = sandbox.HostPath(kBundle);
    // CFBundleExecutable has to match the file name written under Contents/MacOS below, space
    // included, or the bundle names a program that does not exist.
    WriteFile(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
              "<string>Brevock Kestrio</string></dict></plist>");
    // The script copies the inherited event descriptor to a .tmp file and then renames it. The
    // rename is atomic within one directory, so once the final name exists its content is complete
    // and LaunchEvent cannot read half an event.
    WriteFile(bundle + "/Contents/MacOS/Brevock Kestrio",
              "#!/bin/sh\ncat \"/proc/self/fd/$PLATFORM_LAUNCH_EVENT_FD\" > '" + out + ".tmp'\nmv '" + out + ".tmp' '" +
                  out + "'\n",
              0755);
    return out;
  }

  // The launch event the recording Kestrio received: class and ID.
  std::pair<AEEventClass, AEEventID> LaunchEvent(const std::string& out) {
    // EXPECT and not ASSERT, since gtest's ASSERT macros return void and this method returns a
    // value. The wait is needed because the launched script runs on its own and may finish after
    // the tool does.
    EXPECT_TRUE(WaitUntil([&] { return FileExists(out); }));
    std::string flat = ReadFile(out);
    AEDesc launch{typeNull, nullptr};
    AppleEvent event{typeNull, nullptr};
    // The recorded bytes are a flattened event. Wrapping them as typeAppParameters and coercing to
    // typeAppleEvent rebuilds an event whose attributes can be read.
    AECreateDesc(typeAppParameters, flat.data(), static_cast<Size>(flat.size()), &launch);
    EXPECT_EQ(AECoerceDesc(&launch, typeAppleEvent, &event), noErr);
    // Both codes stay 0 if an attribute cannot be read, which then fails the callers' comparisons
    // with nonzero codes.
    std::pair<AEEventClass, AEEventID> result{0, 0};
    AEGetAttributePtr(&event, keyEventClassAttr, typeType, nullptr, &result.first, 4, nullptr);
    AEGetAttributePtr(&event, keyEventIDAttr, typeType, nullptr, &result.second, 4, nullptr);
    AEDisposeDesc(&launch);
    AEDisposeDesc(&event);
    return result;
  }

  testing_support::RunResult Launcher(std::vector<std::string> arguments) {
    return testing_support::Run(BuiltProgram("KestrioLauncher/KestrioLauncher"), arguments);
  }

  Sandbox sandbox;
};

}  // namespace

// This process plays the running application. The tool has already ended when fd is first read, so
// the send must succeed without an answer from the receiver.
TEST_F(KestrioLauncherTest, RunningKestrioTakesTheLauncherEvent) {
  int fd = -1;
  ASSERT_EQ(PlatformRegisterProcess(kKestrio, "Brevock Kestrio", kBundle, &fd), noErr);
  auto run = Launcher({});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kStart + "(none)" + kLauncherHead + "AESend returned 0.\n" + kEnd);
  EXPECT_EQ(run.err, "");

  // The wait is limited to 10 seconds, so an event that never comes fails the test here, before
  // PlatformReceiveEvent is called.
  pollfd ready{fd, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10000), 1);
  PlatformReceivedKind kind = kPlatformReceivedNothing;
  AppleEvent event{typeNull, nullptr};
  ASSERT_EQ(PlatformReceiveEvent(fd, &kind, &event), noErr);
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  // Starts at -1 so that a failed AECountItems cannot pass for the expected count of 0.
  long count = -1;
  AEGetAttributePtr(&event, keyEventClassAttr, typeType, nullptr, &eventClass, 4, nullptr);
  AEGetAttributePtr(&event, keyEventIDAttr, typeType, nullptr, &eventID, 4, nullptr);
  AECountItems(&event, &count);
  EXPECT_EQ(eventClass, 0x4C636872u);  // 'Lchr'
  EXPECT_EQ(eventID, 0x5A343137u);     // 'Z417'
  EXPECT_EQ(count, 0);
  AEDisposeDesc(&event);
  PlatformUnregisterProcess(fd);
}

// postinstallMode stands in second place here and has no effect: the trace shows just the first
// argument and takes the launcher path, with 'Lchr' as the event class.
TEST_F(KestrioLauncherTest, InstalledButNotRunningIsLaunchedWithTheEvent) {
  std::string out = InstallRecordingKestrio();
  auto run = Launcher({"anything", "postinstallMode"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kStart + "anything" + kLauncherHead + kNotRunning + kLaunched + kEnd);
  auto [eventClass, eventID] = LaunchEvent(out);
  EXPECT_EQ(eventClass, 0x4C636872u);
  EXPECT_EQ(eventID, 0x5A343137u);
}

// The application the tool launches runs on after the tool has ended, and
// must not keep the tool's standard output open: a pipeline that reads the
// tool's output ends with the tool.
TEST_F(KestrioLauncherTest, APipelineEndsWhileTheLaunchedKestrioRunsOn) {
  testing_support::InstallPeerApp(sandbox, testing_support::kKestrioBundle, "LA07");
  // With sh -c, the first argument after the script becomes $0, so the tool's path needs no
  // quoting inside the script. The status is that of cat, which ends once every copy of the pipe's
  // write end is closed, including one that a launched program might have inherited.
  auto run = testing_support::Run("/bin/sh", {"-c", "\"$0\" | cat", BuiltProgram("KestrioLauncher/KestrioLauncher")});
  EXPECT_EQ(run.status, 0) << "the pipeline did not end";
  EXPECT_NE(run.out.find(kNotRunning + kLaunched), std::string::npos) << run.out;

  // The launch is asynchronous, so the peer's own record of the launch event is awaited before its
  // process is looked up.
  ASSERT_TRUE(WaitUntil([&] {
    return !testing_support::PeerAppLines(sandbox, "LA07", {"\"kind\":\"event\"", "\"launch\":true"}).empty();
  }));
  std::vector<pid_t> started = testing_support::PeerAppPids(sandbox, "LA07");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(FileExists("/proc/" + std::to_string(started[0]))) << "the launched Kestrio still runs";
  // Its output goes to a journal stream of its own or nowhere.
  for (int fd : {1, 2}) {
    std::string target = testing_support::DescriptorTarget(started[0], fd);
    EXPECT_TRUE(target == "/dev/null" || target.starts_with("socket:")) << "descriptor " << fd << ": " << target;
  }
  // The application outlives the tool that launched it, so the test has to stop it.
  testing_support::StopPeerApps(sandbox);
}

// The exit status is 0 even though nothing was delivered, so the trace is the place where the
// failure shows. The lower-case m also keeps this run out of post-install mode.
TEST_F(KestrioLauncherTest, NeitherRunningNorInstalled) {
  auto run = Launcher({"postinstallmode"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kStart + "postinstallmode" + kLauncherHead + kNotRunning +
                         "FindApplicationFromCreator returned -4960.\n" + kEnd);
}

TEST_F(KestrioLauncherTest, OnlyTheExactArgumentSelectsPostInstallMode) {
  // Near misses of the exact word: a trailing space, an added letter, a bare prefix, another case
  // and an empty argument.
  for (const char* argument : {"postinstallMode ", "postinstallModeX", "postinstall", "POSTINSTALLMODE", ""}) {
    auto run = Launcher({argument});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("LaunchedKestrio()"), std::string::npos) << "'" << argument << "'";
    EXPECT_EQ(run.out.find("Entered Processkestriopostinstall"), std::string::npos) << "'" << argument << "'";
  }
}

// No list is stored in this sandbox, which the tool reports as a null list and treats as a reason
// to deliver. The event differs from the launcher path in its class, 'Pevt', while the ID stays
// the same.
TEST_F(KestrioLauncherTest, PostInstallWithoutAListLaunchesTheExecutable) {
  std::string out = InstallRecordingKestrio();
  auto run = Launcher({"postinstallMode"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kStart +
                         "postinstallModeEntered Processkestriopostinstallapplist is nULL\n"
                         "LaunchedApplication()\nAECreateDesc returned 0.\nAECreateAppleEvent returned 0.\n" +
                         kNotRunning + "Entered findapp()FindApplicationFromCreator returned 0.\n" + kLaunched + kEnd);
  auto [eventClass, eventID] = LaunchEvent(out);
  EXPECT_EQ(eventClass, 0x50657674u);  // 'Pevt'
  EXPECT_EQ(eventID, 0x5A343137u);
}

// Delivery depends on the count: three entries hold it back, while an empty array, or a value that
// is no array at all, counts as 0 and lets it go ahead. No bundle is installed, so "delivers"
// means that the attempt appears in the trace.
TEST_F(KestrioLauncherTest, PostInstallCountsTheStoredList) {
  struct Case {
    std::vector<std::string> write;  // defaults write arguments after the key
    std::string countLine;
    bool delivers;
  };
  for (const Case& c :
       {Case{{"-array", "a", "b", "c"}, "applist count = 3\n", false}, Case{{"-array"}, "applist count = 0\n", true},
        Case{{"-string", "not a list"}, "applist count = 0\n", true}}) {
    // The rounds share one sandbox, so each write replaces the value that the round before left
    // under the same key.
    std::vector<std::string> args{"write", "com.brevock.aio.launcher.c35", "ApplicationListManagerData"};
    args.insert(args.end(), c.write.begin(), c.write.end());
    ASSERT_EQ(testing_support::Run(BuiltProgram("tools/defaults/defaults"), args).status, 0);
    auto run = Launcher({"postinstallMode"});
    EXPECT_EQ(run.status, 0);
    std::string head = kStart +
                       "postinstallModeEntered ProcesskestriopostinstallSuccessfully retrieve applist "
                       "information.\n" +
                       c.countLine;
    // The start and the end of the output are compared exactly; the part between them is checked
    // just for the LaunchedApplication() line, since it differs between the cases.
    EXPECT_EQ(run.out.substr(0, head.size()), head);
    EXPECT_EQ(run.out.find("LaunchedApplication()") != std::string::npos, c.delivers) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - kEnd.size()), kEnd);
  }
}
