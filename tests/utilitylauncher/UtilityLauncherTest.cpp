// The utility launcher's classes, called directly: the process-listing test,
// the command runner, the process lookup in the kernel table and the fronting
// walk.
#include <Carbon/Carbon.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "CocoaTestSupport.h"
#include "MainController.h"
#include "Process.h"
#include "Sandbox.h"
#include "util.h"

using cocoa_test::PoolScope;
using cocoa_test::S;
using cocoa_test::StderrCapture;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

// A process listing of exactly `offset` bytes of other processes, then the
// given line.
std::string ListingWith(size_t offset, const std::string& line) {
  std::string listing = "  PID   TT  STAT      TIME COMMAND\n";
  for (int pid = 100; listing.size() < offset; ++pid) {
    listing += "  " + std::to_string(pid) + "   ??  Ss     0:00.01 helperd" + std::to_string(pid) + "\n";
  }
  // The loop adds whole lines and may overshoot, so the text is cut back to the exact length,
  // possibly in the middle of a line. The given line then starts at the offset to the byte, which
  // the cases at 9999 and 10000 depend on.
  listing.resize(offset);
  return listing + line;
}

// Installs "/bin/ps" under the sandbox's root: it records its arguments and
// prints the prepared listing.
void InstallPs(const Sandbox& sandbox, const std::string& listing) {
  WriteFile(sandbox.base() + "/listing", listing);
  // The script appends its arguments to ps.calls, one on each line, so a second run would show as
  // extra lines. The listing is printed from a file and needs no shell quoting, whatever bytes it
  // contains.
  WriteFile(
      sandbox.HostPath("/bin/ps"),
      "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + sandbox.base() + "/ps.calls'\ncat '" + sandbox.base() + "/listing'\n",
      0755);
}

TEST(MainControllerTrapTest, TheListingCountsAsRunningOnlyForAFirstMatchUpToOffset9999) {
  struct Case {
    const char* name;
    std::string listing;
    int expected;
  };
  // The limit is inclusive: a name starting at 9999 counts and one at 10000 does not. In the last
  // case three bytes replace the first three of the header, so the name still starts at byte 9996.
  // 0xFF cannot occur in UTF-8, so a listing that is not valid UTF-8 must still be searched.
  const Case cases[] = {
      {"at the start", "Brevock Printer Utility\n", 1},
      {"inside a listing", ListingWith(2000, "  401 ??  S  0:01.00 Brevock Printer Utility\n"), 1},
      {"at offset 9999", ListingWith(9999, "Brevock Printer Utility\n"), 1},
      {"at offset 10000", ListingWith(10000, "Brevock Printer Utility\n"), 0},
      {"first at 10000, again later", ListingWith(10000, "Brevock Printer\nBrevock Printer\n"), 0},
      {"empty listing", "", 0},
      {"other case", "brevock printer utility\n", 0},
      {"text cut short", ListingWith(100, "Brevock Printe"), 0},
      {"non-ASCII bytes before offset 9999", "\xC3\xA9\xFF" + ListingWith(9996, "Brevock Printer Utility\n").substr(3),
       1},
  };
  for (const Case& c : cases) {
    // A new sandbox for each case starts with no ps.calls, so the check at the end sees the calls
    // of this case alone.
    Sandbox sandbox;
    InstallPs(sandbox, c.listing);
    PoolScope pool;
    MainController* controller = MainController::alloc();
    EXPECT_EQ(controller->trap(), c.expected) << c.name;
    controller->release();
    // A single line shows that the listing command ran once, with "-xc" as its one argument.
    EXPECT_EQ(testing_support::ReadFile(sandbox.base() + "/ps.calls"), "-xc\n") << c.name;
  }
}

TEST(MainControllerTrapTest, AListingCommandThatCannotStartCountsAsNotRunning) {
  // No /bin/ps is installed under this sandbox's root, so the launch itself fails.
  Sandbox sandbox;
  PoolScope pool;
  MainController* controller = MainController::alloc();
  EXPECT_EQ(controller->trap(), 0);
  controller->release();
}

