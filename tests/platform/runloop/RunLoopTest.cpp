/*
 * Runs loops with pipe-backed and signalled sources and checks the run results, callback counts
 * and retain counts. Tests on the main thread mostly use CFRunLoopRunInMode with a timeout of 0,
 * which handles what is ready and returns. Tests that need a blocked loop start a worker, receive
 * its thread ID through a promise and wait until it sleeps before they act. The main thread's loop
 * outlives each test, so a test must take out the sources it adds: a leftover would turn a later
 * kCFRunLoopRunFinished into a time-out.
 */
#include <CoreFoundation/CFRunLoop.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "LoopTestSupport.h"
#include "Sandbox.h"
#include "base/Object.h"
#include "runloop/Source.h"

using runloop_test::OwnedSource;
using runloop_test::Pipe;
using runloop_test::WaitUntilSleeping;
using testing_support::LeakCheck;

namespace {

// A mode other than the default one, standing in for a constant mode name
// string: a loop keeps the names of the modes it has seen for its whole life.
class OtherMode final : public CFObject {
 public:
  OtherMode() : CFObject(TypeID()) {}
  static CFTypeID TypeID() {
    static const CFTypeID id = platform::RegisterType("TestMode");
    return id;
  }
};

// The mode is created on the first call and reused afterwards, so adding, running and removing
// under this name all refer to the same object.
CFRunLoopMode OtherModeName() {
  static CFObject* mode = platform::MakeImmortal(platform::New<OtherMode>());
  return reinterpret_cast<CFRunLoopMode>(mode);
}

// A pipe source that reads one byte per call and counts its calls.
struct CountingPipeSource {
  // The handler keeps a pointer to this object, so the object must stay at its address for as long
  // as the source can fire. Sources that share a log append their names to it, which records the
  // order in which they ran.
  explicit CountingPipeSource(CFIndex order = 0, std::vector<int>* log = nullptr, int name = 0)
      : source(platform::CreateFdSource(
            pipe.readFd(),
            [this, log, name] {
              // Taking the byte out is what makes the pipe unreadable again; a byte left behind
              // would make the source fire on the next turn too.
              pipe.ReadOne();
              ++calls;
              if (log != nullptr) log->push_back(name);
            },
            {}, order)) {}

