// Named message ports over real sockets in a sandboxed runtime directory: the
// name rules, serving from a loop driven one turn at a time and from a second
// thread, replies, hostile senders and peer credentials.
#include <CoreFoundation/CoreFoundation.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "Sandbox.h"
#include "messageport/Framing.h"
#include "messageport/Socket.h"

namespace {

using testing_support::ConnectRaw;
using testing_support::FileExists;
using testing_support::LeakCheck;
using testing_support::Sandbox;
using testing_support::WaitUntil;
namespace mp = platform::messageport;

using Bytes = std::vector<UInt8>;

struct Delivery {
  SInt32 msgid;
  Bytes data;
  std::thread::id thread;
  void* info;
  CFMessagePortRef port;
};

// What a port's callout saw, and what it answers.
struct Recorder {
  std::mutex mutex;
  std::vector<Delivery> deliveries;
  Bytes answer;          // the reply data, when answering
  bool answers = false;  // false: the callout returns null
  bool invalidateOnMessage = false;

  size_t count() {
    std::lock_guard lock(mutex);
    return deliveries.size();
  }
  std::vector<Delivery> snapshot() {
    std::lock_guard lock(mutex);
    return deliveries;
  }

  static CFDataRef Callout(CFMessagePortRef local, SInt32 msgid, CFDataRef data, void* info) {
    auto* self = static_cast<Recorder*>(info);
    const UInt8* bytes = CFDataGetBytePtr(data);
    Bytes copy(bytes, bytes + CFDataGetLength(data));
    std::lock_guard lock(self->mutex);
    self->deliveries.push_back({msgid, copy, std::this_thread::get_id(), info, local});
    if (self->invalidateOnMessage) CFMessagePortInvalidate(local);
    if (!self->answers) return nullptr;
    return CFDataCreate(kCFAllocatorDefault, self->answer.data(), static_cast<CFIndex>(self->answer.size()));
  }
};

CFStringRef MakeName(const std::string& name) {
  return CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), kCFStringEncodingUTF8);
}

CFMessagePortRef CreateLocal(const std::string& name, Recorder* recorder) {
  CFStringRef cfName = MakeName(name);
  CFMessagePortContext context{0, recorder, nullptr, nullptr, nullptr};
  CFMessagePortRef port = CFMessagePortCreateLocal(kCFAllocatorDefault, cfName, Recorder::Callout, &context, nullptr);
  CFRelease(cfName);
  return port;
}

CFMessagePortRef CreateRemote(const std::string& name) {
  CFStringRef cfName = MakeName(name);
  CFMessagePortRef port = CFMessagePortCreateRemote(kCFAllocatorDefault, cfName);
  CFRelease(cfName);
  return port;
}

SInt32 Send(CFMessagePortRef remote, SInt32 msgid, const Bytes& bytes, bool wantReply = false,
            CFDataRef* reply = nullptr, CFTimeInterval rcvTimeout = 10) {
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()));
  SInt32 result =
      CFMessagePortSendRequest(remote, msgid, data, 10, rcvTimeout, wantReply ? kCFRunLoopDefaultMode : nullptr, reply);
  CFRelease(data);
  return result;
}

// A socket file that nobody listens on, as a killed process leaves it.
void LeaveStaleSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

Bytes Request(SInt32 msgid, const Bytes& data) {
  mp::Header header;
  header.code = msgid;
  return mp::EncodePacket(header, data);
}

// Serves a port from a thread of its own: the thread adds the port's source to
// its loop and runs the loop until the loop has no source left or is stopped.
class LoopThread {
 public:
  explicit LoopThread(CFMessagePortRef port) {
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    thread_ = std::thread([this, port, &started] {
      CFRunLoopSourceRef source = CFMessagePortCreateRunLoopSource(kCFAllocatorDefault, port, 0);
      loop_ = CFRunLoopGetCurrent();
      CFRunLoopAddSource(loop_, source, kCFRunLoopDefaultMode);
      CFRelease(source);
      id_ = std::this_thread::get_id();
      started.set_value();
      CFRunLoopRun();
      // The loop dies with this thread; from here on nobody may stop it.
      std::lock_guard lock(loopMutex_);
      loop_ = nullptr;
      returned_ = true;
    });
    ready.wait();
  }
  ~LoopThread() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(loopMutex_);
      if (loop_ != nullptr) CFRunLoopStop(loop_);
    }
    thread_.join();
  }
  std::thread::id id() const { return id_; }
  bool returned() const { return returned_; }
  // Waits for CFRunLoopRun to return by itself.
  bool Join() {
    bool ended = WaitUntil([this] { return returned_.load(); });
    if (ended) thread_.join();
    return ended;
  }

 private:
  std::thread thread_;
  std::mutex loopMutex_;
  CFRunLoopRef loop_ = nullptr;  // loopMutex_; null once the loop has returned
  std::thread::id id_;
  std::atomic<bool> returned_{false};
};

