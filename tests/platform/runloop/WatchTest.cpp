// The descriptor watch and the waits every part of the layer uses, driven one
// loop turn at a time with real pipes.
#include <CoreFoundation/CFRunLoop.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "LoopTestSupport.h"
#include "Sandbox.h"
#include "runloop/Wait.h"
#include "runloop/Watch.h"

using runloop_test::OwnedSource;
using runloop_test::Pipe;
using testing_support::LeakCheck;

namespace {

// A pipe watched by a Watch that reads one byte per call and counts its calls
// and its invalidations.
struct WatchedPipe {
  // Both callbacks capture this, so the struct must stay where it was built. A watch moved
  // elsewhere goes on reading this pipe and counting here.
  WatchedPipe()
      : watch(
            pipe.readFd(),
            [this] {
              pipe.ReadOne();
              ++calls;
            },
            [this] { ++invalidations; }) {}

  Pipe pipe;
  int calls = 0;
  int invalidations = 0;
  // Declared last, so that the pipe is open when the watch asks for its descriptor, and so that
  // the watch is destroyed first, while the pipe and counters its callbacks touch still exist.
  platform::Watch watch;
};

// With no time to wait, a turn handles at most one ready source. The result tells two idle cases
// apart: TimedOut means the mode still has a source but none was ready, Finished means it has none
// left.
CFRunLoopRunResult OneTurn() { return CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true); }

