// netevent against a receiver in the test process: the local port
// "TESKAL_HID_MSG_PORT" in the sandbox's runtime directory, served by a loop
// on a thread of its own, records every message that netevent sends.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "Sandbox.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::RunResult;
using testing_support::Sandbox;
using testing_support::WaitUntil;
using Bytes = std::vector<UInt8>;

struct Message {
  SInt32 id;
  Bytes data;
};

// Messages arrive on the loop's thread while the test reads from its own, so messages_ is touched
// only under mutex_. The object's address is held by the port and the thread, so it must stay in
// place until the destructor has joined the thread.
class Receiver {
 public:
  Receiver() {
    CFMessagePortContext context{0, this, nullptr, nullptr, nullptr};
    port_ = CFMessagePortCreateLocal(kCFAllocatorDefault, CFSTR("TESKAL_HID_MSG_PORT"), Callout, &context, nullptr);
    // Without a port no thread is started, and the destructor returns early on the same condition.
    // Tests can ask serving() before they rely on messages arriving.
    if (port_ == nullptr) return;
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    thread_ = std::thread([this, &started] {
      CFRunLoopSourceRef source = CFMessagePortCreateRunLoopSource(kCFAllocatorDefault, port_, 0);
      CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
      // The run loop retains the source it was given, so this drops just the reference from the
      // create call.
      CFRelease(source);
      started.set_value();
      CFRunLoopRun();
    });
    // Holds the constructor until the source is in the thread's run loop, so a test sends its
    // first message to a port that is already being served.
    ready.wait();
  }
  ~Receiver() {
    if (port_ == nullptr) return;
    // Invalidating the port removes its source, and a run loop with no sources left returns from
    // CFRunLoopRun. The join must follow before the port is released and the members are
    // destroyed, because Callout may still be using them.
    CFMessagePortInvalidate(port_);  // ends the thread's loop
    thread_.join();
    CFRelease(port_);
  }
  bool serving() const { return port_ != nullptr; }
  size_t count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  // Returns a copy made under the lock, so the caller can walk it while further messages arrive.
  std::vector<Message> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  // Runs on the loop's thread. The bytes are copied because the data is not retained past the
  // call. Returning null means a reply without data, which is what the --reply test sees as
  // "reply: no data".
  static CFDataRef Callout(CFMessagePortRef, SInt32 msgid, CFDataRef data, void* info) {
    auto* self = static_cast<Receiver*>(info);
    const UInt8* bytes = CFDataGetBytePtr(data);
    std::lock_guard lock(self->mutex_);
    self->messages_.push_back({msgid, Bytes(bytes, bytes + CFDataGetLength(data))});
    return nullptr;
  }

  CFMessagePortRef port_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Message> messages_;
};

class NeteventTest : public ::testing::Test {
 protected:
  Sandbox sandbox_;

  RunResult Netevent(const std::vector<std::string>& arguments) {
    return testing_support::Run(BuiltProgram("tools/netevent/netevent"), arguments, sandbox_.Environment());
  }
};

// The value's four bytes as they lie in memory: -1 gives FF FF FF FF, and 5 gives 05 00 00 00 on a
// little-endian machine.
Bytes HostOrder(int32_t value) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

struct BuildCase {
  const char* what;
  std::vector<std::string> arguments;
  SInt32 id;
  Bytes data;
};

