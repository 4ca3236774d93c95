// Events and front requests that reach a registered application are handed to
// its installed handlers from the main run loop.
#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "Sandbox.h"

using testing_support::LeakCheck;
using testing_support::Sandbox;

namespace {

// Send addresses its events to this signature, so it must be the one passed to
// PlatformRegisterApplication. The process loop also finds the test's own entry by it.
constexpr OSType kCreator = 0x54455354;  // 'TEST'

// What the handlers saw, reached through the refcon given at installation. Both event handlers
// append to the same keywords list, so it holds the parameters of all received events in order of
// arrival. The object must outlive the installed handlers, which keep only its address.
struct Seen {
  std::vector<std::pair<AEEventClass, AEEventID>> exact;
  std::vector<std::pair<AEEventClass, AEEventID>> wildcard;
  std::vector<AEKeyword> keywords;
  int fronts = 0;
};

// Stores the event's class and ID in the list chosen by the caller, then walks the parameters.
// AEGetNthDesc counts from 1, so the loop runs from 1 to count inclusive. Each round fetches a
// fresh descriptor that has to be disposed here.
void Record(const AppleEvent* event, std::vector<std::pair<AEEventClass, AEEventID>>* into, Seen* seen) {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  AEGetAttributePtr(event, keyEventClassAttr, typeType, nullptr, &eventClass, 4, nullptr);
  AEGetAttributePtr(event, keyEventIDAttr, typeType, nullptr, &eventID, 4, nullptr);
  into->emplace_back(eventClass, eventID);
  long count = 0;
  AECountItems(event, &count);
  for (long index = 1; index <= count; ++index) {
    AEKeyword keyword = 0;
    AEDesc desc{typeNull, nullptr};
    if (AEGetNthDesc(event, index, typeWildCard, &keyword, &desc) == noErr) seen->keywords.push_back(keyword);
    AEDisposeDesc(&desc);
  }
}

OSErr OnExact(const AppleEvent* event, AppleEvent*, SRefCon refcon) {
  auto* seen = static_cast<Seen*>(refcon);
  Record(event, &seen->exact, seen);
  return noErr;
}

OSErr OnAny(const AppleEvent* event, AppleEvent*, SRefCon refcon) {
  auto* seen = static_cast<Seen*>(refcon);
  Record(event, &seen->wildcard, seen);
  return noErr;
}

void OnFront(void* refcon) { static_cast<Seen*>(refcon)->fronts++; }

// Builds an event whose parameters are all the SInt32 1, since the tests look only at keywords,
// and sends it without asking for a reply. A failed ASSERT leaves this helper but not the test
// that called it.
void Send(AEEventClass eventClass, AEEventID eventID, std::vector<AEKeyword> keywords = {}) {
  OSType creator = kCreator;
  AEAddressDesc address{typeNull, nullptr};
  AppleEvent event{typeNull, nullptr};
  ASSERT_EQ(AECreateDesc(typeApplSignature, &creator, 4, &address), noErr);
  ASSERT_EQ(AECreateAppleEvent(eventClass, eventID, &address, kAutoGenerateReturnID, kAnyTransactionID, &event), noErr);
  for (AEKeyword keyword : keywords) {
    SInt32 value = 1;
    AEPutParamPtr(&event, keyword, typeSInt32, &value, 4);
  }
  EXPECT_EQ(AESend(&event, nullptr, kAENoReply, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr), noErr);
  AEDisposeDesc(&event);
  AEDisposeDesc(&address);
}

// Turns the main loop until the condition holds (or ten seconds pass).
template <typename Condition>
bool RunUntil(Condition condition) {
  // The condition is checked before each turn, so one that already holds costs no waiting. A turn
  // lasts at most 0.01 seconds and ends early once a source is handled, so 1000 turns take about
  // ten seconds at the longest.
  for (int turn = 0; turn < 1000 && !condition(); ++turn) {
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true);
  }
  return condition();
}

}  // namespace

