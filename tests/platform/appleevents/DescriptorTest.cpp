/*
 * Checks how descriptors and pointer blocks are created, copied, read and disposed, and which
 * error codes come back from bad arguments or forced failures. Ownership is followed through
 * platform live counts: several tests note the count before allocating, expect it to rise by what
 * they hold, and expect it to fall back after disposal. Failures are forced by call name through
 * PlatformSetCallFails, and the tests that do so create a Sandbox first.
 */
#include <Carbon/AppleEvents.h>
#include <Carbon/MacMemory.h>
#include <gtest/gtest.h>

#include "AETestSupport.h"
#include "Sandbox.h"

using ae_test::Bytes;
using ae_test::DataOf;
using ae_test::Desc;
using testing_support::LeakCheck;
using testing_support::Sandbox;

namespace {

// Tests compare this with an earlier reading, not with a fixed number, so descriptors that already
// exist do not matter.
long LiveDescriptors() { return PlatformLiveCount(PlatformResourceKind::AEDescriptors); }

}  // namespace

TEST(Descriptors, CreateHoldsACopyAndDisposeGivesItBack) {
  LeakCheck leaks;
  SInt32 value = 0x01020304;
  AEDesc desc{typeNull, nullptr};
  long before = LiveDescriptors();
  ASSERT_EQ(AECreateDesc(typeSInt32, &value, sizeof value, &desc), noErr);
  // Overwriting the source before the read shows that the descriptor holds its own copy of the
  // four bytes.
  value = 0;
  EXPECT_EQ(LiveDescriptors(), before + 1);
  EXPECT_EQ(desc.descriptorType, typeSInt32);
  EXPECT_EQ(AEGetDescDataSize(&desc), 4);
  SInt32 read = 0;
  ASSERT_EQ(AEGetDescData(&desc, &read, sizeof read), noErr);
  EXPECT_EQ(read, 0x01020304);

  EXPECT_EQ(AEDisposeDesc(&desc), noErr);
  // Disposal leaves a null descriptor behind, so the second disposal below has nothing left to
  // release.
  EXPECT_EQ(desc.descriptorType, typeNull);
  EXPECT_EQ(desc.dataHandle, nullptr);
  EXPECT_EQ(LiveDescriptors(), before);
  // Disposing again, a null descriptor and a null pointer are all harmless.
  EXPECT_EQ(AEDisposeDesc(&desc), noErr);
  EXPECT_EQ(AEDisposeDesc(nullptr), noErr);
}

TEST(Descriptors, NullTypeHoldsNothingButEmptyDataIsADescriptor) {
  LeakCheck leaks;
  long before = LiveDescriptors();
  Desc null;
  ASSERT_EQ(AECreateDesc(typeNull, nullptr, 0, null.get()), noErr);
  EXPECT_EQ(null.desc.dataHandle, nullptr);
  EXPECT_EQ(AEGetDescDataSize(null.get()), 0);
  // The null descriptor adds nothing to the count, so the later before + 1 comes from the empty
  // text alone.
  EXPECT_EQ(LiveDescriptors(), before);

  // An empty 'utxt' (an address that is not there) is still a descriptor to dispose.
  Desc empty;
  ASSERT_EQ(AECreateDesc(typeUnicodeText, nullptr, 0, empty.get()), noErr);
  EXPECT_NE(empty.desc.dataHandle, nullptr);
  EXPECT_EQ(AEGetDescDataSize(empty.get()), 0);
  EXPECT_EQ(LiveDescriptors(), before + 1);
}

TEST(Descriptors, DuplicateIsIndependent) {
  LeakCheck leaks;
  const char text[] = "abc";
  Desc original;
  Desc copy;
  ASSERT_EQ(AECreateDesc(0x54455854, text, 3, original.get()), noErr);
  ASSERT_EQ(AEDuplicateDesc(original.get(), copy.get()), noErr);
  EXPECT_NE(copy.desc.dataHandle, original.desc.dataHandle);
  // The original goes first, so the copy has to read back from its own storage. ~Desc disposes the
  // original again, which is harmless on a null descriptor.
  AEDisposeDesc(original.get());
  EXPECT_EQ(copy.desc.descriptorType, 0x54455854u);
  EXPECT_EQ(DataOf(copy.get()), Bytes(text, 3));
}