TEST_F(NeteventTest, SendsEachMessageWithItsLayout) {
  // A card message has 20 bytes: an 8-byte head, the address in bytes 8 to 11, the --dprt value in
  // 12 to 15 and the --card value in 16 to 19. Both values are appended below in that order,
  // although the command line gives --card first.
  Bytes card = {1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  Bytes dprt = HostOrder(-1);
  Bytes cardValue = HostOrder(5);
  card.insert(card.end(), dprt.begin(), dprt.end());
  card.insert(card.end(), cardValue.begin(), cardValue.end());
  // In a scan, byte 2 is --rsln, byte 6 --kind, byte 7 --direct and bytes 8 to 11 the address, so
  // "--rsln 3 --kind 2 --direct 5" gives 1, 1, 3, 0, 0, 0, 2, 5. A control message has 2 in byte 1
  // and tells start from end in byte 6, with 1 or 153. Scans go out with ID 6 unless --id says
  // otherwise.
  const std::vector<BuildCase> cases = {
      {"scan",
       {"scan", "--kind", "2", "--direct", "5", "--rsln", "3", "--from", "192.168.1.200"},
       6,
       {1, 1, 3, 0, 0, 0, 2, 5, 192, 168, 1, 200}},
      {"scan as message 10",
       {"scan", "--kind", "1", "--direct", "0", "--rsln", "0", "--from", "10.0.0.7", "--id", "10"},
       10,
       {1, 1, 0, 0, 0, 0, 1, 0, 10, 0, 0, 7}},
      {"control start", {"control", "start", "--from", "10.0.0.7"}, 6, {1, 2, 0, 0, 0, 0, 1, 0, 10, 0, 0, 7}},
      {"control end", {"control", "end", "--from", "10.0.0.7"}, 6, {1, 2, 0, 0, 0, 0, 153, 0, 10, 0, 0, 7}},
      {"card", {"card", "--card", "5", "--dprt", "-1", "--from", "1.2.3.4"}, 7, card},
      {"raw", {"raw", "--id", "42", "--hex", "01 ff:0A"}, 42, {1, 0xff, 0x0a}},
      {"raw without data", {"raw", "--id", "-3"}, -3, {}},
  };
  Receiver receiver;
  ASSERT_TRUE(receiver.serving());
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = receiver.count();
    RunResult result = Netevent(c.arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    // The tool's exit does not mean that the loop's thread has recorded the message, so the count
    // is awaited before the last entry is read.
    ASSERT_TRUE(WaitUntil([&] { return receiver.count() == before + 1; }));
    Message got = receiver.messages().back();
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.data, c.data);
  }
}

TEST_F(NeteventTest, BadOptionsAreRefusedWithStatus2) {
  // Besides missing and unknown words, the cases cover a kind too large for a byte (300), an
  // address of three parts, an ID that scan does not take (7), an odd number of hex digits, a
  // count of 0, and --sequence with raw and control, which have no value to number.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"launch"},
      {"scan", "--kind", "2", "--direct", "5", "--rsln", "3"},
      {"scan", "--kind", "300", "--direct", "5", "--rsln", "3", "--from", "1.2.3.4"},
      {"scan", "--kind", "2", "--direct", "5", "--rsln", "3", "--from", "1.2.3"},
      {"scan", "--kind", "2", "--direct", "5", "--rsln", "3", "--from", "1.2.3.4", "--id", "7"},
      {"scan", "--kind", "2", "--direct", "5", "--rsln", "3", "--from", "1.2.3.4", "--card", "1"},
      {"control", "sideways", "--from", "1.2.3.4"},
      {"control", "--from", "1.2.3.4"},
      {"card", "--card", "x", "--dprt", "1", "--from", "1.2.3.4"},
      {"raw", "--id", "6", "--hex", "0g"},
      {"raw", "--id", "6", "--hex", "123"},
      {"raw", "--id", "6", "--bogus", "1"},
      {"raw", "--id"},
      {"--count", "0", "raw", "--id", "6"},
      {"--count", "2", "--sequence", "raw", "--id", "6"},
      {"--sequence", "control", "start", "--from", "1.2.3.4"},
  };
  // Every refusal is checked with a port present, so a command that got past the option check
  // would show up in the final count of 0.
  Receiver receiver;
  for (const auto& arguments : cases) {
    std::string line;
    for (const std::string& argument : arguments) line += argument + " ";
    SCOPED_TRACE(line);
    RunResult result = Netevent(arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("usage: netevent"), std::string::npos) << result.err;
  }
  EXPECT_EQ(receiver.count(), 0u);
}

