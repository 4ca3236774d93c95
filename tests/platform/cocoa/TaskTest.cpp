// NSTask, NSPipe and NSFileHandle with real child processes, and the file
// manager and bundle calls that resolve platform paths.
#include <sys/stat.h>
#include <unistd.h>

#include "CocoaTestSupport.h"
#include "Process.h"
#include "Sandbox.h"

using cocoa_test::PoolScope;
using cocoa_test::S;
using testing_support::LeakCheck;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

// Empty data is answered without touching bytes(), and the explicit length keeps any zero bytes in
// the child's output.
std::string Text(NSData* data) {
  return data->length() == 0 ? std::string() : std::string(static_cast<const char*>(data->bytes()), data->length());
}

// A script under the sandbox's root that prints its arguments, one per line,
// its directory, and a line on standard error.
void InstallEcho(const Sandbox& sandbox, const std::string& platformPath) {
  // Each argument is printed on its own line behind a prefix, so an empty argument still shows up
  // as a bare "arg:" line. Mode 0755 is what lets the script be launched directly.
  WriteFile(sandbox.HostPath(platformPath),
            "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\"; done\necho \"cwd:$(pwd)\"\necho err:line >&2\n", 0755);
}

TEST(NSTaskTest, RunsUnderTheRootWithArgumentsDirectoryAndBothStreamsInOnePipe) {
  Sandbox sandbox;
  InstallEcho(sandbox, "/bin/echoargs");
  testing_support::MakeDirectories(sandbox.HostPath("/tmp"));
  LeakCheck leaks;
  {
    // The pool closes at the end of this inner block, so autoreleased objects such as the pipe are
    // gone before the leak check runs.
    PoolScope pool;
    NSTask* task = NSTask::alloc()->init();
    NSPipe* pipe = NSPipe::pipe();
    task->setLaunchPath(S("/bin/echoargs"));
    task->setCurrentDirectoryPath(S("/tmp/"));
    // The nil ends the variadic list. The empty string before "-xc" is a real argument and must
    // reach the child in its place, as must the space inside the first one.
    task->setArguments(NSArray::arrayWithObjects(S("Z417-Z619 Series"), S(""), S("-xc"), nil));
    task->setStandardOutput(pipe);
    task->setStandardError(pipe);
    task->launch();
    // Reading comes before waiting, because a child that fills the pipe would block while its
    // parent waits for it to exit. The read ends only when no write end is open, and the test
    // closes none itself, so launch has to give up this process's copy.
    std::string out = Text(pipe->fileHandleForReading()->readDataToEndOfFile());
    task->waitUntilExit();
    EXPECT_FALSE(task->isRunning());
    EXPECT_EQ(task->terminationStatus(), 0);
    EXPECT_NE(out.find("arg:Z417-Z619 Series\narg:\narg:-xc\n"), std::string::npos) << out;
    // The directory was set as "/tmp/", and the child must find itself in the host folder under
    // the sandbox root, printed without the trailing slash.
    EXPECT_NE(out.find("cwd:" + sandbox.HostPath("/tmp") + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("err:line\n"), std::string::npos) << out;
    task->release();
  }
  leaks.CheckNothingLeaked();
}

TEST(NSTaskTest, IsRunningUntilTheChildEndsAndReportsItsStatus) {
  Sandbox sandbox;
  // The exec replaces the shell with sleep under the same process id, so the signal sent below
  // ends the sleeping process itself and leaves no orphan behind.
  WriteFile(sandbox.HostPath("/bin/waiter"), "#!/bin/sh\nexec sleep 30\n", 0755);
  PoolScope pool;
  NSTask* task = NSTask::alloc()->init();
  task->setLaunchPath(S("/bin/waiter"));
  task->launch();
  EXPECT_TRUE(task->isRunning());
  // Asked twice on purpose: polling a living child must not alter the state that the next poll or
  // the later wait depends on.
  EXPECT_TRUE(task->isRunning());
  kill(task->processIdentifier(), SIGTERM);
  task->waitUntilExit();
  EXPECT_FALSE(task->isRunning());
  // For a child ended by a signal the status is the bare signal number, 15 for SIGTERM, and not
  // the 128 + 15 = 143 that a shell would report.
  EXPECT_EQ(task->terminationStatus(), SIGTERM);
  task->release();
}

TEST(NSTaskTest, ExitStatusOfAChildThatEndsByItself) {
  Sandbox sandbox;
  WriteFile(sandbox.HostPath("/bin/fails"), "#!/bin/sh\nexit 3\n", 0755);
  PoolScope pool;
  NSTask* task = NSTask::alloc()->init();
  task->setLaunchPath(S("/bin/fails"));
  task->launch();
  // Nothing calls waitUntilExit here, so polling isRunning alone has to notice the exit and store
  // the status 3.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !task->isRunning(); }));
  EXPECT_EQ(task->terminationStatus(), 3);
  task->release();
}

TEST(NSTaskTest, AChildThatCannotStartEndsAtOnceAndItsPipeSeesTheEnd) {
  Sandbox sandbox;
  // Mode 0644 lacks the execute bit, so this file exists but cannot be started.
  WriteFile(sandbox.HostPath("/bin/notexecutable"), "#!/bin/sh\necho no\n", 0644);
  InstallEcho(sandbox, "/bin/echoargs");
  struct Case {
    const char* launchPath;
    const char* directory;
  };
  // Four separate causes: no such file, no execute permission, a good program with a missing
  // directory, and an empty launch path.
  const Case cases[] = {
      {"/bin/missing", nullptr},
      {"/bin/notexecutable", nullptr},
      {"/bin/echoargs", "/no/such/directory/"},
      {"", nullptr},
  };
  LeakCheck leaks;
  for (const Case& c : cases) {
    PoolScope pool;
    NSTask* task = NSTask::alloc()->init();
    NSPipe* pipe = NSPipe::pipe();
    task->setLaunchPath(S(c.launchPath));
    if (c.directory != nullptr) task->setCurrentDirectoryPath(S(c.directory));
    task->setStandardOutput(pipe);
    task->launch();
    // These checks stand before waitUntilExit, so the failure must already be known when launch
    // returns.
    EXPECT_FALSE(task->isRunning()) << c.launchPath;
    // All four causes share 127, the status shells give for a command that is not found, even the
    // one where only the permission is missing.
    EXPECT_EQ(task->terminationStatus(), 127) << c.launchPath;
    // With a write end still open this read would block for good, so a failed launch must close it
    // just as a successful one does.
    EXPECT_EQ(pipe->fileHandleForReading()->readDataToEndOfFile()->length(), 0u) << c.launchPath;
    // Waiting for a task that is already over has to return at once, or the test would hang here.
    task->waitUntilExit();
    task->release();
  }
  leaks.CheckNothingLeaked();
}

TEST(NSFileHandleTest, AvailableDataGivesWhatIsThereThenEmptyAtTheEnd) {
  PoolScope pool;
  NSPipe* pipe = NSPipe::pipe();
  ASSERT_EQ(write(pipe->fileHandleForWriting()->fileDescriptor(), "abc", 3), 3);
  // The write end is still open, so availableData has to return the three bytes present instead of
  // waiting for the end.
  EXPECT_EQ(Text(pipe->fileHandleForReading()->availableData()), "abc");
  // Closing the write end turns the empty pipe from one that would block the reader into one at
  // its end, which shows as data of length 0.
  pipe->fileHandleForWriting()->closeFile();
  EXPECT_EQ(pipe->fileHandleForReading()->availableData()->length(), 0u);
}

TEST(NSFileManagerTest, FileExistsUnderTheSystemRoot) {
  Sandbox sandbox;
  testing_support::MakeDirectories(sandbox.HostPath("/Library/Printers/Brevock/2007/Brevock Printer Utility.app"));
  WriteFile(sandbox.HostPath("/Library/file"), "x");
  PoolScope pool;
  NSFileManager* files = NSFileManager::defaultManager();
  EXPECT_TRUE(files->fileExistsAtPath(S("/Library/Printers/Brevock/2007/Brevock Printer Utility.app")));
  EXPECT_TRUE(files->fileExistsAtPath(S("/Library/file")));
  EXPECT_FALSE(files->fileExistsAtPath(S("/Library/Printers/Brevock/2007/Other.app")));
  // An empty path must not be taken for the root folder, and nil counts as a file that does not
  // exist.
  EXPECT_FALSE(files->fileExistsAtPath(S("")));
  EXPECT_FALSE(files->fileExistsAtPath(nil));
}

TEST(NSApplicationTest, RegistryMakesObjectsOfRegisteredClassesOnly) {
  LeakCheck leaks;
  ASSERT_TRUE(PlatformRegisterClass("TestRegisteredObject", [] { return NSObject::alloc(); }));
  id made = PlatformAllocObjectOfClass("TestRegisteredObject");
  ASSERT_NE(made, nil);
  // The registered function only allocates, so the caller runs init and owes the one release.
  made->init()->release();
  EXPECT_EQ(PlatformAllocObjectOfClass("NoSuchClass"), nil);
  EXPECT_EQ(PlatformAllocObjectOfClass(nullptr), nil);
  // The application's own controller registers itself.
  id controller = PlatformAllocObjectOfClass("MainController");
  ASSERT_NE(controller, nil);
  controller->release();
  leaks.CheckNothingLeaked();
}

TEST(NSAlertTest, WithoutADisplayTheTextsGoToStandardErrorInTheirRoles) {
  Sandbox sandbox;
  // The values are copied into strings because the pointer from getenv may no longer be valid once
  // the variable is removed.
  std::string display = getenv("DISPLAY") != nullptr ? getenv("DISPLAY") : "";
  std::string wayland = getenv("WAYLAND_DISPLAY") != nullptr ? getenv("WAYLAND_DISPLAY") : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  PoolScope pool;
  cocoa_test::StderrCapture capture;
  NSInteger pressed = NSRunCriticalAlertPanel(S("The title"), S("The message"), S("The button"), nil, nil);
  // The message is a format string, so "100%%" comes out as "100%". The nil default button becomes
  // "OK", while in the call above the nil alternate and other buttons print no line at all.
  NSInteger pressedWithDefaults = NSRunCriticalAlertPanel(S("T"), S("100%% sure"), nil, S("Alt"), S("Other"));
  std::string text = capture.Text();
  // The environment is put back before the checks, so tests that run later in this process find
  // their display settings again.
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  if (!wayland.empty()) setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
  EXPECT_EQ(pressed, NSAlertDefaultReturn);
  EXPECT_EQ(pressedWithDefaults, NSAlertDefaultReturn);
  EXPECT_EQ(text,
            "alert title: The title\nalert message: The message\nalert default button: The button\n"
            "alert title: T\nalert message: 100% sure\nalert default button: OK\n"
            "alert alternate button: Alt\nalert other button: Other\n");
}

}  // namespace
