// The daemon against its own status domain when the file there is hostile:
// nested so deeply that reading it crashed the daemon at every start, or so
// large that it was never read nor replaced, or on a disk that takes no
// more. The daemon must go on serving with bounded memory, keep the damaged
// file for the user, and say once on standard error what went wrong.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Daemon.h"
#include "NestedPlist.h"
#include "PeerApp.h"
#include "Process.h"
#include "Sandbox.h"
#include "core/ScannerStatus.h"

using namespace testing_support;

namespace {

// Generous for the daemon; reading the 20,000-deep list took 800 MB. The
// sanitizers' own bookkeeping needs more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMaxResidentKiB = 256 * 1024;
#else
constexpr long kMaxResidentKiB = 64 * 1024;
#endif

// The largest preference file the layer reads.
constexpr size_t kMaxPlistBytes = 4 * 1024 * 1024;

const std::vector<std::string> kLaunchedScan = {"\"class\":\"BMon\"", "\"id\":\"z412\"", "\"launch\":true"};

// The most memory the process has held, from /proc; -1 when unknown.
long PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class DaemonStatusFileTest : public DaemonTest {
 protected:
  std::string ByHost() const { return sandbox.home() + "/Library/Preferences/ByHost"; }

  // The status domain's file, named with this machine's host id: the layer
  // makes it for a value stored here, and the test then replaces it.
  std::string StatusFile() {
    ScannerStatus::SetValue(CFSTR("Probe"), kCFBooleanTrue);
    for (const auto& entry : std::filesystem::directory_iterator(ByHost())) {
      std::string name = entry.path().filename().string();
      if (name.rfind("com.brevock.aio.scannerlib.c36.", 0) == 0 && name.ends_with(".plist")) {
        return entry.path().string();
      }
    }
    ADD_FAILURE() << "no status file";
    return "";
  }

  // The names the damaged status file was moved aside to.
  std::vector<std::string> Aside() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ByHost())) {
      if (entry.path().filename().string().find(".plist.corrupt-") != std::string::npos) {
        names.push_back(entry.path().string());
      }
    }
    return names;
  }

  // A scan request reaches the Kestrio stand-in, which the daemon launches.
  void ExpectScanRequestServed() {
    RunResult sent = NetEvent({"scan", "--kind", "2", "--direct", "5", "--rsln", "3", "--from", "10.0.0.9"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(WaitUntil([&] { return Events("LA07", kLaunchedScan).size() == 1; }, std::chrono::seconds(30)))
        << ReadFile(sandbox.runtime() + "/peerapp-LA07.log");
  }
};

struct DamagedStatus {
  const char* name;
  std::function<std::string()> contents;
  const char* reason;
};

class DamagedStatusFileTest : public DaemonStatusFileTest, public ::testing::WithParamInterface<DamagedStatus> {};

TEST_P(DamagedStatusFileTest, IsMovedAsideReportedAndTheDaemonServesWithBoundedMemory) {
  const std::string path = StatusFile();
  const std::string contents = GetParam().contents();
  WriteFile(path, contents, 0600);

  daemon = std::make_unique<ChildProcess>(DaemonProgram(), std::vector<std::string>{});
  // Only once the daemon has moved the file aside may this process read the
  // domain, or it would move the file aside itself.
  ASSERT_TRUE(WaitUntil([&] { return Aside().size() == 1 && PortServed(sandbox); }, std::chrono::seconds(60)))
      << daemon->Stderr();
  ASSERT_TRUE(WaitUntil([] { return StatusText("SCAN_DATA_MESSAGE_PORT") == "\"TESKAL_READ_MSG_PORT\""; }));
  ExpectScanRequestServed();
  EXPECT_EQ(StatusText("IsNetworkScanning"), "true");

  const std::vector<std::string> aside = Aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(ReadFile(aside[0]) == contents);
  const long peak = PeakResidentKiB(daemon->pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kMaxResidentKiB);
  const std::string line =
      "<4>damaged preference file " + path + " moved aside to " + aside[0] + ": it " + GetParam().reason + "\n";
  EXPECT_EQ(CountOf(daemon->Stderr(), line), 1u) << daemon->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedStatusFileTest,
                         ::testing::Values(DamagedStatus{"XmlNested200000Deep", [] { return NestedXmlPlist(200000); },
                                                         "nests arrays and dictionaries more than 128 levels deep"},
                                           DamagedStatus{"BinaryNested35000Deep",
                                                         [] { return NestedBinaryPlist(35000); },
                                                         "nests arrays and dictionaries more than 128 levels deep"},
                                           DamagedStatus{"XmlNested20000Deep", [] { return NestedXmlPlist(20000); },
                                                         "nests arrays and dictionaries more than 128 levels deep"},
                                           DamagedStatus{"LargerThanTheLimit",
                                                         [] {
                                                           std::string bytes = NestedXmlPlist(2);
                                                           bytes.insert(bytes.find("<plist"), kMaxPlistBytes, ' ');
                                                           return bytes;
                                                         },
                                                         "is larger than 4 MiB"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Every request writes the status; a disk that takes no more must be
// reported once, not at every request, and must not stop the serving.
TEST_F(DaemonStatusFileTest, UnwritableStatusIsReportedOnceAndRequestsAreStillServed) {
  daemon = std::make_unique<ChildProcess>(DaemonProgram(), std::vector<std::string>{},
                                          std::vector<std::string>{"PLATFORM_FAIL=PreferencesWrite"});
  ASSERT_TRUE(WaitUntil([&] { return PortServed(sandbox); })) << daemon->Stderr();
  ExpectScanRequestServed();
  for (const char* phase : {"start", "end", "start", "end"}) {
    RunResult sent = NetEvent({"control", phase, "--from", "10.0.0.9"});
    EXPECT_EQ(sent.status, 0) << sent.err;
  }
  const std::string err = daemon->Stderr();
  const std::string prefix = "<3>cannot write preference file " + ByHost() + "/com.brevock.aio.scannerlib.c36.";
  EXPECT_EQ(CountOf(err, prefix), 1u) << err;
  const size_t at = err.find(prefix);
  ASSERT_NE(at, std::string::npos);
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with(".plist: No space left on device")) << line;
}

}  // namespace