class MessagePortTest : public ::testing::Test {
 protected:
  // The test thread's loop lives for the process, so it is made before the
  // leak check starts counting.
  CFRunLoopRef loop_ = CFRunLoopGetCurrent();
  Sandbox sandbox_;
  LeakCheck leaks_;
  Recorder recorder_;

  std::string PathOf(const std::string& name) const { return sandbox_.runtime() + "/" + name; }

  // Drives the test thread's loop one turn at a time until n messages came.
  bool TurnUntil(size_t n) {
    return WaitUntil([&] {
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
      return recorder_.count() >= n;
    });
  }
};

TEST_F(MessagePortTest, RefusesNamesThatAreNotPlainFileNames) {
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("/abs"), std::string(200, 'n')}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CreateLocal(name, &recorder_), nullptr);
    EXPECT_EQ(CreateRemote(name), nullptr);
  }
  EXPECT_EQ(CFMessagePortCreateLocal(kCFAllocatorDefault, nullptr, Recorder::Callout, nullptr, nullptr), nullptr);
  EXPECT_EQ(CFMessagePortCreateLocal(kCFAllocatorDefault, CFSTR("x"), nullptr, nullptr, nullptr), nullptr);
}

TEST_F(MessagePortTest, RefusesARuntimeDirectoryOthersCanEnter) {
  chmod(sandbox_.runtime().c_str(), 0755);
  EXPECT_EQ(CreateLocal("P", &recorder_), nullptr);
  chmod(sandbox_.runtime().c_str(), 0700);
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  EXPECT_NE(port, nullptr);
  CFRelease(port);
}

TEST_F(MessagePortTest, CreationFailsWhenTheCallIsMadeToFail) {
  PlatformSetCallFails("CFMessagePortCreateLocal", true);
  EXPECT_EQ(CreateLocal("P", &recorder_), nullptr);
  PlatformSetCallFails("CFMessagePortCreateLocal", false);
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  EXPECT_NE(port, nullptr);
  CFRelease(port);
}

TEST_F(MessagePortTest, InvalidateGivesBackTheName) {
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(CFGetTypeID(port), CFMessagePortGetTypeID());
  EXPECT_TRUE(CFMessagePortIsValid(port));
  EXPECT_FALSE(CFMessagePortIsRemote(port));
  EXPECT_TRUE(CFEqual(CFMessagePortGetName(port), CFSTR("P")));
  EXPECT_TRUE(FileExists(PathOf("P")));

  CFMessagePortInvalidate(port);
  EXPECT_FALSE(CFMessagePortIsValid(port));
  EXPECT_FALSE(FileExists(PathOf("P")));
  EXPECT_EQ(CFMessagePortCreateRunLoopSource(kCFAllocatorDefault, port, 0), nullptr);
  CFMessagePortInvalidate(port);  // a second time changes nothing
  CFRelease(port);
}

TEST_F(MessagePortTest, ReleasingAValidPortGivesBackTheName) {
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  ASSERT_NE(port, nullptr);
  CFRelease(port);
  EXPECT_FALSE(FileExists(PathOf("P")));
  port = CreateLocal("P", &recorder_);
  EXPECT_NE(port, nullptr);
  CFRelease(port);
}

TEST_F(MessagePortTest, ALiveNameCannotBeTakenUntilItIsGivenBack) {
  CFMessagePortRef first = CreateLocal("P", &recorder_);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CreateLocal("P", &recorder_), nullptr);
  EXPECT_TRUE(CFMessagePortIsValid(first));
  EXPECT_TRUE(FileExists(PathOf("P")));

  CFMessagePortInvalidate(first);
  CFMessagePortRef second = CreateLocal("P", &recorder_);
  EXPECT_NE(second, nullptr);
  // The first port, released after someone else took the name, must not
  // remove the new owner's socket.
  CFRelease(first);
  EXPECT_TRUE(FileExists(PathOf("P")));
  CFRelease(second);
}