  // The order of the members matters: the source is built from the pipe's descriptor, so the pipe
  // must be initialised before it, and it is destroyed after it.
  Pipe pipe;
  int calls = 0;
  OwnedSource source;
};

// Runs body on a thread of its own and joins it at the end of the scope.
class LoopThread {
 public:
  template <typename Body>
  explicit LoopThread(Body body) : thread_(std::move(body)) {}
  ~LoopThread() { Join(); }
  // Tests call this early when they need the worker's results before the scope ends. The
  // destructor calls it again, which does nothing then, because a joined thread is no longer
  // joinable. Without any join, destroying the std::thread would terminate the program.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

TEST(RunLoop, EachThreadHasItsOwnLoopAndAllSeeTheMainLoop) {
  CFRunLoopRef workerLoop = nullptr, workerLoopAgain = nullptr, workerMain = nullptr;
  {
    LeakCheck leaks;
    // Run on its own, this test has the worker ask for the main loop before
    // the main thread has.
    std::thread worker([&] {
      // Asking for the main loop first means that it exists before the worker's own loop is made,
      // so the two addresses compared below cannot be equal through reuse of freed memory.
      workerMain = CFRunLoopGetMain();
      workerLoop = CFRunLoopGetCurrent();
      workerLoopAgain = CFRunLoopGetCurrent();
    });
    worker.join();
    // The worker's loop was given back when the thread ended.
    leaks.CheckNothingLeaked();
  }
  CFRunLoopRef mainLoop = CFRunLoopGetCurrent();
  ASSERT_NE(mainLoop, nullptr);
  EXPECT_EQ(CFGetTypeID(mainLoop), CFRunLoopGetTypeID());
  EXPECT_EQ(CFRunLoopGetMain(), mainLoop);
  EXPECT_EQ(workerMain, mainLoop);
  // These checks compare pointer values only. The worker's loop ended with its thread, so
  // workerLoop must not be used as a loop here.
  EXPECT_NE(workerLoop, nullptr);
  EXPECT_NE(workerLoop, mainLoop);
  EXPECT_EQ(workerLoopAgain, workerLoop);
}

TEST(RunLoop, ReadableFdSourceFiresOnTheLoopThread) {
  LeakCheck leaks;
  Pipe pipe;
  std::thread::id handlerThread;
  int calls = 0;
  std::promise<pid_t> ready;
  std::thread::id loopThread;
  {
    // The inner scope joins the worker at its end. calls and the two thread IDs are plain
    // variables, so they may be read only after that join.
    LoopThread worker([&] {
      loopThread = std::this_thread::get_id();
      // The handler captures source by reference while source is still being initialised. That
      // works because the handler first runs inside CFRunLoopRun, when source is already set.
      OwnedSource source(platform::CreateFdSource(pipe.readFd(), [&] {
        handlerThread = std::this_thread::get_id();
        ++calls;
        pipe.ReadOne();
        // The loop returns from CFRunLoopRun once its last source is gone.
        CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopDefaultMode);
      }));
      CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopDefaultMode);
      ready.set_value(gettid());
      CFRunLoopRun();
    });
    // The byte is written only once the worker is asleep, so the test covers waking a waiting loop
    // and not just finding data on the first turn.
    ASSERT_TRUE(WaitUntilSleeping(ready.get_future().get()));
    pipe.Write();
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(handlerThread, loopThread);
}

TEST(RunLoop, RunInModeOneTurnAtATime) {
  LeakCheck leaks;
  CountingPipeSource counted;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  // A mode without sources finishes at once instead of timing out. The same result returns at the
  // end of the test, once the source is removed.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunFinished);

  CFRunLoopAddSource(loop, counted.source.get(), kCFRunLoopDefaultMode);
  // Two bytes allow exactly two handler calls, which is why the third turn below times out with
  // the count still at 2.
  counted.pipe.Write(2);
  struct Turn {
    CFRunLoopRunResult result;
    int calls;
  };
  // The handler reads one byte per call: level-triggered, it is called again
  // while a byte is left, and the loop then times out.
  const Turn turns[] = {
      {kCFRunLoopRunHandledSource, 1},
      {kCFRunLoopRunHandledSource, 2},
      {kCFRunLoopRunTimedOut, 2},
  };
  for (const Turn& turn : turns) {
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), turn.result);
    EXPECT_EQ(counted.calls, turn.calls);
  }
  // A short wait with nothing ready ends in a time-out, not in a handled source.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, false), kCFRunLoopRunTimedOut);

  CFRunLoopRemoveSource(loop, counted.source.get(), kCFRunLoopDefaultMode);
  // A byte is waiting again, but the mode no longer holds the source, so the run finishes and the
  // count stays at 2.
  counted.pipe.Write();
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunFinished);
  EXPECT_EQ(counted.calls, 2);
}

TEST(RunLoop, ReadySourcesRunInAscendingOrder) {
  LeakCheck leaks;
  std::vector<int> log;
  // The sources are added in the order 5, -1, 2, so neither the order of adding nor its reverse
  // would give the expected -1, 2, 5.
  CountingPipeSource late(5, &log, 5), early(-1, &log, -1), middle(2, &log, 2);
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  for (auto* counted : {&late, &early, &middle}) {
    CFRunLoopAddSource(loop, counted->source.get(), kCFRunLoopDefaultMode);
    counted->pipe.Write();
  }
  // With the last argument false the run does not return after the first handled source. It goes
  // through all three and then reports the time-out, even though handlers ran.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
  EXPECT_EQ(log, (std::vector<int>{-1, 2, 5}));
  for (auto* counted : {&late, &early, &middle}) {
    CFRunLoopRemoveSource(loop, counted->source.get(), kCFRunLoopDefaultMode);
  }
}

