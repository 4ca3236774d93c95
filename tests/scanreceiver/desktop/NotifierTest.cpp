// The receiver's notifications against a real session bus (a private
// dbus-daemon) with the recording notification service on it, and without a
// bus or a service: then every notice is dropped and nothing waits for long.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

#include <platform/Diagnostics.h>

#include "Environment.h"
#include "NotificationBus.h"
#include "Sandbox.h"
#include "base/UniqueFd.h"
#include "desktop/Notifier.h"

using scanreceiver::Notification;
using scanreceiver::Notifier;
using testing_support::NotificationBus;
using testing_support::Sandbox;
using testing_support::ScopedEnvironment;

namespace {

// The diagnostic lines the library hands to the program's handler.
class DiagnosticLines {
 public:
  DiagnosticLines() { PlatformSetDiagnosticHandler(Collect, this); }
  // The handler holds a bare pointer to this object, so it is cleared before the lines go away. It
  // is not set back to an earlier handler, so two collectors should not overlap.
  ~DiagnosticLines() { PlatformSetDiagnosticHandler(nullptr, nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // Static to fit the C callback, with the object passed through the context. The text is copied
  // into a string, so the message need not outlive the call.
  static void Collect(int, const char* message, void* context) {
    static_cast<DiagnosticLines*>(context)->lines_.emplace_back(message);
  }
  std::vector<std::string> lines_;
};

class NotifierTest : public testing::Test {
 protected:
  // The address is known before the bus runs, so each test decides when, or whether, to start it.
  // Unsetting XDG_RUNTIME_DIR keeps the notifier from falling back to the session bus of whoever
  // runs the tests.
  NotifierTest() : bus(sandbox.base()) {
    environment.Set("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    environment.Set("XDG_RUNTIME_DIR", nullptr);
  }

  // The order matters: the bus is built from the sandbox's folder, and members are destroyed in
  // reverse, so the bus goes before the folder it lives in.
  Sandbox sandbox;
  ScopedEnvironment environment;
  NotificationBus bus;
};

// A percentage of 0 or more marks a notice as progress; the results and failures below pass -1.
// The last field makes the notice critical.
Notification Progress(int percent) { return {"Scanning…", "Brevock Z417 at 300 dpi", "", percent, false}; }

TEST_F(NotifierTest, ProgressReplacesTheStartNoticeAndTheResultShowsTheImageAndPath) {
  ASSERT_TRUE(bus.Start());
  std::string thumbnail = sandbox.base() + "/thumbnail.png";
  Notifier notifier;

  uint32_t id = notifier.Notify(Progress(0));
  // Zero means the notice was dropped, and passing it on as the id to replace would ask for a new
  // notice.
  ASSERT_NE(id, 0u);
  EXPECT_EQ(notifier.Notify(Progress(55), id), id);
  EXPECT_EQ(notifier.Notify({"Scan saved", "/home/user/Pictures/Scans/scan.png", thumbnail, -1, false}, id), id);

  ASSERT_TRUE(bus.WaitForCalls(3));
  std::vector<std::string> calls = bus.Calls();
  // Asserted because the calls are indexed below.
  ASSERT_EQ(calls.size(), 3u);
  const std::string idText = std::to_string(id);
  // The text is compared whole. At 0 percent the value hint must still be sent, since only a
  // negative percentage means no progress, and timeout 0 keeps the notice up until it is replaced.
  EXPECT_EQ(calls[0],
            "{\"method\":\"Notify\",\"app\":\"Brevock Kestrio\",\"replaces\":0,\"icon\":\"scanner\","
            "\"summary\":\"Scanning…\",\"body\":\"Brevock Z417 at 300 dpi\",\"actions\":[],"
            "\"hints\":{\"urgency\":1,\"value\":0},\"timeout\":0,\"id\":" +
                idText + "}");
  EXPECT_EQ(calls[1], "{\"method\":\"Notify\",\"app\":\"Brevock Kestrio\",\"replaces\":" + idText +
                          ",\"icon\":\"scanner\","
                          "\"summary\":\"Scanning…\",\"body\":\"Brevock Z417 at 300 dpi\",\"actions\":[],"
                          "\"hints\":{\"urgency\":1,\"value\":55},\"timeout\":0,\"id\":" +
                          idText + "}");
  // The result goes away as the server decides, and carries no progress.
  EXPECT_EQ(calls[2], "{\"method\":\"Notify\",\"app\":\"Brevock Kestrio\",\"replaces\":" + idText +
                          ",\"icon\":\"scanner\","
                          "\"summary\":\"Scan saved\",\"body\":\"/home/user/Pictures/Scans/scan.png\",\"actions\":[],"
                          "\"hints\":{\"image-path\":\"file://" +
                          thumbnail + "\",\"urgency\":1},\"timeout\":-1,\"id\":" + idText + "}");
}

TEST_F(NotifierTest, FailureIsCriticalAndEachNewNoticeGetsItsOwnId) {
  ASSERT_TRUE(bus.Start());
  Notifier notifier;
  uint32_t first = notifier.Notify({"Scan failed", "The scanner is busy.", "", -1, true});
  uint32_t second = notifier.Notify({"Scan failed", "No scanner was found.", "", -1, true});
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
  ASSERT_TRUE(bus.WaitForCalls(2));
  // The closing brace straight after the urgency also proves that neither a progress value nor an
  // image path was sent.
  EXPECT_EQ(
      bus.CallsWith({"\"summary\":\"Scan failed\"", "\"hints\":{\"urgency\":2}", "\"timeout\":-1", "\"replaces\":0"})
          .size(),
      2u);
}

TEST_F(NotifierTest, BodyIsEscapedOnlyForAServiceThatReadsMarkup) {
  struct Case {
    std::vector<std::string> capabilities;
    const char* body;
  };
  const Case cases[] = {
      {{"body", "body-markup"}, "\"body\":\"/home/a&amp;b/&lt;scan&gt;.png\""},
      {{"body"}, "\"body\":\"/home/a&b/<scan>.png\""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.body);
    ASSERT_TRUE(bus.Start({test.capabilities}));
    // Calls are counted from here, so the wait below is for this round's notice even if the record
    // still holds the previous round's.
    size_t before = bus.Calls().size();
    // A new notifier for each case, so that nothing learned about the first service's capabilities
    // is applied to the second.
    Notifier notifier;
    EXPECT_NE(notifier.Notify({"Scan saved", "/home/a&b/<scan>.png", "", -1, false}), 0u);
    ASSERT_TRUE(bus.WaitForCalls(before + 1));
    EXPECT_NE(bus.Calls().back().find(test.body), std::string::npos) << bus.Calls().back();
  }
}

TEST_F(NotifierTest, BusIsFoundInTheRuntimeDirectoryWithoutTheVariable) {
  ASSERT_TRUE(bus.Start());
  environment.Set("DBUS_SESSION_BUS_ADDRESS", nullptr);
  // With the address unset, the notifier has to look for the socket in this folder.
  environment.Set("XDG_RUNTIME_DIR", bus.folder().c_str());
  Notifier notifier;
  EXPECT_NE(notifier.Notify(Progress(0)), 0u);
  EXPECT_TRUE(bus.WaitForCalls(1));
}

// A socket that takes connections and never says a word: the connect must
// give up at its deadline.
platform::UniqueFd SilentSocket(const std::string& path) {
  // Nothing ever calls accept: the kernel completes connections from the listen backlog, so a
  // client connects and then waits for a reply that never comes.
  platform::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and the last byte is left alone, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 8) != 0) {
    ADD_FAILURE() << "cannot listen on " << path;
  }
  return listener;
}

TEST_F(NotifierTest, WithoutABusOrAServiceEveryNoticeIsDroppedAndTheReasonToldOnce) {
  // Held for the whole test, since closing the listener would turn the silent case into a refused
  // connection.
  platform::UniqueFd silent = SilentSocket(sandbox.base() + "/silent");
  struct Case {
    const char* name;
    std::string address;  // "" leaves the variable unset
    bool busRuns;         // a bus without a notification service
    const char* reason;
  };
  const Case cases[] = {
      {"no address", "", false, "there is no session bus"},
      {"no socket", "unix:path=" + sandbox.base() + "/nothing-here", false, "cannot connect to the session bus"},
      {"not an address", "nonsense", false, "cannot connect to the session bus"},
      {"a socket that never answers", "unix:path=" + sandbox.base() + "/silent", false, "did not answer in time"},
      {"no service on the bus", bus.address(), true, "no notification service answered"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.busRuns) {
      ASSERT_TRUE(bus.StartBus());
    }
    environment.Set("DBUS_SESSION_BUS_ADDRESS", test.address.empty() ? nullptr : test.address.c_str());
    // Declared before the notifier and so destroyed after it, and new for each case, so the count
    // starts at zero.
    DiagnosticLines diagnostics;
    Notifier notifier;
    EXPECT_EQ(notifier.Notify(Progress(0)), 0u);
    EXPECT_EQ(notifier.Notify({"Scan failed", "No scanner was found.", "", -1, true}), 0u);
    // Two notices were dropped but one line is expected: the second failure must stay quiet.
    ASSERT_EQ(diagnostics.lines().size(), 1u);
    EXPECT_NE(diagnostics.lines()[0].find(test.reason), std::string::npos) << diagnostics.lines()[0];
    bus.StopBus();
  }
}

TEST_F(NotifierTest, AServiceThatDoesNotAnswerIsLeftAloneForAWhile) {
  // The false makes the service record calls without answering them.
  ASSERT_TRUE(bus.Start({{}, false}));
  Notifier notifier;
  EXPECT_EQ(notifier.Notify(Progress(0)), 0u);
  // The first notice did reach the service; only its answer was missing.
  ASSERT_TRUE(bus.WaitForCalls(1));
  // Dropped at once, without a call that would wait again.
  EXPECT_EQ(notifier.Notify(Progress(10)), 0u);
  EXPECT_EQ(notifier.Notify(Progress(20)), 0u);
  // Stopped before counting, so no later call can be added: one call means that 10 and 20 percent
  // were never sent.
  bus.StopRecorder();
  EXPECT_EQ(bus.Calls().size(), 1u);
}

TEST_F(NotifierTest, ABusThatComesBackIsUsedAgain) {
  ASSERT_TRUE(bus.Start());
  Notifier notifier;
  ASSERT_NE(notifier.Notify(Progress(0)), 0u);

  bus.StopRecorder();
  bus.StopBus();
  // The same notifier is kept throughout, so it must survive the lost connection here and open a
  // new one below.
  EXPECT_EQ(notifier.Notify(Progress(50)), 0u);

  ASSERT_TRUE(bus.Start());
  size_t before = bus.Calls().size();
  EXPECT_NE(notifier.Notify({"Scan saved", "/tmp/scan.png", "", -1, false}), 0u);
  ASSERT_TRUE(bus.WaitForCalls(before + 1));
  EXPECT_NE(bus.Calls().back().find("\"summary\":\"Scan saved\""), std::string::npos);
}

}  // namespace
