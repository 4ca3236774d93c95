// The layer's handle owners: each value given back exactly once, by whoever
// holds it last, and never the value that means "nothing held".
#include <CoreFoundation/CoreFoundation.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "Sandbox.h"
#include "base/CFRef.h"
#include "base/Owner.h"
#include "base/UniqueFd.h"

using platform::CFRef;
using platform::UniqueFd;
using testing_support::LeakCheck;

namespace {

// What the recording owner gave back, in order.
std::vector<int> released;
// Stands in for a real closing function. The owner type below takes 0 as its "nothing held" value
// and calls this for any other value it gives back.
void Record(int value) { released.push_back(value); }
using Recorded = platform::UniqueHandle<int, 0, Record>;

class UniqueHandleTest : public ::testing::Test {
 protected:
  // The list is global and would otherwise carry values over from the previous test.
  void SetUp() override { released.clear(); }
};

TEST_F(UniqueHandleTest, GivesBackOnceWhenItGoesAndNeverTheInvalidValue) {
  { Recorded empty; }
  { Recorded held(7); }
  // Only the 7 appears; the empty owner went first and left no entry.
  EXPECT_EQ(released, std::vector<int>{7});
}

TEST_F(UniqueHandleTest, ReleaseHandsTheValueOnWithoutGivingItBack) {
  {
    Recorded held(7);
    EXPECT_EQ(held.Release(), 7);
    EXPECT_FALSE(held.valid());
    EXPECT_FALSE(held);
  }
  EXPECT_TRUE(released.empty());
}

TEST_F(UniqueHandleTest, ResetGivesBackTheOldValueAndKeepsTheNew) {
  Recorded held(7);
  held.Reset(8);
  EXPECT_EQ(released, std::vector<int>{7});
  EXPECT_EQ(held.get(), 8);
  held.Reset();
  // Resetting without an argument gives back the 8 and leaves the owner empty.
  EXPECT_EQ(released, (std::vector<int>{7, 8}));
  EXPECT_FALSE(held.valid());
}

TEST_F(UniqueHandleTest, MovingPassesTheValueAndGivesBackWhatTheTargetHeld) {
  Recorded from(7);
  Recorded to(std::move(from));
  EXPECT_FALSE(from.valid());
  EXPECT_EQ(to.get(), 7);
  Recorded other(9);
  other = std::move(to);
  // The 9 that the target held is given back; the 7 only changes hands and must not appear.
  EXPECT_EQ(released, std::vector<int>{9});
  EXPECT_EQ(other.get(), 7);
  Recorded& self = other;
  // Moving an owner onto itself must neither give back the 7 nor lose it.
  other = std::move(self);
  EXPECT_EQ(other.get(), 7);
  EXPECT_EQ(released, std::vector<int>{9});
}

TEST(UniqueFd, ClosesTheDescriptorWhenItGoes) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd writeEnd(fds[1]);
  { UniqueFd readEnd(fds[0]); }
  // The number no longer names an open file, hence EBADF. The write end stays open, which shows
  // that just one descriptor was closed.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_NE(fcntl(writeEnd.get(), F_GETFD), -1);
}

TEST(CFRef, CopiesHoldReferencesOfTheirOwn) {
  LeakCheck leaks;
  CFRef<CFStringRef> text(CFStringCreateWithCString(nullptr, "owned", kCFStringEncodingUTF8));
  ASSERT_TRUE(text);
  EXPECT_EQ(CFGetRetainCount(text.get()), 1);
  {
    CFRef<CFStringRef> copy = text;
    EXPECT_EQ(copy.get(), text.get());
    EXPECT_EQ(CFGetRetainCount(text.get()), 2);
    CFRef<CFStringRef> assigned;
    assigned = copy;
    // One reference each for text, copy and assigned; the inner two go at the end of the block.
    EXPECT_EQ(CFGetRetainCount(text.get()), 3);
  }
  EXPECT_EQ(CFGetRetainCount(text.get()), 1);
  // Without this, text would still hold its string when the leaks are counted.
  text.Reset();
  leaks.CheckNothingLeaked();
}

TEST(CFRef, RetainTakesAReferenceToABorrowedObject) {
  LeakCheck leaks;
  CFStringRef borrowed = CFStringCreateWithCString(nullptr, "borrowed", kCFStringEncodingUTF8);
  {
    CFRef<CFStringRef> held = CFRef<CFStringRef>::Retain(borrowed);
    // One reference from the creation and one from the owner, which gives back only its own.
    EXPECT_EQ(CFGetRetainCount(borrowed), 2);
    EXPECT_FALSE(CFRef<CFStringRef>::Retain(nullptr));
  }
  EXPECT_EQ(CFGetRetainCount(borrowed), 1);
  // Construction takes over the existing reference without adding one, so the count stays at 1.
  CFRef<CFStringRef> owner(borrowed);
  CFStringRef handedOn = owner.Release();
  EXPECT_FALSE(owner);
  EXPECT_EQ(CFGetRetainCount(handedOn), 1);
  // Release made the caller responsible for the reference, so it is dropped by hand.
  CFRelease(handedOn);
  leaks.CheckNothingLeaked();
}

}  // namespace
