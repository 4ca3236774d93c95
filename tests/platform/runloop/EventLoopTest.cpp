#include <Carbon/CarbonEvents.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "LoopTestSupport.h"
#include "Sandbox.h"
#include "runloop/Source.h"

using runloop_test::OwnedSource;
using runloop_test::WaitUntilSleeping;
using testing_support::LeakCheck;

namespace {

void OnQuitSignal(int) { QuitApplicationEventLoop(); }

// Installs OnQuitSignal for SIGTERM for one test, as the daemon does, and puts
// the previous handler back afterwards.
class QuitOnSigterm : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &action, &saved_), 0);
  }
  void TearDown() override { sigaction(SIGTERM, &saved_, nullptr); }

  // Runs the event loop once with a source whose callback quits it, and
  // returns how often that callback ran: the loop really ran and then ended.
  int RunUntilSourceQuits() {
    int calls = 0;
    OwnedSource source(platform::CreateSignalledSource([&] {
      ++calls;
      QuitApplicationEventLoop();
    }));
    CFRunLoopRef main = GetCFRunLoopFromEventLoop(GetMainEventLoop());
    CFRunLoopAddSource(main, source.get(), kCFRunLoopDefaultMode);
    CFRunLoopSourceSignal(source.get());
    RunApplicationEventLoop();
    CFRunLoopRemoveSource(main, source.get(), kCFRunLoopDefaultMode);
    return calls;
  }

 private:
  struct sigaction saved_ {};
};

TEST_F(QuitOnSigterm, RunApplicationEventLoopEndsOnSignalRaisedInsideIt) {
  LeakCheck leaks;
  int calls = 0;
  // raise() runs the handler on this thread, in signal context, while the
  // event loop is inside a callback.
  OwnedSource source(platform::CreateSignalledSource([&] {
    ++calls;
    raise(SIGTERM);
  }));
  CFRunLoopRef main = GetCFRunLoopFromEventLoop(GetMainEventLoop());
  CFRunLoopAddSource(main, source.get(), kCFRunLoopDefaultMode);
  CFRunLoopSourceSignal(source.get());
  RunApplicationEventLoop();
  EXPECT_EQ(calls, 1);
  CFRunLoopRemoveSource(main, source.get(), kCFRunLoopDefaultMode);
}

TEST_F(QuitOnSigterm, QuitBeforeRunEndsTheNextRunAtOnce) {
  LeakCheck leaks;
  // Run on its own, this test quits before the main loop even exists, as a
  // SIGTERM early in a daemon's start-up does.
  raise(SIGTERM);
  int calls = 0;
  OwnedSource source(platform::CreateSignalledSource([&] { ++calls; }));
  CFRunLoopRef main = GetCFRunLoopFromEventLoop(GetMainEventLoop());
  CFRunLoopAddSource(main, source.get(), kCFRunLoopDefaultMode);
  CFRunLoopSourceSignal(source.get());
  RunApplicationEventLoop();
  // It returned before handling anything.
  EXPECT_EQ(calls, 0);
  CFRunLoopRemoveSource(main, source.get(), kCFRunLoopDefaultMode);
  // The quit was used up: the next run handles its sources until told to quit.
  EXPECT_EQ(RunUntilSourceQuits(), 1);
}

TEST_F(QuitOnSigterm, RunApplicationEventLoopWaitsWithoutSourcesAndIgnoresStop) {
  LeakCheck leaks;
  const pid_t mainTid = gettid();
  const pthread_t mainThread = pthread_self();
  std::atomic<bool> quitSent{false};
  std::thread signaller([&] {
    // The quit is sent whatever happens, so that a failure cannot hang the test.
    EXPECT_TRUE(WaitUntilSleeping(mainTid));
    CFRunLoopStop(CFRunLoopGetMain());
    EXPECT_TRUE(WaitUntilSleeping(mainTid));
    quitSent = true;
    pthread_kill(mainThread, SIGTERM);
  });
  // The main loop has no source in this test: CFRunLoopRun would return at
  // once, the application event loop waits for its quit.
  RunApplicationEventLoop();
  EXPECT_TRUE(quitSent);
  signaller.join();
}

TEST(EventLoop, EventLoopsLeadToTheirRunLoops) {
  EXPECT_EQ(GetCFRunLoopFromEventLoop(GetMainEventLoop()), CFRunLoopGetMain());
  EXPECT_EQ(GetCFRunLoopFromEventLoop(GetCurrentEventLoop()), CFRunLoopGetCurrent());
  EXPECT_EQ(GetCFRunLoopFromEventLoop(nullptr), nullptr);

  CFRunLoopRef workerLoop = nullptr, workerMain = nullptr, workerCurrent = nullptr;
  std::thread([&] {
    workerMain = GetCFRunLoopFromEventLoop(GetMainEventLoop());
    workerCurrent = GetCFRunLoopFromEventLoop(GetCurrentEventLoop());
    workerLoop = CFRunLoopGetCurrent();
    // Only the initial thread runs the application event loop.
    RunApplicationEventLoop();
  }).join();
  EXPECT_EQ(workerMain, CFRunLoopGetMain());
  EXPECT_EQ(workerCurrent, workerLoop);
  EXPECT_NE(workerLoop, CFRunLoopGetMain());
}

}  // namespace