TEST(Dispatch, ExactHandlerBeforeWildcardAndFrontRequests) {
  Sandbox sandbox;
  Seen seen;
  // The wildcard handler is installed first, so the exact handler cannot win merely by being the
  // earlier one.
  ASSERT_EQ(AEInstallEventHandler(typeWildCard, typeWildCard, OnAny, &seen, false), noErr);
  ASSERT_EQ(AEInstallEventHandler(0x424D6F6E, 0x7A343131, OnExact, &seen, false), noErr);
  PlatformSetFrontRequestHandler(OnFront, &seen);
  ASSERT_EQ(PlatformRegisterApplication(kCreator, "Test", nullptr), noErr);

  Send(0x424D6F6E, 0x7A343131, {keyDirectObject, 0x72736C6E});
  // This ID differs from the installed one in its last byte, so only the wildcard matches. It has
  // no parameters, which keeps the keywords list at the two from the first event.
  Send(0x424D6F6E, 0x7A343132);
  EXPECT_TRUE(RunUntil([&] { return seen.exact.size() == 1 && seen.wildcard.size() == 1; }));
  EXPECT_EQ(seen.exact[0].second, 0x7A343131u);
  EXPECT_EQ(seen.wildcard[0].second, 0x7A343132u);
  EXPECT_EQ(seen.keywords, (std::vector<AEKeyword>{keyDirectObject, 0x72736C6E}));

  // Starting from kNoProcess makes GetNextProcess begin at the head of the process list.
  ProcessSerialNumber psn{kNoProcess, kNoProcess};
  bool fronted = false;
  while (GetNextProcess(&psn) == noErr) {
    ProcessInfoRec info{};
    info.processInfoLength = 60;
    if (GetProcessInformation(&psn, &info) == noErr && info.processSignature == kCreator) {
      EXPECT_EQ(SetFrontProcess(&psn), noErr);
      fronted = true;
    }
  }
  EXPECT_TRUE(fronted);
  EXPECT_TRUE(RunUntil([&] { return seen.fronts == 1; }));

  EXPECT_EQ(AERemoveEventHandler(typeWildCard, typeWildCard, OnAny, false), noErr);
  // A second removal finds nothing, which shows that the first one took the handler out.
  EXPECT_EQ(AERemoveEventHandler(typeWildCard, typeWildCard, OnAny, false), errAEHandlerNotFound);
  // A null handler removes whatever is installed for this class and ID.
  EXPECT_EQ(AERemoveEventHandler(0x424D6F6E, 0x7A343131, nullptr, false), noErr);
  // The sandbox was declared before seen and so outlives it. The front handler must be cleared
  // while the pointer to seen is still valid.
  PlatformSetFrontRequestHandler(nullptr, nullptr);
}

TEST(Dispatch, NthParameterReadsBackInOrder) {
  LeakCheck leaks;
  OSType creator = kCreator;
  AEAddressDesc address{typeNull, nullptr};
  AppleEvent event{typeNull, nullptr};
  ASSERT_EQ(AECreateDesc(typeApplSignature, &creator, 4, &address), noErr);
  ASSERT_EQ(AECreateAppleEvent(1, 2, &address, kAutoGenerateReturnID, kAnyTransactionID, &event), noErr);
  SInt32 value = 7;
  AEPutParamPtr(&event, 0x41414141, typeSInt32, &value, 4);
  AEPutParamPtr(&event, 0x42424242, typeUnicodeText, "a\0", 2);
  AEKeyword keyword = 0;
  AEDesc desc{typeNull, nullptr};
  ASSERT_EQ(AEGetNthDesc(&event, 2, typeWildCard, &keyword, &desc), noErr);
  EXPECT_EQ(keyword, 0x42424242u);
  EXPECT_EQ(desc.descriptorType, typeUnicodeText);
  AEDisposeDesc(&desc);
  // Index 1 exists but holds an SInt32, so asking for text is a coercion failure. Indexes 0 and 3
  // lie outside the two parameters, and the address descriptor is no event at all.
  EXPECT_EQ(AEGetNthDesc(&event, 1, typeUnicodeText, &keyword, &desc), errAECoercionFail);
  EXPECT_EQ(AEGetNthDesc(&event, 0, typeWildCard, &keyword, &desc), errAEDescNotFound);
  EXPECT_EQ(AEGetNthDesc(&event, 3, typeWildCard, &keyword, &desc), errAEDescNotFound);
  EXPECT_EQ(AEGetNthDesc(&address, 1, typeWildCard, &keyword, &desc), errAEWrongDataType);
  AEDisposeDesc(&event);
  AEDisposeDesc(&address);
}