TEST(RunLoop, ModesKeepTheirOwnSources) {
  LeakCheck leaks;
  CFRunLoopMode other = OtherModeName();
  CountingPipeSource inOther, inCommon;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(loop, inOther.source.get(), other);
  CFRunLoopAddSource(loop, inCommon.source.get(), kCFRunLoopCommonModes);
  // Both pipes are readable from here on, so the mode being run is the only thing that decides
  // which handler is called.
  inOther.pipe.Write();
  inCommon.pipe.Write();

  // The common modes are the default mode.
  EXPECT_TRUE(CFRunLoopContainsSource(loop, inCommon.source.get(), kCFRunLoopDefaultMode));
  EXPECT_TRUE(CFRunLoopContainsSource(loop, inCommon.source.get(), kCFRunLoopCommonModes));
  EXPECT_FALSE(CFRunLoopContainsSource(loop, inOther.source.get(), kCFRunLoopDefaultMode));
  EXPECT_TRUE(CFRunLoopContainsSource(loop, inOther.source.get(), other));

  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
  EXPECT_EQ(inCommon.calls, 1);
  EXPECT_EQ(inOther.calls, 0);
  CFRunLoopRemoveSource(loop, inCommon.source.get(), kCFRunLoopCommonModes);
  // The loop still holds inOther, with its byte unread, but only under the other mode; the default
  // mode counts as empty. The byte is picked up when that mode is run below.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunFinished);
  EXPECT_EQ(inOther.calls, 0);

  EXPECT_EQ(CFRunLoopRunInMode(other, 0, false), kCFRunLoopRunTimedOut);
  EXPECT_EQ(inOther.calls, 1);
  CFRunLoopRemoveSource(loop, inOther.source.get(), other);
}

TEST(RunLoop, StopBeforeRunEndsTheNextRunOnly) {
  LeakCheck leaks;
  CountingPipeSource counted;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(loop, counted.source.get(), kCFRunLoopDefaultMode);
  CFRunLoopStop(loop);
  // The stop sent earlier is remembered and ends this run without using the 10 second timeout. It
  // is then used up, so the next run reports a time-out and not a second stop.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false), kCFRunLoopRunStopped);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
  CFRunLoopRemoveSource(loop, counted.source.get(), kCFRunLoopDefaultMode);
}

TEST(RunLoop, StopFromOtherThreadEndsRunOnceAndJoins) {
  LeakCheck leaks;
  CountingPipeSource counted;
  std::atomic<int> returns{0};
  std::promise<std::pair<CFRunLoopRef, pid_t>> ready;
  // The worker is declared after counted and ready, so it is joined before they are destroyed if
  // the test leaves early.
  LoopThread worker([&] {
    CFRunLoopAddSource(CFRunLoopGetCurrent(), counted.source.get(), kCFRunLoopDefaultMode);
    ready.set_value({CFRunLoopGetCurrent(), gettid()});
    CFRunLoopRun();
    ++returns;
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), counted.source.get(), kCFRunLoopDefaultMode);
  });
  // The loop reference belongs to the worker's thread. It stays usable here because the worker
  // remains inside CFRunLoopRun until it is stopped.
  auto [loop, tid] = ready.get_future().get();
  ASSERT_TRUE(WaitUntilSleeping(tid));
  CFRunLoopStop(loop);
  worker.Join();
  EXPECT_EQ(returns, 1);
  // No byte was ever written, so the run ended through the stop and not through a handled source.
  EXPECT_EQ(counted.calls, 0);
}

TEST(RunLoop, RunReturnsWhenLastSourceIsInvalidatedFromAnotherThread) {
  LeakCheck leaks;
  Pipe pipe;
  int invalidations = 0;
  OwnedSource source(platform::CreateFdSource(
      pipe.readFd(), [] {}, [&] { ++invalidations; }));
  std::promise<pid_t> ready;
  LoopThread worker([&] {
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopDefaultMode);
    ready.set_value(gettid());
    CFRunLoopRun();
  });
  ASSERT_TRUE(WaitUntilSleeping(ready.get_future().get()));
  // One reference is the test's own and the other is held by the worker's loop for the default
  // mode.
  EXPECT_EQ(CFGetRetainCount(source.get()), 2);
  // This takes the source out of the worker's loop and must also wake that loop, so that it finds
  // itself without sources and returns. Otherwise the join below would never end.
  CFRunLoopSourceInvalidate(source.get());
  worker.Join();
  EXPECT_FALSE(CFRunLoopSourceIsValid(source.get()));
  EXPECT_EQ(CFGetRetainCount(source.get()), 1);
  // A second invalidation does nothing.
  CFRunLoopSourceInvalidate(source.get());
  EXPECT_EQ(invalidations, 1);
}

