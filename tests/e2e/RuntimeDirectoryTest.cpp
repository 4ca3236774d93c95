// The per-user runtime directory as the programs find it: without
// PLATFORM_RUNTIME_DIR and XDG_RUNTIME_DIR it is in the user's home, where
// another user cannot create it first, and every program and stand-in meets
// there; a directory that cannot be used is told in one line by each program
// that needed it, naming the directory and why.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Daemon.h"
#include "DeviceSim.h"
#include "PeerApp.h"
#include "Process.h"
#include "Sandbox.h"
#include "ScannerLib.h"
#include "core/ScannerStatus.h"

using namespace testing_support;

namespace {

std::vector<std::string> LinesContaining(const std::string& text, const std::string& fragment) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(fragment) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Gives this process (and what it starts) a fresh /tmp in a mount namespace
// of its own, the folder keep (if under /tmp) mounted back where it was.
bool UsePrivateTmp(const std::string& keep) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Opened in the new namespace, before /tmp is covered: a bind mount takes
  // its source from the namespace it is made in.
  int kept = open(keep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (kept < 0) return false;
  bool done = mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
  if (done && keep.rfind("/tmp/", 0) == 0) {
    std::error_code error;
    std::filesystem::create_directories(keep, error);
    std::string source = "/proc/self/fd/" + std::to_string(kept);
    done = !error && mount(source.c_str(), keep.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  close(kept);
  return done;
}

class RuntimeDirectoryTest : public DaemonTest {
 protected:
  void TearDown() override {
    DaemonTest::TearDown();
    if (!preempted.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(preempted, ignored);
    }
  }

  // The default of the layer before: a fixed name in /tmp, which anyone may
  // create first.
  std::string preempted;
};

}  // namespace

TEST_F(RuntimeDirectoryTest, TheDefaultIsInTheHomeWhereAnotherUserCannotTakeItFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string oldDefault = "/tmp/platform-" + std::to_string(getuid());
  // The old default may exist on this machine (left by older programs); the
  // test then runs on a /tmp of its own, in a mount namespace of this process
  // and the programs it starts, with the sandbox where it was.
  if (FileExists(oldDefault)) {
    ASSERT_TRUE(UsePrivateTmp(sandbox.base())) << "cannot make a /tmp of the test's own";
  }
  ASSERT_FALSE(FileExists(oldDefault));
  // Another user makes the old default first, open to everyone.
  ASSERT_EQ(
      RunAsUser(kNobodyUid,
                [&] { return mkdir(oldDefault.c_str(), 0777) == 0 && chmod(oldDefault.c_str(), 0777) == 0 ? 0 : 1; }),
      0);
  preempted = oldDefault;

  sandbox.UseDefaultRuntimeDirectory();
  EXPECT_EQ(sandbox.runtime().rfind(sandbox.home() + "/", 0), 0u) << sandbox.runtime();
  InstallScannerLib(sandbox);
  daemon = StartDaemon(sandbox);
  ASSERT_TRUE(PortServed(sandbox)) << daemon->Stderr();
  struct stat info {};
  ASSERT_EQ(lstat(sandbox.runtime().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // Every program and stand-in meets the daemon there: netevent's request
  // reaches it and the Kestrio stand-in that it launches; devicesim's device
  // is served and gets its list through the scanner library stand-in.
  ASSERT_EQ(NetEvent({"scan", "--kind", "2", "--direct", "5", "--rsln", "3", "--from", "10.0.0.7"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Events("LA07", {"\"value\":5"}).size() == 1; })) << daemon->Stderr();
  AttachDevice();
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<std::string> calls = ScannerLibCallNames(ScannerLibLogPath(sandbox));
    return std::count(calls.begin(), calls.end(), "DeviceParameterSet") == 1;
  })) << daemon->Stderr();
  EXPECT_TRUE(LinesContaining(daemon->Stderr(), "<3>").empty()) << daemon->Stderr();
}

TEST_F(RuntimeDirectoryTest, OneThatCannotBeUsedIsToldInOneLineByTheDaemonAndATool) {
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the directory's path
    std::string why;
    bool asRoot;
  };
  const std::string base = sandbox.base();
  const Case cases[] = {
      {"open to others",
       [&] {
         MakeDirectories(base + "/open", 0777);
         return base + "/open";
       },
       "its mode is 0777, not 0700", false},
      {"a file",
       [&] {
         WriteFile(base + "/file", "not a directory\n", 0600);
         return base + "/file";
       },
       "it is not a directory", false},
      {"another user's",
       [&] {
         MakeDirectories(base + "/theirs", 0700);
         EXPECT_EQ(chown((base + "/theirs").c_str(), kNobodyUid, kNobodyUid), 0);
         return base + "/theirs";
       },
       "it belongs to uid 65534, not to this user (uid 0)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asRoot && geteuid() != 0) continue;
    const std::string dir = c.make();
    const std::string line = "<3>runtime directory " + dir + " cannot be used: " + c.why;

    // Without a runtime directory the daemon goes on as it can: it publishes
    // its status and runs until told to stop.
    ScannerStatus::SetValue(kStatusKeyScanDataMessagePort, nullptr);
    ChildProcess running(DaemonProgram(), {}, {"PLATFORM_RUNTIME_DIR=" + dir});
    ASSERT_TRUE(WaitUntil([&] { return StatusText("SCAN_DATA_MESSAGE_PORT") != "(absent)"; })) << running.Stderr();
    running.Signal(SIGTERM);
    EXPECT_EQ(running.Wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(LinesContaining(running.Stderr(), "<3>runtime directory "), std::vector<std::string>{line});
    EXPECT_EQ(LinesContaining(running.Stderr(), "TESKAL_HID_MSG_PORT"),
              std::vector<std::string>{
                  "<3>cannot create the message port \"TESKAL_HID_MSG_PORT\": there is no usable runtime directory"});

    RunResult sent = testing_support::Run(BuiltProgram("tools/netevent/netevent"),
                                          {"scan", "--kind", "2", "--direct", "5", "--rsln", "3", "--from", "10.0.0.7"},
                                          {"PLATFORM_RUNTIME_DIR=" + dir});
    EXPECT_NE(sent.status, 0);
    EXPECT_EQ(LinesContaining(sent.err, "<3>runtime directory "), std::vector<std::string>{line}) << sent.err;
  }
}