TEST_F(MessagePortTest, ANameHeldByAnotherProcessCannotBeTakenAndIsReclaimedWhenItDies) {
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(toParent[0]);
    close(toChild[1]);
    CFMessagePortRef port = CreateLocal("P", nullptr);
    char status = port != nullptr ? 'y' : 'n';
    (void)!write(toParent[1], &status, 1);
    char ignored;
    (void)!read(toChild[0], &ignored, 1);  // until the parent has tried
    _exit(0);                              // ends without giving the name back
  }
  close(toParent[1]);
  close(toChild[0]);
  char status = 0;
  ASSERT_EQ(read(toParent[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');

  EXPECT_EQ(CreateLocal("P", &recorder_), nullptr);

  close(toChild[1]);
  int childStatus = 0;
  ASSERT_EQ(waitpid(child, &childStatus, 0), child);
  close(toParent[0]);
  ASSERT_TRUE(FileExists(PathOf("P")));  // left behind: stale
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  ASSERT_NE(port, nullptr);
  CFRelease(port);
}

TEST_F(MessagePortTest, AStaleSocketFileIsReclaimedButOtherFilesAreLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(LeaveStaleSocket(PathOf("Stale")));
  CFMessagePortRef port = CreateLocal("Stale", &recorder_);
  ASSERT_NE(port, nullptr);
  CFMessagePortRef remote = CreateRemote("Stale");
  EXPECT_NE(remote, nullptr);
  CFRelease(remote);
  CFRelease(port);

  testing_support::WriteFile(PathOf("Plain"), "not a socket");
  EXPECT_EQ(CreateLocal("Plain", &recorder_), nullptr);
  EXPECT_EQ(testing_support::ReadFile(PathOf("Plain")), "not a socket");
}

TEST_F(MessagePortTest, ProcessesRacingForAStaleNameLeaveItWithExactlyOne) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(LeaveStaleSocket(PathOf("Race")));

    constexpr int kRacers = 4;
    int go[2];    // closed by the parent: every racer starts at once
    int hold[2];  // closed by the parent once every racer has answered
    int answers[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(answers), 0);
    std::vector<pid_t> racers;
    for (int i = 0; i < kRacers; ++i) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(go[1]);
        close(hold[1]);
        close(answers[0]);
        char signal;
        (void)!read(go[0], &signal, 1);
        CFMessagePortRef port = CreateLocal("Race", nullptr);
        char answer = port != nullptr ? 'y' : 'n';
        (void)!write(answers[1], &answer, 1);
        (void)!read(hold[0], &signal, 1);  // a winner keeps the name meanwhile
        if (port != nullptr) CFRelease(port);
        _exit(0);
      }
      racers.push_back(child);
    }
    close(go[0]);
    close(hold[0]);
    close(answers[1]);
    close(go[1]);
    int winners = 0;
    for (int i = 0; i < kRacers; ++i) {
      char answer = 0;
      ASSERT_EQ(read(answers[0], &answer, 1), 1);
      winners += answer == 'y';
    }
    close(hold[1]);
    close(answers[0]);
    for (pid_t racer : racers) waitpid(racer, nullptr, 0);
    EXPECT_EQ(winners, 1);
  }
}