TEST(RunLoop, HandlerRemovesItsOwnSource) {
  LeakCheck leaks;
  Pipe pipe;
  // The handler holds its own copy of this pointer, so the use count stays above 1 while the
  // handler exists. That lets the last check see that the handler was destroyed.
  auto calls = std::make_shared<int>(0);
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  // The variable is declared before the source is created because the handler captures it by
  // reference and needs the final value when it runs.
  CFRunLoopSourceRef source = nullptr;
  // The loop holds the only reference, so removing the source inside its own
  // handler would free the handler under itself if the loop did not keep it.
  source = platform::CreateFdSource(pipe.readFd(), [&source, loop, calls] {
    CFRunLoopRemoveSource(loop, source, kCFRunLoopDefaultMode);
    ++*calls;
  });
  CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
  CFRelease(source);
  pipe.Write();
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunFinished);
  EXPECT_EQ(calls.use_count(), 1);  // the source, with its handler, is gone
}

TEST(RunLoop, InvalidatingAReadySourceInTheSameTurnSkipsIt) {
  LeakCheck leaks;
  Pipe firstPipe, secondPipe;
  int firstCalls = 0, secondCalls = 0, secondInvalidations = 0;
  // The source with order 1 is created first because the other handler refers to it. It is also
  // added first, so only the order values make the source with order 0 run before it.
  OwnedSource second(platform::CreateFdSource(
      secondPipe.readFd(), [&] { ++secondCalls; }, [&] { ++secondInvalidations; }, 1));
  OwnedSource first(platform::CreateFdSource(
      firstPipe.readFd(),
      [&] {
        ++firstCalls;
        firstPipe.ReadOne();
        CFRunLoopSourceInvalidate(second.get());
      },
      {}, 0));
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(loop, second.get(), kCFRunLoopDefaultMode);
  CFRunLoopAddSource(loop, first.get(), kCFRunLoopDefaultMode);
  firstPipe.Write();
  secondPipe.Write();

  // Both sources are ready when this single run starts. The first handler invalidates the second
  // source before its turn comes, so that handler is skipped although its byte is still in the
  // pipe.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(secondCalls, 0);
  EXPECT_EQ(secondInvalidations, 1);
  EXPECT_FALSE(CFRunLoopContainsSource(loop, second.get(), kCFRunLoopDefaultMode));
  EXPECT_EQ(CFGetRetainCount(second.get()), 1);
  // An invalidated source is not taken back.
  CFRunLoopAddSource(loop, second.get(), kCFRunLoopDefaultMode);
  EXPECT_FALSE(CFRunLoopContainsSource(loop, second.get(), kCFRunLoopDefaultMode));
  CFRunLoopRemoveSource(loop, first.get(), kCFRunLoopDefaultMode);
}

TEST(RunLoop, LoopHoldsOneReferencePerModeItHoldsTheSourceIn) {
  LeakCheck leaks;
  CFRunLoopMode other = OtherModeName();
  CountingPipeSource counted;
  CFRunLoopSourceRef source = counted.source.get();
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  // retainCount is the count expected after the step has been carried out.
  struct Step {
    enum { Add, Remove } action;
    CFRunLoopMode mode;
    CFIndex retainCount;
  };
  // The count starts at 1 for the reference in counted. The first add makes it 2; the repeated add
  // and the one under the common modes find the source already in the default mode and change
  // nothing. The other mode brings it to 3. Removing under the common modes empties the default
  // mode, so the last step has nothing left to remove and the count stays at 1.
  const Step steps[] = {
      {Step::Add, kCFRunLoopDefaultMode, 2},
      {Step::Add, kCFRunLoopDefaultMode, 2},
      {Step::Add, kCFRunLoopCommonModes, 2},
      {Step::Add, other, 3},
      {Step::Remove, other, 2},
      {Step::Remove, other, 2},
      {Step::Remove, kCFRunLoopCommonModes, 1},
      {Step::Remove, kCFRunLoopDefaultMode, 1},
  };
  for (const Step& step : steps) {
    if (step.action == Step::Add) {
      CFRunLoopAddSource(loop, source, step.mode);
    } else {
      CFRunLoopRemoveSource(loop, source, step.mode);
    }
    EXPECT_EQ(CFGetRetainCount(source), step.retainCount);
  }
  // Invalidation gives back the references of every mode.
  CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
  CFRunLoopAddSource(loop, source, other);
  // The source is in two modes here, so the count drops from 3 to 1 in one call.
  CFRunLoopSourceInvalidate(source);
  EXPECT_EQ(CFGetRetainCount(source), 1);
}