TEST(UtilRunCommandTest, MissingOrEmptyCommandGivesErrorAndRunsAndLogsNothing) {
  Sandbox sandbox;
  PoolScope pool;
  StderrCapture capture;
  EXPECT_STREQ(util::runCommand(S(""), NSArray::arrayWithObjects(S("-e"), nil))->UTF8String(), "error");
  EXPECT_STREQ(util::runCommand(nil, nil)->UTF8String(), "error");
  // A command that does run has its arguments logged to stderr, so empty output shows that the
  // call gave up before that point.
  EXPECT_EQ(capture.Text(), "");
}

TEST(UtilRunCommandTest, RunsInTmpUnderTheRootAndReturnsBothStreams) {
  Sandbox sandbox;
  // The command is started in this directory, so it has to exist under the root. The tool's pwd
  // then prints its host path.
  testing_support::MakeDirectories(sandbox.HostPath("/tmp"));
  WriteFile(sandbox.HostPath("/usr/bin/tool"),
            "#!/bin/sh\necho \"argc:$#\"\nfor a in \"$@\"; do echo \"arg:$a\"; done\npwd\necho oops >&2\n", 0755);
  PoolScope pool;
  StderrCapture capture;
  // "end tell" contains a space and must arrive as one argument, which the count of 2 confirms.
  NSString* withArguments =
      util::runCommand(S("/usr/bin/tool"), NSArray::arrayWithObjects(S("-e"), S("end tell"), nil));
  NSString* withoutArguments = util::runCommand(S("/usr/bin/tool"), nil);
  std::string log = capture.Text();
  // The tool's error text is expected in the same string, after its standard output.
  EXPECT_EQ(std::string(withArguments->UTF8String()),
            "argc:2\narg:-e\narg:end tell\n" + sandbox.HostPath("/tmp") + "\noops\n");
  EXPECT_EQ(std::string(withoutArguments->UTF8String()), "argc:0\n" + sandbox.HostPath("/tmp") + "\noops\n");
  EXPECT_NE(log.find("] args = (\n    \"-e\",\n    \"end tell\"\n)\n"), std::string::npos) << log;
  // A nil argument list is logged as "(null)" and the command runs with no arguments.
  EXPECT_NE(log.find("] args = (null)\n"), std::string::npos) << log;
}

// A copy of sleep under a chosen command name, started for the test.
class NamedProcess {
 public:
  NamedProcess(const Sandbox& sandbox, const std::string& fileName)
      : path_(sandbox.base() + "/" + fileName),
        copied_(std::filesystem::copy_file("/bin/sleep", path_)),
        child_(path_, {"30"}) {}
  pid_t pid() const { return child_.pid(); }
  // Until the child has executed the copy it still carries the name of the process that started
  // it. Tests therefore wait for this to hold before they look the name up.
  bool Named(const std::string& comm) const {
    std::ifstream in("/proc/" + std::to_string(child_.pid()) + "/comm");
    std::string name;
    std::getline(in, name);
    return name == comm;
  }

 private:
  std::string path_;
  // Members are initialized in the order declared here. This one exists so that the copy is made
  // after the path is known and before the child is started from it; moving it below child_ would
  // start a file that is not there yet.
  bool copied_;
  testing_support::ChildProcess child_;
};

TEST(UtilProcessIdTest, FindsARunningProcessByItsExactCommandName) {
  Sandbox sandbox;
  // Five digits at most keep the name within 12 characters, below the 15 the system stores. A pid
  // of 1234567 gives "ulsleep34567".
  std::string name = "ulsleep" + std::to_string(getpid() % 100000);
  NamedProcess process(sandbox, name);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return process.Named(name); }));
  PoolScope pool;
  StderrCapture capture;
  int found = util::getProcessIdOfCmd(S(name.c_str()));
  // The log is taken before the further lookups, so it covers this one walk.
  std::string log = capture.Text();
  EXPECT_EQ(found, process.pid());
  // Every record visited is logged, the one found included.
  EXPECT_NE(log.find("]  " + name + " " + std::to_string(process.pid()) + "\n"), std::string::npos) << log;
  // Only the exact name matches.
  EXPECT_EQ(util::getProcessIdOfCmd(S(name.substr(0, name.size() - 1).c_str())), -1);
  EXPECT_EQ(util::getProcessIdOfCmd(S("ULSLEEP")), -1);
}