TEST_F(MessagePortTest, MessagesArriveInOrderOnTheLoopThreadWithTheInfo) {
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  ASSERT_NE(port, nullptr);
  CFRunLoopSourceRef source = CFMessagePortCreateRunLoopSource(kCFAllocatorDefault, port, 0);
  CFRunLoopAddSource(loop_, source, kCFRunLoopDefaultMode);
  CFMessagePortRef remote = CreateRemote("P");
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(CFMessagePortIsRemote(remote));

  EXPECT_EQ(Send(remote, 6, {1, 2, 3}), kCFMessagePortSuccess);
  EXPECT_EQ(Send(remote, 7, {}), kCFMessagePortSuccess);
  EXPECT_EQ(Send(remote, -1, Bytes(mp::kMaxData, 0xAB)), kCFMessagePortSuccess);
  ASSERT_TRUE(TurnUntil(3));

  std::vector<Delivery> got = recorder_.snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].msgid, 6);
  EXPECT_EQ(got[0].data, (Bytes{1, 2, 3}));
  EXPECT_EQ(got[1].msgid, 7);
  EXPECT_TRUE(got[1].data.empty());
  EXPECT_EQ(got[2].msgid, -1);
  EXPECT_EQ(got[2].data, Bytes(mp::kMaxData, 0xAB));
  for (const Delivery& delivery : got) {
    EXPECT_EQ(delivery.thread, std::this_thread::get_id());
    EXPECT_EQ(delivery.info, &recorder_);
    EXPECT_EQ(delivery.port, port);
  }

  CFMessagePortInvalidate(port);
  EXPECT_FALSE(CFRunLoopContainsSource(loop_, source, kCFRunLoopDefaultMode));
  CFRelease(source);
  CFRelease(remote);
  CFRelease(port);
}

TEST_F(MessagePortTest, TooLargeDataIsRefusedBySender) {
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  CFMessagePortRef remote = CreateRemote("P");
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(Send(remote, 6, Bytes(mp::kMaxData + 1, 0)), kCFMessagePortTransportError);
  CFRelease(remote);
  CFRelease(port);
}

TEST_F(MessagePortTest, RepliesCarryTheCalloutsDataOrNone) {
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  ASSERT_NE(port, nullptr);
  LoopThread server(port);
  CFMessagePortRef remote = CreateRemote("P");
  ASSERT_NE(remote, nullptr);

  // A callout that returns null: the sender gets a reply without data.
  CFDataRef reply = reinterpret_cast<CFDataRef>(&recorder_);  // must be overwritten
  EXPECT_EQ(Send(remote, 10, {9}, true, &reply), kCFMessagePortSuccess);
  EXPECT_EQ(reply, nullptr);

  {
    std::lock_guard lock(recorder_.mutex);
    recorder_.answers = true;
    recorder_.answer = {'p', 'o', 'n', 'g'};
  }
  reply = nullptr;
  EXPECT_EQ(Send(remote, 11, {}, true, &reply), kCFMessagePortSuccess);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(Bytes(CFDataGetBytePtr(reply), CFDataGetBytePtr(reply) + CFDataGetLength(reply)), recorder_.answer);
  CFRelease(reply);

  for (const Delivery& delivery : recorder_.snapshot()) {
    EXPECT_EQ(delivery.thread, server.id());
    EXPECT_EQ(delivery.info, &recorder_);
  }
  CFMessagePortInvalidate(port);
  EXPECT_TRUE(server.Join());
  CFRelease(remote);
  CFRelease(port);
}

TEST_F(MessagePortTest, AReplyThatDoesNotComeTimesOutAndALateOneIsNotTakenForTheNext) {
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  ASSERT_NE(port, nullptr);
  recorder_.answers = true;
  recorder_.answer = {1};
  CFMessagePortRef remote = CreateRemote("P");
  CFDataRef reply = nullptr;
  // Nobody serves the port yet.
  EXPECT_EQ(Send(remote, 1, {}, true, &reply, 0.2), kCFMessagePortReceiveTimeout);
  EXPECT_EQ(reply, nullptr);

  LoopThread server(port);
  {
    std::lock_guard lock(recorder_.mutex);
    recorder_.answer = {2};
  }
  EXPECT_EQ(Send(remote, 2, {}, true, &reply), kCFMessagePortSuccess);
  ASSERT_NE(reply, nullptr);
  // The first request's reply (data {2} too, but for sequence 1) was skipped;
  // both requests reached the callout.
  EXPECT_EQ(recorder_.count(), 2u);
  CFRelease(reply);
  CFRelease(remote);
  CFRelease(port);  // released while served: the loop is left without source
  EXPECT_TRUE(server.Join());
}

TEST_F(MessagePortTest, InvalidatingEndsTheRunOfALoopThatHadOnlyThatSource) {
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  ASSERT_NE(port, nullptr);
  LoopThread server(port);
  EXPECT_FALSE(server.returned());
  CFMessagePortInvalidate(port);
  EXPECT_TRUE(server.Join());
  EXPECT_FALSE(FileExists(PathOf("P")));
  CFRelease(port);
}

