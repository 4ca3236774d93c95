// A private session bus for one test, with the recording notification service
// (tests/tools/notifyrecorder) on it. The bus has no service directories, so
// nothing answers on it but what the test starts; its socket, configuration
// and the recorder's log live in a folder the test gives (a sandbox's base).
//
//   NotificationBus bus(sandbox.base());
//   ASSERT_TRUE(bus.Start());
//   … run a program with bus.Environment() (or set it in this process) …
//   ASSERT_TRUE(bus.WaitForCalls(3));
//   bus.CallsWith({"\"summary\":\"Scan saved\""});
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Process.h"

namespace testing_support {

// How the recording service behaves.
struct RecorderOptions {
  // The capabilities the service claims; empty: its own set (body,
  // body-markup, icon-static).
  std::vector<std::string> capabilities;
  // false: calls are recorded and never answered, as by a hung server.
  bool reply = true;
};

class NotificationBus {
 public:
  explicit NotificationBus(const std::string& folder);
  ~NotificationBus();  // stops the recorder and the bus
  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;

  // Starts the bus and the recorder on it; false, with a test failure, when
  // either did not come up.
  bool Start(const RecorderOptions& options = {});
  // The bus alone. It always listens at the same address, so a bus stopped
  // and started again is where its clients look for it.
  bool StartBus();
  bool StartRecorder(const RecorderOptions& options = {});
  void StopRecorder();
  void StopBus();

  // The bus's address, as DBUS_SESSION_BUS_ADDRESS takes it.
  std::string address() const;
  // The folder holding the bus's socket under the name "bus", which is
  // where a session's bus is found through XDG_RUNTIME_DIR.
  const std::string& folder() const { return folder_; }
  // The entry that puts a child process on this bus.
  std::string Environment() const { return "DBUS_SESSION_BUS_ADDRESS=" + address(); }

  // The recorded calls, one JSON line each, oldest first.
  std::vector<std::string> Calls() const;
  // The recorded calls that contain every fragment.
  std::vector<std::string> CallsWith(const std::vector<std::string>& fragments) const;
  bool WaitForCalls(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string folder_;
  std::string log_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> recorder_;
};

}  // namespace testing_support