TEST(RunLoop, ThreadEndGivesBackTheSourcesOfItsLoop) {
  LeakCheck leaks;
  CountingPipeSource counted;
  // The worker neither runs its loop nor removes the source, so only the end of the thread can
  // give back the loop's reference.
  std::thread([&] {
    CFRunLoopAddSource(CFRunLoopGetCurrent(), counted.source.get(), kCFRunLoopDefaultMode);
    EXPECT_EQ(CFGetRetainCount(counted.source.get()), 2);
  }).join();
  EXPECT_EQ(CFGetRetainCount(counted.source.get()), 1);
}

// The public signalled source, with a context that records every callback.
struct ContextLog {
  // The counters are atomic because the callbacks can run on the loop's thread while the test runs
  // on another. The plain fields below them have no such protection: a test may read them only
  // after joining the loop's thread.
  std::atomic<int> retains{0};
  std::atomic<int> releases{0};
  std::atomic<int> schedules{0};
  std::atomic<int> cancels{0};
  std::atomic<int> performs{0};
  CFRunLoopRef scheduledIn = nullptr;
  CFRunLoopMode scheduledMode = nullptr;
  std::thread::id performThread;
  // Set this before the loop runs. The source stays in its loop after a perform, so without the
  // stop CFRunLoopRun would go back to waiting.
  bool stopOnPerform = false;

  static ContextLog& Of(const void* info) { return *static_cast<ContextLog*>(const_cast<void*>(info)); }
  // The callbacks are plain function pointers and cannot capture anything, so they find this log
  // through info. retain and release only count and do not keep the log alive, so it must be
  // declared before the source that uses it, and so destroyed after it.
  CFRunLoopSourceContext Context() {
    CFRunLoopSourceContext context{};
    context.info = this;
    context.retain = [](const void* info) -> const void* {
      ++Of(info).retains;
      return info;
    };
    context.release = [](const void* info) { ++Of(info).releases; };
    context.schedule = [](void* info, CFRunLoopRef rl, CFRunLoopMode mode) {
      ++Of(info).schedules;
      Of(info).scheduledIn = rl;
      Of(info).scheduledMode = mode;
    };
    context.cancel = [](void* info, CFRunLoopRef, CFRunLoopMode) { ++Of(info).cancels; };
    context.perform = [](void* info) {
      ContextLog& log = Of(info);
      ++log.performs;
      log.performThread = std::this_thread::get_id();
      if (log.stopOnPerform) CFRunLoopStop(CFRunLoopGetCurrent());
    };
    return context;
  }
};

TEST(RunLoopSource, SignalFromAnotherThreadPerformsOnTheLoopThread) {
  LeakCheck leaks;
  ContextLog log;
  log.stopOnPerform = true;
  CFRunLoopSourceContext context = log.Context();
  OwnedSource source(CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context));
  ASSERT_NE(source.get(), nullptr);
  EXPECT_EQ(CFGetTypeID(source.get()), CFRunLoopSourceGetTypeID());
  // Creating the source retains info once. The matching release comes when the source itself goes,
  // not when it leaves a loop.
  EXPECT_EQ(log.retains, 1);

  std::promise<std::pair<CFRunLoopRef, pid_t>> ready;
  std::thread::id loopThread;
  LoopThread worker([&] {
    loopThread = std::this_thread::get_id();
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopDefaultMode);
    ready.set_value({CFRunLoopGetCurrent(), gettid()});
    CFRunLoopRun();
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopDefaultMode);
  });
  auto [loop, tid] = ready.get_future().get();
  ASSERT_TRUE(WaitUntilSleeping(tid));
  // No CFRunLoopWakeUp follows, so the signal alone has to wake the sleeping loop. If it did not,
  // the join would wait forever.
  CFRunLoopSourceSignal(source.get());
  worker.Join();

  EXPECT_EQ(log.performs, 1);
  EXPECT_EQ(log.performThread, loopThread);
  EXPECT_EQ(log.schedules, 1);
  EXPECT_EQ(log.scheduledIn, loop);
  EXPECT_EQ(log.scheduledMode, kCFRunLoopDefaultMode);
  // The single cancel comes from the worker's CFRunLoopRemoveSource and pairs with the schedule
  // made when the source was added.
  EXPECT_EQ(log.cancels, 1);
  EXPECT_EQ(log.releases, 0);
  // This drops the last reference, since the worker's loop gave back its own on removal, and only
  // then is info released.
  source.Reset();
  EXPECT_EQ(log.releases, 1);
}

