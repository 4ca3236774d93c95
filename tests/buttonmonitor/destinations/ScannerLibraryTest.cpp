/*
 * Drives ScannerLibrary against a test build of the scanner library installed in a Sandbox, which
 * logs the calls that reach it. A test installs the bundle, runs Open, some operation and Close,
 * then compares the log, the ScannerStatus values and whether the code is still loaded. Builds
 * that lack one function, injected platform failures and an environment variable for the handle
 * select the less common paths. The bundle object is shared by every user of the library in the
 * process, so loading and unloading must balance across objects and threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Environment.h"
#include "Sandbox.h"
#include "ScannerLib.h"
#include "core/DeviceIdentifiers.h"
#include "core/ScannerStatus.h"
#include "destinations/ScannerLibrary.h"

using testing_support::InstallScannerLib;
using testing_support::LeakCheck;
using testing_support::Sandbox;
using testing_support::ScannerLibCallNames;
using testing_support::ScopedEnvironment;
using Names = std::vector<std::string>;

namespace {

// The handle expected in the log when a test does not set SCANNERLIB_HANDLE.
constexpr long kDefaultHandle = 0x5CA11E;

// The environment is restored first and the sandbox goes last, because members are destroyed in
// reverse order.
class ScannerLibraryTest : public testing::Test {
 protected:
  Names Calls() const { return ScannerLibCallNames(testing_support::ScannerLibLogPath(sandbox)); }
  std::vector<testing_support::ScannerLibCall> Log() const {
    return testing_support::ReadScannerLibLog(testing_support::ScannerLibLogPath(sandbox));
  }

  // Whether the installed library's code is still loaded, asked of the one
  // bundle object that every user of that library shares.
  bool LibraryLoaded() {
    CFStringRef path =
        CFStringCreateWithCString(nullptr, testing_support::kScannerLibInstallPath, kCFStringEncodingUTF8);
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, true);
    CFBundleRef bundle = CFBundleCreate(nullptr, url);
    const bool loaded = bundle != nullptr && CFBundleIsExecutableLoaded(bundle);
    // Balances only the reference taken by CFBundleCreate above; the references held by open
    // ScannerLibrary objects are untouched.
    if (bundle != nullptr) CFRelease(bundle);
    CFRelease(url);
    CFRelease(path);
    return loaded;
  }

  // Quotes strings so that an empty one ("\"\"") cannot be confused with a missing value, and so
  // that a string "true" differs from the boolean. Values of other types read as "(absent)".
  std::string Status(CFStringRef key) {
    CFPropertyListRef value = ScannerStatus::CopyValue(key);
    std::string text = "(absent)";
    if (value != nullptr && CFGetTypeID(value) == CFBooleanGetTypeID()) {
      text = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false";
    } else if (value != nullptr && CFGetTypeID(value) == CFStringGetTypeID()) {
      char buffer[64];
      CFStringGetCString(static_cast<CFStringRef>(value), buffer, sizeof buffer, kCFStringEncodingUTF8);
      text = "\"" + std::string(buffer) + "\"";
    }
    if (value != nullptr) CFRelease(value);
    return text;
  }

  Sandbox sandbox;
  LeakCheck leaks;
  ScopedEnvironment environment;
};

}  // namespace

TEST_F(ScannerLibraryTest, OpenCallsEnableWithTheDeviceAndCloseDisablesOnce) {
  InstallScannerLib(sandbox);
  {
    ScannerLibrary library;
    ASSERT_EQ(library.Open(), 0);
    EXPECT_TRUE(LibraryLoaded());
    library.Close();
    EXPECT_FALSE(LibraryLoaded());
    library.Close();  // a second Close does nothing
  }
  auto log = Log();
  // Exactly two entries although Close ran twice: the first Close gives up the handle, so
  // DisableScanner is not repeated.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].call, "EnableScannerEx");
  EXPECT_EQ(log[0].Number("vendor"), kDeviceVendorID);
  EXPECT_EQ(log[0].Number("product"), kDeviceProductID);
  EXPECT_EQ(log[1].call, "DisableScanner");
  EXPECT_EQ(log[1].Number("handle"), kDefaultHandle);
}

TEST_F(ScannerLibraryTest, NotFoundGivesUnknownErrorAndRunsNoLibraryCode) {
  struct Case {
    const char* name;
    bool install;
    const char* failingCall;
  };
  // The order matters. An installed library stays in the sandbox for later rounds, so the case
  // without one has to come first. The other cases then fail at successive stages of finding and
  // loading it.
  const Case cases[] = {
      {"not installed", false, nullptr},
      // FSFindFolder's own error is not what Open reports.
      {"no Application Support folder", true, "FSFindFolder"},
      {"no folder URL", true, "CFURLCreateFromFSRef"},
      {"no bundle object", true, "CFBundleCreate"},
      {"code does not load", true, "CFBundleLoadExecutable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.install) InstallScannerLib(sandbox);
    if (c.failingCall != nullptr) PlatformSetCallFails(c.failingCall, true);
    {
      ScannerLibrary library;
      // The same value as coreFoundationUnknownErr, whichever stage failed. Closing after a failed
      // Open, even twice, must be harmless.
      EXPECT_EQ(library.Open(), -4960);
      library.Close();
      library.Close();
    }
    {
      // The daemon's scan-start path destroys the object without Close.
      ScannerLibrary library;
      EXPECT_EQ(library.Open(), -4960);
    }
    // Has to precede the checks: LibraryLoaded calls CFBundleCreate itself and would otherwise
    // meet the injected failure.
    PlatformClearCallFailures();
    EXPECT_EQ(Calls(), Names{});
    EXPECT_FALSE(LibraryLoaded());
  }
}

TEST_F(ScannerLibraryTest, AnExecutableThatIsNoLibraryFailsToOpen) {
  InstallScannerLib(sandbox);
  // Replaces only the executable inside an otherwise complete bundle. The lookup succeeds and the
  // file may be executed, but it is not code that can be loaded, so Open fails at the load.
  testing_support::WriteFile(
      sandbox.HostPath(std::string(testing_support::kScannerLibInstallPath) + "/Contents/MacOS/Z417-Z619ScannerLib"),
      "#!/bin/sh\n", 0755);
  ScannerLibrary library;
  EXPECT_EQ(library.Open(), -4960);
}

TEST_F(ScannerLibraryTest, HandleZeroIsKeptAndNotDisabled) {
  InstallScannerLib(sandbox);
  // Set before Open, which is where EnableScannerEx hands out the handle.
  environment.Set("SCANNERLIB_HANDLE", "0");
  ScannerLibrary library;
  ASSERT_EQ(library.Open(), 0);
  // A zero handle does not count as a failed Open: the object stays usable and passes the 0 on.
  EXPECT_EQ(library.EndNetworkScan(), 0);
  library.Close();
  // Close still unloads and releases the bundle.
  EXPECT_FALSE(LibraryLoaded());
  auto log = Log();
  // EnableScannerEx and EndNetworkScan only. Close skips DisableScanner for handle 0 but must
  // still unload the code.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].call, "EndNetworkScan");
  EXPECT_EQ(log[1].Number("handle"), 0);
}

TEST_F(ScannerLibraryTest, WithoutEnableScannerExTheHandleIsZero) {
  // The argument names the function left out of the built bundle. Open tolerates its absence and
  // keeps handle 0, so Close later has nothing to disable.
  InstallScannerLib(sandbox, testing_support::BuiltScannerLibBundle("EnableScannerEx"));
  ScannerLibrary library;
  ASSERT_EQ(library.Open(), 0);
  library.EndNetworkScan();
  library.Close();
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);  // no DisableScanner
  EXPECT_EQ(log[0].call, "EndNetworkScan");
  EXPECT_EQ(log[0].Number("handle"), 0);
  EXPECT_FALSE(LibraryLoaded());
}

TEST_F(ScannerLibraryTest, WithoutDisableScannerCloseStillUnloads) {
  // The handle is nonzero here, so Close does want to disable the scanner. Finding no function for
  // it must not stop the unloading.
  InstallScannerLib(sandbox, testing_support::BuiltScannerLibBundle("DisableScanner"));
  ScannerLibrary library;
  ASSERT_EQ(library.Open(), 0);
  library.Close();
  library.Close();
  EXPECT_EQ(Calls(), Names{"EnableScannerEx"});
  EXPECT_FALSE(LibraryLoaded());
}

TEST_F(ScannerLibraryTest, EndNetworkScanWritesTheStatusThenCalls) {
  InstallScannerLib(sandbox);
  // Both values are seeded with the opposite of what is expected, so the checks below prove that
  // EndNetworkScan wrote them: the flag turns true and the address becomes empty.
  ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanFalse);
  ScannerStatus::SetValue(kStatusKeyRemoteIPAddress, CFSTR("192.168.1.20"));
  ScannerLibrary library;
  ASSERT_EQ(library.Open(), 0);
  EXPECT_EQ(library.EndNetworkScan(), 0);
  library.Close();
  EXPECT_EQ(Status(kStatusKeyIsNetworkScanning), "true");
  EXPECT_EQ(Status(kStatusKeyRemoteIPAddress), "\"\"");
  EXPECT_EQ(Calls(), (Names{"EnableScannerEx", "EndNetworkScan", "DisableScanner"}));
}

TEST_F(ScannerLibraryTest, WithoutEndNetworkScanNothingIsWritten) {
  InstallScannerLib(sandbox, testing_support::BuiltScannerLibBundle("EndNetworkScan"));
  ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanFalse);
  ScannerStatus::SetValue(kStatusKeyRemoteIPAddress, CFSTR("192.168.1.20"));
  ScannerLibrary library;
  ASSERT_EQ(library.Open(), 0);
  // A missing function is still reported as 0. The seeded status must survive, which shows that
  // the function is looked up before anything is written.
  EXPECT_EQ(library.EndNetworkScan(), 0);
  library.Close();
  EXPECT_EQ(Status(kStatusKeyIsNetworkScanning), "false");
  EXPECT_EQ(Status(kStatusKeyRemoteIPAddress), "\"192.168.1.20\"");
  EXPECT_EQ(Calls(), (Names{"EnableScannerEx", "DisableScanner"}));
}

// The daemon's main thread and its network listener thread each open, use
// and close their own object on the one shared library bundle. Neither's
// Close may unload code that the other is running.
TEST_F(ScannerLibraryTest, TwoThreadsShareTheLibraryWithoutUnloadingEachOther) {
  InstallScannerLib(sandbox);
  constexpr int kRounds = 150;
  // Atomic because both threads may count a failure. The result is asserted after the joins, on
  // the main thread.
  std::atomic<int> failedOpens{0};
  auto work = [&](bool pushList) {
    for (int round = 0; round < kRounds; ++round) {
      // A fresh object in each round, so loading and unloading happen constantly on both threads
      // and their overlap varies.
      ScannerLibrary library;
      if (library.Open() != 0) {
        ++failedOpens;
        continue;
      }
      if (pushList) {
        library.SendDestinationList();
      } else {
        library.EndNetworkScan();
      }
      library.Close();
    }
  };
  std::thread panel(work, true);
  std::thread network(work, false);
  panel.join();
  network.join();
  EXPECT_EQ(failedOpens, 0);
  // Checked only after both joins, since during the run either thread may rightly hold the code
  // loaded.
  EXPECT_FALSE(LibraryLoaded());
  int enables = 0, disables = 0, pushes = 0, ends = 0;
  for (const auto& name : Calls()) {
    enables += name == "EnableScannerEx";
    disables += name == "DisableScanner";
    pushes += name == "DeviceParameterSet";
    ends += name == "EndNetworkScan";
  }
  // Two threads of 150 rounds give 300 enables and 300 disables. Each operation runs on one thread
  // only, hence 150 of each; a lower count would mean a call was lost.
  EXPECT_EQ(enables, 2 * kRounds);
  EXPECT_EQ(disables, 2 * kRounds);
  EXPECT_EQ(pushes, kRounds);
  EXPECT_EQ(ends, kRounds);
}

TEST_F(ScannerLibraryTest, AFailedLoadClosedOnOneThreadLeavesTheOthersCodeLoaded) {
  InstallScannerLib(sandbox);
  // Stays open throughout and holds the library's code loaded while the second object fails.
  ScannerLibrary open;
  ASSERT_EQ(open.Open(), 0);
  {
    // The same shared bundle object, whose load fails for this user only.
    PlatformSetCallFails("CFBundleLoadExecutable", true);
    ScannerLibrary failed;
    EXPECT_EQ(failed.Open(), coreFoundationUnknownErr);
    // Lifted before Close, so that Close runs under normal conditions and only the failed load is
    // in its past.
    PlatformSetCallFails("CFBundleLoadExecutable", false);
    failed.Close();
  }
  // The failed object never gained a load of its own, so its Close must not take away the one that
  // the first object relies on.
  EXPECT_TRUE(LibraryLoaded());
  EXPECT_EQ(open.EndNetworkScan(), 0);  // still callable: its code is there
  open.Close();
  EXPECT_FALSE(LibraryLoaded());
}