TEST(UtilProcessIdTest, ANameOfMoreThanSixteenCharactersNeverMatches) {
  Sandbox sandbox;
  const std::string longName = "ulsleeperwithlongname";  // 21 characters; the system keeps 15
  NamedProcess process(sandbox, longName);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return process.Named(longName.substr(0, 15)); }));
  PoolScope pool;
  StderrCapture capture;
  // The stored name is "ulsleeperwithlo", the first 15 characters, and asking for exactly that
  // finds the process. The longer requests must not be shortened to fit, or they would find it as
  // well.
  EXPECT_EQ(util::getProcessIdOfCmd(S(longName.substr(0, 15).c_str())), process.pid());
  EXPECT_EQ(util::getProcessIdOfCmd(S(longName.substr(0, 17).c_str())), -1);
  EXPECT_EQ(util::getProcessIdOfCmd(S(longName.c_str())), -1);
}

TEST(UtilProcessIdTest, AFailingTableGivesMinusOneWithoutLogging) {
  PoolScope pool;
  // The failure is forced for the whole process and there is no sandbox here, so it is cleared by
  // hand before the last check and later tests find sysctl working.
  PlatformSetCallFails("sysctl", true);
  StderrCapture capture;
  EXPECT_EQ(util::getProcessIdOfCmd(S("init")), -1);
  PlatformClearCallFailures();
  EXPECT_EQ(capture.Text(), "");
}

// Whether a front request is waiting on a registration's descriptor.
bool FrontRequested(int fd) {
  pollfd watch{fd, POLLIN, 0};
  if (poll(&watch, 1, 5000) != 1) return false;
  PlatformReceivedKind kind = kPlatformReceivedNothing;
  AppleEvent event;
  // The event is set to an empty descriptor first, so that it has a defined value whatever kind of
  // message is received and can be disposed of afterwards.
  AEInitializeDesc(&event);
  if (PlatformReceiveEvent(fd, &kind, &event) != noErr) return false;
  AEDisposeDesc(&event);
  return kind == kPlatformReceivedFrontRequest;
}

// That nothing arrives can be shown only by waiting, so each successful check costs the full 200
// milliseconds.
bool Quiet(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return poll(&watch, 1, 200) == 0;
}

TEST(MainControllerFrontTest, FrontsEveryUtilityProcessAndOnlyThose) {
  Sandbox sandbox;
  int other = -1;
  int first = -1;
  int second = -1;
  ASSERT_EQ(PlatformRegisterProcess(0x4C413037 /* 'LA07' */, "Brevock Kestrio", nullptr, &other), noErr);
  PoolScope pool;
  MainController* controller = MainController::alloc();
  // With only another program registered, the walk finds nobody to front, reports false and must
  // leave that program alone.
  EXPECT_FALSE(controller->putMeInFront());
  EXPECT_TRUE(Quiet(other));

  ASSERT_EQ(PlatformRegisterProcess(0x4C503037 /* 'LP07' */, "Brevock Printer Utility", nullptr, &first), noErr);
  // Two processes with the same signature and name show that the walk goes on after its first
  // match.
  ASSERT_EQ(PlatformRegisterProcess(0x4C503037, "Brevock Printer Utility", nullptr, &second), noErr);
  EXPECT_TRUE(controller->putMeInFront());
  EXPECT_TRUE(FrontRequested(first));
  EXPECT_TRUE(FrontRequested(second));
  EXPECT_TRUE(Quiet(other));
  controller->release();
  PlatformUnregisterProcess(second);
  PlatformUnregisterProcess(first);
  PlatformUnregisterProcess(other);
}

TEST(MainControllerFrontTest, AWalkThatFailsOtherwiseThanProcNotFoundEnds) {
  Sandbox sandbox;
  int utility = -1;
  ASSERT_EQ(PlatformRegisterProcess(0x4C503037, "Brevock Printer Utility", nullptr, &utility), noErr);
  PoolScope pool;
  MainController* controller = MainController::alloc();
  // The failure is set after the registration, so a matching process exists and the false result
  // comes from the failed walk, not from an empty process list.
  PlatformSetCallFails("GetNextProcess", true);
  // Every call fails the same way; a walk that only stopped at procNotFound
  // would never return.
  EXPECT_FALSE(controller->putMeInFront());
  PlatformClearCallFailures();
  EXPECT_TRUE(Quiet(utility));
  controller->release();
  PlatformUnregisterProcess(utility);
}

}  // namespace