TEST_F(MessagePortTest, ARemotePortNoticesThatTheLocalPortWentAway) {
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  CFMessagePortRef remote = CreateRemote("P");
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(CFMessagePortIsValid(remote));
  CFMessagePortInvalidate(port);
  EXPECT_FALSE(CFMessagePortIsValid(remote));
  EXPECT_EQ(Send(remote, 6, {1}), kCFMessagePortIsInvalid);
  EXPECT_EQ(CreateRemote("P"), nullptr);
  CFRelease(remote);
  CFRelease(port);
  EXPECT_EQ(CFMessagePortSendRequest(nullptr, 6, nullptr, 1, 1, nullptr, nullptr), kCFMessagePortIsInvalid);
}

TEST_F(MessagePortTest, ACalloutMayInvalidateItsOwnPort) {
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  ASSERT_NE(port, nullptr);
  recorder_.invalidateOnMessage = true;
  LoopThread server(port);
  CFMessagePortRef remote = CreateRemote("P");
  EXPECT_EQ(Send(remote, 6, {1}), kCFMessagePortSuccess);
  EXPECT_TRUE(server.Join());
  EXPECT_FALSE(CFMessagePortIsValid(port));
  EXPECT_EQ(recorder_.count(), 1u);
  CFRelease(remote);
  CFRelease(port);
}

// Each case is what a misbehaving sender writes on its own connection.
struct BadPacket {
  const char* what;
  Bytes packet;
};

std::vector<BadPacket> BadPackets() {
  Bytes good = Request(6, {1, 2, 3});
  Bytes wrongMagic = good;
  wrongMagic[0] = 'X';
  Bytes wrongVersion = good;
  wrongVersion[4] = 9;
  Bytes unknownFlag = good;
  unknownFlag[6] = 0x80;
  Bytes replyFlag = good;
  replyFlag[6] = 0x2;
  Bytes longer = good;
  longer.push_back(0);
  Bytes shorter = good;
  shorter.pop_back();
  Bytes oversized = Request(6, Bytes(mp::kMaxData + 100, 1));
  return {{"short header", Bytes(good.begin(), good.begin() + 10)},
          {"wrong magic", wrongMagic},
          {"wrong version", wrongVersion},
          {"unknown flag", unknownFlag},
          {"reply flag in a request", replyFlag},
          {"length field too small", longer},
          {"length field too large", shorter},
          {"oversized", oversized},
          {"garbage", Bytes(300, 0xEE)},
          // Found by fuzzing: it reads as 0 bytes, as a hang-up does, and
          // used to end the sender's connection.
          {"empty packet", Bytes()}};
}

TEST_F(MessagePortTest, BadPacketsAreDroppedWithoutHarmingOtherSenders) {
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  ASSERT_NE(port, nullptr);
  LoopThread server(port);
  CFMessagePortRef remote = CreateRemote("P");
  ASSERT_NE(remote, nullptr);

  SInt32 expected = 0;
  for (const BadPacket& bad : BadPackets()) {
    SCOPED_TRACE(bad.what);
    int fd = ConnectRaw(PathOf("P"));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, bad.packet.data(), bad.packet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.packet.size()));
    // The bad sender's next, good packet still counts: one bad packet does
    // not end its connection.
    Bytes next = Request(1000 + expected, {});
    ASSERT_EQ(send(fd, next.data(), next.size(), MSG_NOSIGNAL), static_cast<ssize_t>(next.size()));
    // A well-behaved sender on its own connection is served too.
    EXPECT_EQ(Send(remote, expected, {7}, true), kCFMessagePortSuccess);
    ASSERT_TRUE(WaitUntil([&] { return recorder_.count() == static_cast<size_t>(2 * (expected + 1)); }));
    close(fd);
    ++expected;
  }
  std::vector<Delivery> got = recorder_.snapshot();
  for (const Delivery& delivery : got) {
    EXPECT_TRUE(delivery.msgid < 1000 || delivery.data.empty());
    EXPECT_TRUE(delivery.msgid >= 1000 || delivery.data == Bytes{7});
  }
  EXPECT_TRUE(CFMessagePortIsValid(port));
  CFRelease(remote);
  CFMessagePortInvalidate(port);
  CFRelease(port);
}