TEST(Descriptors, GetDataCopiesAtMostTheBufferSize) {
  const char text[] = "abcdef";
  Desc desc;
  ASSERT_EQ(AECreateDesc(0x54455854, text, 6, desc.get()), noErr);
  // The fourth 'x' is a guard: copying 3 of the 6 bytes gives "abcx", and a copy past the given
  // size would overwrite it. A short buffer still returns noErr.
  char buffer[4] = {'x', 'x', 'x', 'x'};
  ASSERT_EQ(AEGetDescData(desc.get(), buffer, 3), noErr);
  EXPECT_EQ(std::string(buffer, 4), "abcx");
}

TEST(Descriptors, BadArgumentsLeaveTheResultAlone) {
  LeakCheck leaks;
  SInt32 value = 7;
  struct Case {
    const char* what;
    const void* data;
    Size size;
    OSErr expected;
  } cases[] = {
      {"negative size", &value, -1, paramErr},
      {"no data for a size", nullptr, 4, paramErr},
  };
  for (const Case& c : cases) {
    // The marker type tells an untouched result from one that was reset to typeNull.
    AEDesc desc{0x6D61726B, nullptr};
    EXPECT_EQ(AECreateDesc(typeSInt32, c.data, c.size, &desc), c.expected) << c.what;
    EXPECT_EQ(desc.descriptorType, 0x6D61726Bu) << c.what;
  }
  EXPECT_EQ(AECreateDesc(typeSInt32, &value, sizeof value, nullptr), paramErr);
  AEDesc null{typeNull, nullptr};
  EXPECT_EQ(AEGetDescData(&null, &value, sizeof value), errAENotAEDesc);
  EXPECT_EQ(AEGetDescDataSize(nullptr), 0);
}

TEST(Descriptors, NamedFailuresReturnErrorsWithoutTakingAnything) {
  Sandbox sandbox;
  LeakCheck leaks;
  SInt32 value = 7;
  PlatformSetCallFails("AECreateDesc", true);
  AEDesc desc{typeNull, nullptr};
  EXPECT_NE(AECreateDesc(typeSInt32, &value, sizeof value, &desc), noErr);
  EXPECT_EQ(desc.dataHandle, nullptr);
  // The forced failure lasts until it is switched off by name, so it must be cleared before the
  // real descriptor is created.
  PlatformSetCallFails("AECreateDesc", false);

  ASSERT_EQ(AECreateDesc(typeSInt32, &value, sizeof value, &desc), noErr);
  PlatformSetCallFails("AEGetDescData", true);
  SInt32 read = 0;
  EXPECT_NE(AEGetDescData(&desc, &read, sizeof read), noErr);
  EXPECT_EQ(read, 0);
  AEDisposeDesc(&desc);
}

TEST(MacMemory, NewPtrIsCountedAndDisposePtrGivesItBack) {
  Sandbox sandbox;
  LeakCheck leaks;
  long before = PlatformLiveCount(PlatformResourceKind::Pointers);
  Ptr block = NewPtr(100);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(MemError(), noErr);
  block[99] = 1;
  // A zero-size block is a real allocation with its own address. It is counted, hence before + 2,
  // and needs its own DisposePtr.
  Ptr empty = NewPtr(0);
  EXPECT_NE(empty, nullptr);
  EXPECT_NE(empty, block);
  EXPECT_EQ(PlatformLiveCount(PlatformResourceKind::Pointers), before + 2);
  DisposePtr(block);
  DisposePtr(empty);
  DisposePtr(nullptr);
  EXPECT_EQ(PlatformLiveCount(PlatformResourceKind::Pointers), before);
}

TEST(MacMemory, NewPtrFailsOnNegativeSizeAndWhenMadeToFail) {
  Sandbox sandbox;
  LeakCheck leaks;
  EXPECT_EQ(NewPtr(-1), nullptr);
  EXPECT_EQ(MemError(), paramErr);
  // MemError tells the two causes apart: a negative size gives paramErr, a forced failure gives
  // memFullErr.
  PlatformSetCallFails("NewPtr", true);
  EXPECT_EQ(NewPtr(16), nullptr);
  EXPECT_EQ(MemError(), memFullErr);
}