TEST(RunLoopSource, SignalsBeforeTheTurnFoldIntoOnePerform) {
  LeakCheck leaks;
  ContextLog log;
  CFRunLoopSourceContext context = log.Context();
  OwnedSource source(CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context));
  // A signal before the source is in a loop is kept until it is.
  CFRunLoopSourceSignal(source.get());
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopDefaultMode);
  CFRunLoopSourceSignal(source.get());
  // Two signals have been sent by now, one before and one after the add, but they count as one:
  // this turn performs once and the next finds nothing to do.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(log.performs, 1);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunTimedOut);
  CFRunLoopSourceSignal(source.get());
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(log.performs, 2);
  // An invalidated source ignores signals.
  CFRunLoopSourceInvalidate(source.get());
  CFRunLoopSourceSignal(source.get());
  // Invalidation also took the source out of the loop, which is why the run finishes instead of
  // timing out, and it accounts for the one cancel checked below.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunFinished);
  EXPECT_EQ(log.performs, 2);
  EXPECT_EQ(log.cancels, 1);
}

TEST(RunLoopSource, InternalSignalledSourceRunsOncePerSignal) {
  LeakCheck leaks;
  int calls = 0;
  OwnedSource source(platform::CreateSignalledSource([&] {
    // A signal sent while the callback runs makes it run once more.
    if (++calls == 1) CFRunLoopSourceSignal(source.get());
  }));
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopDefaultMode);
  CFRunLoopSourceSignal(source.get());
  // The first turn raises calls to 1 and signals again, the second raises it to 2 without
  // signalling, and the third times out. A signal sent from the callback therefore waits for the
  // next turn.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunTimedOut);
  EXPECT_EQ(calls, 2);
  CFRunLoopSourceInvalidate(source.get());
}

TEST(RunLoopSource, BadArgumentsAreRefused) {
  LeakCheck leaks;
  CFRunLoopSourceContext context{};
  context.version = 1;
  EXPECT_EQ(CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context), nullptr);
  EXPECT_EQ(CFRunLoopSourceCreate(kCFAllocatorDefault, 0, nullptr), nullptr);
  // The version is made valid again so that the next refusal can come only from the forced
  // failure.
  context.version = 0;
  PlatformSetCallFails("CFRunLoopSourceCreate", true);
  EXPECT_EQ(CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context), nullptr);
  // The forced failure must be switched off again, or the source created further down would be
  // null too.
  PlatformSetCallFails("CFRunLoopSourceCreate", false);
  EXPECT_EQ(platform::CreateFdSource(-1, [] {}), nullptr);
  EXPECT_EQ(platform::CreateFdSource(0, {}), nullptr);
  EXPECT_EQ(platform::CreateSignalledSource({}), nullptr);

  // Null and wrong-typed references are ignored.
  OwnedSource source(CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context));
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(nullptr, source.get(), kCFRunLoopDefaultMode);
  CFRunLoopAddSource(loop, nullptr, kCFRunLoopDefaultMode);
  CFRunLoopAddSource(loop, source.get(), nullptr);
  // The loop is a valid object but not a source, so this call is refused for its type and not for
  // being null.
  CFRunLoopAddSource(loop, reinterpret_cast<CFRunLoopSourceRef>(loop), kCFRunLoopDefaultMode);
  EXPECT_FALSE(CFRunLoopContainsSource(loop, source.get(), kCFRunLoopDefaultMode));
  EXPECT_FALSE(CFRunLoopSourceIsValid(nullptr));
  CFRunLoopSourceInvalidate(nullptr);
  CFRunLoopSourceSignal(nullptr);
  CFRunLoopStop(nullptr);
  CFRunLoopWakeUp(nullptr);
  // A null mode behaves like a mode without sources: the run finishes at once.
  EXPECT_EQ(CFRunLoopRunInMode(nullptr, 0, true), kCFRunLoopRunFinished);
}

TEST(RunLoopModes, DescribeThemselvesByName) {
  EXPECT_EQ(platform::AsObject(kCFRunLoopDefaultMode)->Describe(), "kCFRunLoopDefaultMode");
  EXPECT_EQ(platform::AsObject(kCFRunLoopCommonModes)->Describe(), "kCFRunLoopCommonModes");
  // The two names stay different objects even though a source added under the common modes lands
  // in the default mode.
  EXPECT_FALSE(CFEqual(kCFRunLoopDefaultMode, kCFRunLoopCommonModes));
}

}  // namespace
