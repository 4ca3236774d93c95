// The stand-ins' own logs (the scanner library's and peerapp's; the `open`
// stand-in's is checked by install_test.sh, which writes it): without their
// variables they are kept in the runtime directory, never in a shared folder,
// nowhere when that directory cannot be used, and never through a symbolic
// link that someone put at the log's name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Environment.h"
#include "PeerApp.h"
#include "Process.h"
#include "Sandbox.h"
#include "ScannerLib.h"
#include "destinations/ScannerLibrary.h"

using namespace testing_support;

namespace {

struct StandIn {
  const char* name;
  const char* logName;
  const char* lineFragment;  // in the line that one use logs
  std::function<void(const Sandbox&)> use;
};

// The scanner library in this process, as the daemon uses it, and the
// Kestrio stand-in as a process that logs its start and ends.
const StandIn kStandIns[] = {
    {"scanner library", "scannerlib.log", "\"call\":\"EnableScannerEx\"",
     [](const Sandbox&) {
       ScannerLibrary library;
       EXPECT_EQ(library.Open(), noErr);
       library.Close();
     }},
    {"peerapp", "peerapp-LA07.log", "\"kind\":\"start\"",
     [](const Sandbox& sandbox) {
       RunResult run = Run(sandbox.HostPath(std::string(kKestrioBundle) + "/Contents/MacOS/Brevock Kestrio"), {},
                           {"PEERAPP_EXIT=1"});
       EXPECT_EQ(run.status, 0) << run.err;
     }},
};

class StandinLogTest : public testing::Test {
 protected:
  void SetUp() override {
    environment.Set("SCANNERLIB_LOG", nullptr);
    environment.Set("PEERAPP_LOG_DIR", nullptr);
    InstallScannerLib(sandbox);
    InstallPeerApp(sandbox, kKestrioBundle, "LA07");
  }

  Sandbox sandbox;
  ScopedEnvironment environment;
};

}  // namespace

TEST_F(StandinLogTest, LogsAreKeptInTheDefaultRuntimeDirectory) {
  sandbox.UseDefaultRuntimeDirectory();
  MakeDirectories(sandbox.runtime(), 0700);
  for (const StandIn& standIn : kStandIns) {
    SCOPED_TRACE(standIn.name);
    standIn.use(sandbox);
    EXPECT_NE(ReadFile(sandbox.runtime() + "/" + standIn.logName).find(standIn.lineFragment), std::string::npos);
  }
}

TEST_F(StandinLogTest, ALinkAtTheLogsNameIsNotFollowed) {
  for (const StandIn& standIn : kStandIns) {
    SCOPED_TRACE(standIn.name);
    const std::string target = sandbox.base() + "/target-" + standIn.logName;
    const std::string log = sandbox.runtime() + "/" + standIn.logName;
    WriteFile(target, "untouched\n", 0600);
    ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    standIn.use(sandbox);
    EXPECT_EQ(ReadFile(target), "untouched\n");
    struct stat info {};
    ASSERT_EQ(lstat(log.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
  }
}

TEST_F(StandinLogTest, NoUsableRuntimeDirectoryMeansNoLog) {
  const std::string open = sandbox.base() + "/open";
  MakeDirectories(open, 0777);
  environment.Set("PLATFORM_RUNTIME_DIR", open.c_str());
  for (const StandIn& standIn : kStandIns) {
    SCOPED_TRACE(standIn.name);
    standIn.use(sandbox);
    EXPECT_FALSE(FileExists(open + "/" + standIn.logName));
  }
}