TEST_F(MessagePortTest, ASenderThatNeverSendsOrReadsDoesNotStopTheLoop) {
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  LoopThread server(port);
  // Connected, silent, and asking for replies that it never reads.
  int silent = ConnectRaw(PathOf("P"));
  int deaf = ConnectRaw(PathOf("P"));
  ASSERT_GE(silent, 0);
  ASSERT_GE(deaf, 0);
  mp::Header header;
  header.flags = mp::kFlagReplyWanted;
  Bytes wantsReply = mp::EncodePacket(header, Bytes(1000, 1));
  for (int i = 0; i < 200; ++i) {
    if (send(deaf, wantsReply.data(), wantsReply.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
  }
  CFMessagePortRef remote = CreateRemote("P");
  EXPECT_EQ(Send(remote, 42, {}, true), kCFMessagePortSuccess);
  close(silent);
  close(deaf);
  CFRelease(remote);
  CFRelease(port);
  EXPECT_TRUE(server.Join());
}

TEST_F(MessagePortTest, ABurstFromSeveralSendersKeepsEachSendersOrder) {
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  ASSERT_NE(port, nullptr);
  LoopThread server(port);
  constexpr int kSenders = 4;
  constexpr int kEach = 1500;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, &failures] {
      CFMessagePortRef remote = CreateRemote("P");
      for (int i = 0; i < kEach; ++i) {
        if (remote == nullptr || Send(remote, i, {static_cast<UInt8>(s)}) != kCFMessagePortSuccess) ++failures;
      }
      if (remote != nullptr) CFRelease(remote);
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(WaitUntil([&] { return recorder_.count() == kSenders * kEach; }));
  std::vector<int> next(kSenders, 0);
  for (const Delivery& delivery : recorder_.snapshot()) {
    ASSERT_EQ(delivery.data.size(), 1u);
    int sender = delivery.data[0];
    EXPECT_EQ(delivery.msgid, next[sender]++) << "sender " << sender;
  }
  CFRelease(port);
  EXPECT_TRUE(server.Join());
}

TEST_F(MessagePortTest, TheContextsInfoIsRetainedForThePortsLife) {
  static std::atomic<int> retains{0};
  static std::atomic<int> releases{0};
  retains = 0;
  releases = 0;
  CFMessagePortContext context{0, &recorder_,
                               [](const void* info) {
                                 ++retains;
                                 return info;
                               },
                               [](const void*) { ++releases; }, nullptr};
  Boolean shouldFree = true;
  CFMessagePortRef port =
      CFMessagePortCreateLocal(kCFAllocatorDefault, CFSTR("P"), Recorder::Callout, &context, &shouldFree);
  ASSERT_NE(port, nullptr);
  EXPECT_FALSE(shouldFree);
  EXPECT_EQ(retains.load(), 1);
  EXPECT_EQ(releases.load(), 0);
  CFRelease(port);
  EXPECT_EQ(releases.load(), 1);
}

// Sends one request on a raw connection; the size sent, or -1.
ssize_t SendRaw(int fd, SInt32 msgid) {
  Bytes packet = Request(msgid, {});
  return send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
}

TEST_F(MessagePortTest, SendersBeyondTheLimitWaitUntilOneHangsUp) {
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  ASSERT_NE(port, nullptr);
  LoopThread server(port);
  // Each sender that holds a place shows that it is served with a message.
  std::vector<int> held;
  for (size_t i = 0; i < mp::kMaxConnections; ++i) {
    int fd = ConnectRaw(PathOf("P"));
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_GT(SendRaw(fd, static_cast<SInt32>(i)), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return recorder_.count() == mp::kMaxConnections; }));

  // One more connects (it waits in the queue) but is not served while every
  // place is taken, however long it waits.
  int waiting = ConnectRaw(PathOf("P"));
  ASSERT_GE(waiting, 0);
  ASSERT_GT(SendRaw(waiting, -1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(recorder_.count(), mp::kMaxConnections);

  // A sender hanging up frees a place, and the waiting one takes it.
  close(held.back());
  held.pop_back();
  ASSERT_TRUE(WaitUntil([&] { return recorder_.count() == mp::kMaxConnections + 1; }));
  EXPECT_EQ(recorder_.snapshot().back().msgid, -1);
  for (int fd : held) close(fd);
  close(waiting);
  CFRelease(port);
  EXPECT_TRUE(server.Join());
}

double ProcessorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(MessagePortTest, RunningOutOfDescriptorsNeitherSpinsNorLosesWaitingSenders) {
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  ASSERT_NE(port, nullptr);
  LoopThread server(port);
  constexpr int kSenders = 4;
  // The senders' sockets are made first; connecting needs no new descriptor
  // on this side, but the port needs one for each connection it accepts.
  std::vector<int> senders;
  for (int i = 0; i < kSenders; ++i) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    senders.push_back(fd);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, PathOf("P").c_str(), sizeof address.sun_path - 1);
  {
    testing_support::NoDescriptorsLeft shortage;
    ASSERT_TRUE(shortage.applied());
    for (int i = 0; i < kSenders; ++i) {
      ASSERT_EQ(connect(senders[i], reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
      ASSERT_GT(SendRaw(senders[i], i), 0);
    }
    // An idle port uses next to nothing; one that spins on the listener
    // uses as much of a core as it gets, which on a loaded machine may be a
    // small share, so the bound is far below that and far above idle.
    const auto start = std::chrono::steady_clock::now();
    const double before = ProcessorSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = ProcessorSeconds() - before;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(used, 0.05 * elapsed.count()) << "seconds of processor time in " << elapsed.count() << " s";
    EXPECT_EQ(recorder_.count(), 0u);
  }
  // Descriptors are free again: the senders that waited are served.
  ASSERT_TRUE(WaitUntil([&] { return recorder_.count() == kSenders; }));
  for (int fd : senders) close(fd);
  CFRelease(port);
  EXPECT_TRUE(server.Join());
}

// A process of another user reaches the socket (the test opens the
// directories for it) but its message must never reach the callout.
TEST_F(MessagePortTest, AnotherUsersMessagesAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a sender as another user";
  CFMessagePortRef port = CreateLocal("P", &recorder_);
  ASSERT_NE(port, nullptr);
  LoopThread server(port);
  ASSERT_EQ(chmod(sandbox_.base().c_str(), 0711), 0);
  ASSERT_EQ(chmod(sandbox_.runtime().c_str(), 0711), 0);
  ASSERT_EQ(chmod(PathOf("P").c_str(), 0777), 0);

  Bytes packet = Request(666, {1});
  std::string path = PathOf("P");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = ConnectRaw(path);
    if (fd < 0) _exit(4);
    // The port may hang up before the message is even sent.
    if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 5);
    // Else the port hangs up without reading (or, were the check broken,
    // keeps the connection open and reads the message).
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    ssize_t got = recv(fd, &byte, 1, 0);
    _exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  // Our own messages still arrive, after the refused connection was seen.
  ASSERT_EQ(chmod(sandbox_.runtime().c_str(), 0700), 0);
  CFMessagePortRef remote = CreateRemote("P");
  EXPECT_EQ(Send(remote, 1, {}, true), kCFMessagePortSuccess);
  EXPECT_EQ(Send(remote, 2, {}, true), kCFMessagePortSuccess);
  for (const Delivery& delivery : recorder_.snapshot()) EXPECT_NE(delivery.msgid, 666);
  EXPECT_EQ(recorder_.count(), 2u);
  CFRelease(remote);
  CFRelease(port);
}

TEST(MessagePortFraming, DecodesWhatItEncodes) {
  mp::Header header;
  header.flags = mp::kFlagReplyWanted;
  header.code = -7;
  header.sequence = 0x01020304;
  Bytes packet = mp::EncodePacket(header, Bytes{5, 6});
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 20),
            (Bytes{'C', 'F', 'M', 'P', 1, 0, 1, 0, 0xF9, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1, 2, 0, 0, 0}));
  std::optional<mp::Header> decoded = mp::DecodePacket(packet);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->flags, header.flags);
  EXPECT_EQ(decoded->code, -7);
  EXPECT_EQ(decoded->sequence, 0x01020304u);
  EXPECT_EQ(decoded->length, 2u);
  for (const BadPacket& bad : BadPackets()) {
    if (std::string(bad.what) == "reply flag in a request") continue;  // well formed, but not a request
    EXPECT_FALSE(mp::DecodePacket(bad.packet)) << bad.what;
  }
}

}  // namespace