// No Receiver is created here, so the port does not exist. Status 1 tells this failure apart from
// the status 2 of bad options.
TEST_F(NeteventTest, SaysSoWhenThereIsNoPort) {
  RunResult result = Netevent({"control", "end", "--from", "10.0.0.7"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("no port TESKAL_HID_MSG_PORT"), std::string::npos) << result.err;
}

TEST_F(NeteventTest, AReplyThatCarriesNoDataIsReported) {
  Receiver receiver;
  RunResult result = Netevent({"--reply", "raw", "--id", "6"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "reply: no data\n");
}

// One sender's burst arrives whole and in the order sent. Each message carries
// its number (the direct byte, counting up and wrapping), so a message out of
// place or lost shows. A second sender's messages arrive too; how they
// interleave with a burst still queued is not promised, as between any two
// independent senders.
TEST_F(NeteventTest, ABurstAllArrivesInTheOrderSent) {
  Receiver receiver;
  // More than a byte can number: the direct byte wraps 11 times, and message 2816 carries 0 again.
  constexpr int kBurst = 3000;
  RunResult first = Netevent({"--count", std::to_string(kBurst), "--sequence", "scan", "--kind", "1", "--direct", "0",
                              "--rsln", "0", "--from", "10.0.0.7"});
  RunResult second = Netevent({"--count", "3", "raw", "--id", "2"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(WaitUntil([&] { return receiver.count() >= kBurst + 3; }));
  std::vector<Message> got = receiver.messages();
  ASSERT_EQ(got.size(), static_cast<size_t>(kBurst + 3));
  std::vector<UInt8> burst;
  for (const Message& message : got) {
    // The ID separates the two senders: scans use 6, the raw messages 2. Picking by ID keeps the
    // order check independent of where the second sender's messages land.
    if (message.id == 6) burst.push_back(message.data.at(7));
  }
  // The size is checked before the order because a loss of exactly 256 messages in a row would
  // leave the wrapped numbers looking continuous.
  ASSERT_EQ(burst.size(), static_cast<size_t>(kBurst));
  for (size_t i = 0; i < burst.size(); ++i) ASSERT_EQ(burst[i], static_cast<UInt8>(i)) << "message " << i;
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Message& message) { return message.id == 2; }), 3);
}

TEST_F(NeteventTest, ASequenceNumbersTheRepeatsOfScansAndCards) {
  Receiver receiver;
  ASSERT_EQ(Netevent({"--count", "3", "--sequence", "scan", "--kind", "1", "--direct", "254", "--rsln", "0", "--from",
                      "10.0.0.7"})
                .status,
            0);
  ASSERT_EQ(
      Netevent({"--count", "2", "--sequence", "card", "--card", "-1", "--dprt", "2", "--from", "10.0.0.7"}).status, 0);
  // Three scans and two cards; the indexes below count on the scans filling places 0 to 2.
  ASSERT_TRUE(WaitUntil([&] { return receiver.count() == 5; }));
  std::vector<Message> got = receiver.messages();
  // The direct value is one byte and wraps; the card value is four.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].data[7], (std::vector<UInt8>{254, 255, 0})[i]) << i;
  // Bytes 16 to 19 hold the card value, which counts from -1 to 0 as a signed number, while bytes
  // 12 to 15, the --dprt value, stay at 2 in the repeat.
  EXPECT_EQ(Bytes(got[3].data.begin() + 16, got[3].data.end()), HostOrder(-1));
  EXPECT_EQ(Bytes(got[4].data.begin() + 16, got[4].data.end()), HostOrder(0));
  EXPECT_EQ(Bytes(got[4].data.begin() + 12, got[4].data.begin() + 16), HostOrder(2));
}

}  // namespace