TEST(Watch, DroppingTheWatchTakesItsSourceOutOfTheLoop) {
  LeakCheck leaks;
  WatchedPipe watched;
  watched.watch.AddTo(CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  OwnedSource handedOut(watched.watch.CopySource());
  // One byte for the turn below and one to spare. The pipe stays readable, so a source that
  // outlived its watch would be called again and calls would reach 2.
  watched.pipe.Write(2);
  EXPECT_EQ(OneTurn(), kCFRunLoopRunHandledSource);
  EXPECT_EQ(watched.calls, 1);

  watched.watch = platform::Watch();
  EXPECT_FALSE(watched.watch);
  EXPECT_EQ(watched.invalidations, 1);
  // Whoever was handed the source still holds it, but it is dead: the byte
  // left in the pipe is never read.
  EXPECT_FALSE(CFRunLoopSourceIsValid(handedOut.get()));
  EXPECT_FALSE(CFRunLoopContainsSource(CFRunLoopGetCurrent(), handedOut.get(), kCFRunLoopDefaultMode));
  EXPECT_EQ(OneTurn(), kCFRunLoopRunFinished);
  EXPECT_EQ(watched.calls, 1);
}

TEST(Watch, MovingHandsOverTheSourceAndMovingOntoAWatchEndsTheOldOne) {
  LeakCheck leaks;
  WatchedPipe first;
  WatchedPipe second;
  first.watch.AddTo(CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  second.watch.AddTo(CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  const CFRunLoopSourceRef firstSource = first.watch.source();

  platform::Watch moved(std::move(first.watch));
  EXPECT_FALSE(first.watch);
  EXPECT_EQ(moved.source(), firstSource);
  first.watch.Reset();  // an empty watch ends nothing
  EXPECT_EQ(first.invalidations, 0);
  // The callback travels with the source: moved now owns it, but the call is still counted in
  // first.
  first.pipe.Write();
  EXPECT_EQ(OneTurn(), kCFRunLoopRunHandledSource);
  EXPECT_EQ(first.calls, 1);

  // Taking over the second watch's place ends the second watch's source.
  second.watch = std::move(moved);
  EXPECT_EQ(second.invalidations, 1);
  EXPECT_EQ(first.invalidations, 0);
  EXPECT_EQ(second.watch.source(), firstSource);
  // Both pipes are readable, but only the first one's source is left in the loop, so the single
  // turn can raise first.calls alone.
  second.pipe.Write();
  first.pipe.Write();
  EXPECT_EQ(OneTurn(), kCFRunLoopRunHandledSource);
  EXPECT_EQ(first.calls, 2);
  EXPECT_EQ(second.calls, 0);
  // This watch now holds the first pipe's source, so resetting it counts as an invalidation of
  // first, not of second.
  second.watch.Reset();
  EXPECT_EQ(first.invalidations, 1);
}

TEST(Watch, InvalidatingKeepsTheSourceForThoseWhoAskAndLeavingToLoopsKeepsItWatching) {
  LeakCheck leaks;
  WatchedPipe ended;
  ended.watch.AddTo(CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  ended.watch.Invalidate();
  ended.watch.Invalidate();
  EXPECT_EQ(ended.invalidations, 1);
  ASSERT_TRUE(ended.watch);
  EXPECT_FALSE(CFRunLoopSourceIsValid(ended.watch.source()));

  WatchedPipe left;
  left.watch.AddTo(CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  // Taken before the watch lets go, because afterwards the empty watch can no longer give the test
  // a way to end the source.
  OwnedSource kept(left.watch.CopySource());
  left.watch.LeaveToLoops();
  EXPECT_FALSE(left.watch);
  EXPECT_EQ(left.invalidations, 0);
  left.pipe.Write();
  EXPECT_EQ(OneTurn(), kCFRunLoopRunHandledSource);
  EXPECT_EQ(left.calls, 1);
  // The loop would keep the source beyond this test, with callbacks pointing into left. Ending it
  // here also leaves the mode empty for the tests that expect Finished.
  CFRunLoopSourceInvalidate(kept.get());
}

TEST(Watch, SignalledWatchRunsOncePerSignal) {
  LeakCheck leaks;
  int calls = 0;
  platform::Watch watch = platform::Watch::Signalled([&] { ++calls; });
  watch.AddTo(CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  watch.Signal();
  // A second signal before the loop turns merges with the first. One turn makes the single call,
  // and the next finds the source still there but idle.
  watch.Signal();
  EXPECT_EQ(OneTurn(), kCFRunLoopRunHandledSource);
  EXPECT_EQ(OneTurn(), kCFRunLoopRunTimedOut);
  EXPECT_EQ(calls, 1);
}

TEST(Watch, NothingToWatchMakesAnEmptyWatchWhoseCallsDoNothing) {
  LeakCheck leaks;
  Pipe pipe;
  std::vector<platform::Watch> empty;
  // Four ways to an empty watch: a negative descriptor, a descriptor without a callback, a signal
  // without a callback, and the default constructor.
  empty.emplace_back(-1, [] {});
  empty.emplace_back(pipe.readFd(), std::function<void()>());
  empty.push_back(platform::Watch::Signalled({}));
  empty.emplace_back();
  for (platform::Watch& watch : empty) {
    EXPECT_FALSE(watch);
    EXPECT_EQ(watch.source(), nullptr);
    EXPECT_EQ(watch.CopySource(), nullptr);
    watch.AddTo(CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    watch.Signal();
    watch.Invalidate();
    watch.LeaveToLoops();
  }
  EXPECT_EQ(OneTurn(), kCFRunLoopRunFinished);
}

TEST(Deadline, TimeoutsRoundUpAndFarOnesAreNever) {
  struct Case {
    double seconds;
    int lowestMs;
    int highestMs;
  };
  // The 0.9 row allows 1 to 900 because time passes between making the deadline and asking. A
  // billion seconds is 10^12 ms, more than an int holds, so it becomes -1, which poll takes as no
  // limit. Negative and NaN seconds count as already over.
  const Case cases[] = {
      {0, 0, 0}, {-1, 0, 0}, {std::nan(""), 0, 0}, {0.9, 1, 900}, {1.0e9, -1, -1}, {1.0e12, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const platform::Deadline deadline = platform::Deadline::AfterSeconds(c.seconds);
    const int timeout = deadline.TimeoutMs();
    EXPECT_GE(timeout, c.lowestMs);
    EXPECT_LE(timeout, c.highestMs);
    EXPECT_EQ(deadline.Expired(), c.highestMs == 0);
  }
  EXPECT_EQ(platform::Deadline::Never().TimeoutMs(), -1);
  EXPECT_TRUE(platform::Deadline::Now().Expired());
}

TEST(WaitFor, ReportsWhatTheDescriptorHasOrNothingOnceTheDeadlinePasses) {
  Pipe pipe;
  EXPECT_EQ(platform::WaitFor(pipe.readFd(), POLLIN, platform::Deadline::Now()), 0);

  // An empty wait lasts until its deadline, never less.
  const auto start = std::chrono::steady_clock::now();
  // Rounding up matters here: with 29.4 ms left, a timeout of 29 could end the wait before its
  // deadline.
  EXPECT_EQ(platform::WaitFor(pipe.readFd(), POLLIN, platform::Deadline::After(std::chrono::milliseconds(30))), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  pipe.Write();
  // Waiting without a limit cannot hang here, since the byte is already in the pipe. It is not
  // read, and the last check below relies on it.
  EXPECT_EQ(platform::WaitFor(pipe.readFd(), POLLIN, platform::Deadline::Never()), POLLIN);

  pipe.CloseWriteEnd();
  // No events are asked for: poll reports a hang-up regardless.
  EXPECT_NE(platform::WaitFor(pipe.readFd(), 0, platform::Deadline::Now()) & POLLHUP, 0);

  Pipe other;
  // poll skips an entry with a negative descriptor, and the second pipe is empty, so only the
  // third entry is counted.
  pollfd fds[] = {{-1, POLLIN, 0}, {other.readFd(), POLLIN, 0}, {pipe.readFd(), POLLIN, 0}};
  EXPECT_EQ(platform::WaitFor(fds, platform::Deadline::Now()), 1);
  EXPECT_EQ(fds[1].revents, 0);
  EXPECT_NE(fds[2].revents & POLLIN, 0);
}

// Asks without waiting, for at most 16 tokens. A negative count from a failed wait becomes an
// empty list, and sorting makes the result independent of the order in which members are reported.
std::vector<uint64_t> ReadyTokens(platform::DescriptorSet& set) {
  uint64_t tokens[16];
  const int count = set.Wait(tokens, platform::Deadline::Now());
  std::vector<uint64_t> ready(tokens, tokens + std::max(count, 0));
  std::sort(ready.begin(), ready.end());
  return ready;
}

TEST(DescriptorSet, TellsTheTokensOfReadyMembersAndIsReadableItself) {
  platform::DescriptorSet set = platform::DescriptorSet::Create();
  ASSERT_TRUE(set.valid());
  Pipe first;
  Pipe second;
  ASSERT_TRUE(set.Add(first.readFd(), 7));
  ASSERT_TRUE(set.Add(second.readFd(), 9));
  // A descriptor can be in the set once. The refused call does not replace the token either: 7 is
  // still reported below.
  EXPECT_FALSE(set.Add(first.readFd(), 8));
  EXPECT_EQ(ReadyTokens(set), std::vector<uint64_t>{});
  EXPECT_EQ(platform::WaitFor(set.fd(), POLLIN, platform::Deadline::Now()), 0);

  first.Write();
  second.Write();
  // Level-triggered: members stay ready until they are read.
  EXPECT_EQ(ReadyTokens(set), (std::vector<uint64_t>{7, 9}));
  EXPECT_EQ(ReadyTokens(set), (std::vector<uint64_t>{7, 9}));
  EXPECT_EQ(platform::WaitFor(set.fd(), POLLIN, platform::Deadline::Now()), POLLIN);

  // The first pipe still holds its byte, so its token disappears because of the removal and not
  // for lack of data.
  EXPECT_TRUE(set.Remove(first.readFd()));
  EXPECT_FALSE(set.Remove(first.readFd()));
  EXPECT_EQ(ReadyTokens(set), std::vector<uint64_t>{9});
  second.ReadOne();
  EXPECT_EQ(ReadyTokens(set), std::vector<uint64_t>{});

  set.Close();
  EXPECT_FALSE(set.valid());
  EXPECT_TRUE(first.ReadOne());  // members stay open
}

}  // namespace
