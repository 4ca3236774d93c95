/*
 * Checks that status values written with SetValue come back from CopyValue, within this process
 * and across processes, and that a guard object puts "IsNetworkScanning" back when its scope ends.
 * Each test creates a Sandbox before it touches a key. The guard test works through Store and
 * Read, which turn the states of a key into values that a table can list and compare.
 */
#include <gtest/gtest.h>

#include "Process.h"
#include "Sandbox.h"
#include "core/ScannerStatus.h"

using testing_support::BuiltProgram;
using testing_support::LeakCheck;
using testing_support::Sandbox;

namespace {

// A value for the table below: absent, a boolean, or a string.
enum class Stored { Absent, True, False, Text };

// Null removes the key, so a row can begin from a key that does not exist, which is not the same
// as one that holds false.
void Store(CFStringRef key, Stored value) {
  switch (value) {
    case Stored::Absent:
      ScannerStatus::SetValue(key, nullptr);
      break;
    case Stored::True:
      ScannerStatus::SetValue(key, kCFBooleanTrue);
      break;
    case Stored::False:
      ScannerStatus::SetValue(key, kCFBooleanFalse);
      break;
    case Stored::Text:
      ScannerStatus::SetValue(key, CFSTR("yes"));
      break;
  }
}

// Text stands for whatever is not a boolean; the string itself is not compared. The caller of
// CopyValue owns the reference, so it is released once, after the last use of value.
Stored Read(CFStringRef key) {
  CFPropertyListRef value = ScannerStatus::CopyValue(key);
  if (value == nullptr) return Stored::Absent;
  Stored result = Stored::Text;
  if (CFGetTypeID(value) == CFBooleanGetTypeID()) {
    result = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? Stored::True : Stored::False;
  }
  CFRelease(value);
  return result;
}

}  // namespace

TEST(ScannerStatus, SetCopyAndRemove) {
  Sandbox sandbox;
  LeakCheck leaks;
  EXPECT_EQ(ScannerStatus::CopyValue(CFSTR("RemoteIPAddress")), nullptr);
  ScannerStatus::SetValue(CFSTR("RemoteIPAddress"), CFSTR("192.168.1.200"));
  CFPropertyListRef value = ScannerStatus::CopyValue(CFSTR("RemoteIPAddress"));
  ASSERT_NE(value, nullptr);
  EXPECT_TRUE(CFEqual(value, CFSTR("192.168.1.200")));
  CFRelease(value);
  ScannerStatus::SetValue(CFSTR("RemoteIPAddress"), nullptr);
  EXPECT_EQ(ScannerStatus::CopyValue(CFSTR("RemoteIPAddress")), nullptr);
}

TEST(ScannerStatus, SeesWhatAnotherProcessWroteJustBefore) {
  Sandbox sandbox;
  LeakCheck leaks;
  // Read once so that this process holds the domain in memory.
  ScannerStatus::SetValue(CFSTR("IsNetworkScanning"), kCFBooleanFalse);
  EXPECT_EQ(Read(CFSTR("IsNetworkScanning")), Stored::False);

  // The tool changes the value behind this process's back. A copy still held in memory would read
  // false here, so true proves that CopyValue looks at the stored domain again.
  auto result = testing_support::Run(
      BuiltProgram("tools/defaults/defaults"),
      {"-currentHost", "write", "com.brevock.aio.scannerlib.c36", "IsNetworkScanning", "-bool", "true"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Read(CFSTR("IsNetworkScanning")), Stored::True);
}

// Nothing here synchronizes the preferences, so SetValue must have written the value out by the
// time it returns.
TEST(ScannerStatus, WritesReachAnotherProcess) {
  Sandbox sandbox;
  ScannerStatus::SetValue(CFSTR("SCAN_DATA_MESSAGE_PORT"), CFSTR("TESKAL_READ_MSG_PORT"));
  auto result =
      testing_support::Run(BuiltProgram("tools/defaults/defaults"),
                           {"-currentHost", "read", "com.brevock.aio.scannerlib.c36", "SCAN_DATA_MESSAGE_PORT"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "TESKAL_READ_MSG_PORT\n");
}

// In each row networkBefore differs from handlerWrites, so networkAfter shows whether the guard
// restored the old value or left the handler's.
struct GuardCase {
  const char* name;
  Stored scanning;       // "IsCurrentlyScanning" when the handler begins
  Stored networkBefore;  // "IsNetworkScanning" when the handler begins
  Stored handlerWrites;  // what the handler writes to "IsNetworkScanning"
  Stored networkAfter;   // "IsNetworkScanning" once the guard has ended
};

class ScanFlagGuardTest : public testing::TestWithParam<GuardCase> {};

TEST_P(ScanFlagGuardTest, RestoresOnlyWhileAScanWasUnderWay) {
  const GuardCase& c = GetParam();
  Sandbox sandbox;
  LeakCheck leaks;
  Store(CFSTR("IsCurrentlyScanning"), c.scanning);
  Store(CFSTR("IsNetworkScanning"), c.networkBefore);
  {
    // Both keys must be stored before this line, since the guard goes by their state at its
    // construction. In "ScanningRestoresAbsence" the key is absent here, the handler writes false,
    // and the end of the block removes the key again.
    ScanFlagGuard guard;
    Store(CFSTR("IsNetworkScanning"), c.handlerWrites);
    // A change of the scanning flag during the handler does not matter.
    Store(CFSTR("IsCurrentlyScanning"), c.scanning == Stored::True ? Stored::False : Stored::True);
  }
  EXPECT_EQ(Read(CFSTR("IsNetworkScanning")), c.networkAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanFlagGuardTest,
    testing::Values(GuardCase{"NotScanningAbsent", Stored::Absent, Stored::True, Stored::False, Stored::False},
                    GuardCase{"NotScanningFalse", Stored::False, Stored::True, Stored::False, Stored::False},
                    GuardCase{"ScanningRestoresTrue", Stored::True, Stored::True, Stored::False, Stored::True},
                    GuardCase{"ScanningRestoresFalse", Stored::True, Stored::False, Stored::True, Stored::False},
                    GuardCase{"ScanningRestoresAbsence", Stored::True, Stored::Absent, Stored::False, Stored::Absent},
                    GuardCase{"NonBooleanScanningIsNotTrue", Stored::Text, Stored::True, Stored::False, Stored::False}),
    [](const testing::TestParamInfo<GuardCase>& tested) { return std::string(tested.param.name); });
