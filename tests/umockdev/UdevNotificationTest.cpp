// IOKit's notifications in this process over the udev backend, against
// devices faked with umockdev.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ArrivalWatcher.h"
#include "DeviceSim.h"
#include "FakeUsbHid.h"
#include "Sandbox.h"

using namespace testing_support;
using namespace umockdev_support;

TEST(UdevNotificationTest, ArrivalsAndRemovalsKeepNothingOnceEveryObjectIsGivenBack) {
  Sandbox sandbox;
  // The sandbox chooses the simulated registry; this process is to read
  // udev, which the testbed fakes. The backend is chosen at first use.
  setenv("PLATFORM_IOKIT_BACKEND", "udev", 1);
  Testbed testbed;
  ArrivalWatcher watcher;
  ASSERT_TRUE(watcher.started());
  auto cycle = [&] {
    const int arrivals = watcher.arrivals();
    const int removals = watcher.removals();
    FakeUsbHid panel = testbed.Add();
    ASSERT_TRUE(RunLoopUntil([&] { return watcher.arrivals() == arrivals + 1; }));
    testbed.Remove(panel);
    ASSERT_TRUE(RunLoopUntil([&] { return watcher.removals() == removals + 1; }));
  };
  // The first cycle may leave what the layer keeps once per process.
  cycle();
  LeakCheck leaks;
  for (int i = 0; i < 20 && !HasFatalFailure(); ++i) cycle();
  EXPECT_EQ(watcher.arrivals(), 21);
  leaks.CheckNothingLeaked();
}
