/*
 * Runs a private session bus and a recording notification service on it, then answers questions
 * about the calls from the service's log. The constructor only writes the bus configuration;
 * Start() brings up the bus and then the recorder, which needs the bus to connect to. Stopping
 * goes the other way round. Either can be started again, as each start function first stops the
 * process it is about to replace.
 */
#include "NotificationBus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "Sandbox.h"

namespace testing_support {
namespace {

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// Records a test failure if the process outlasts ten seconds, and lets go of it either way. An
// empty pointer is accepted, so stopping twice does nothing more.
void StopGently(std::unique_ptr<ChildProcess>& process) {
  if (!process) return;
  process->Signal(SIGTERM);
  if (!process->Wait(std::chrono::seconds(10))) ADD_FAILURE() << "a test process did not end on SIGTERM";
  process.reset();
}

// Text without a line end comes back whole.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

NotificationBus::NotificationBus(const std::string& folder) : folder_(folder), log_(folder + "/notifications.log") {
  // Everyone on the bus may own any name and talk to anyone: it is the test's
  // own. Without <servicedir> the bus starts nothing on demand.
  WriteFile(folder_ + "/bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path=" +
                folder_ +
                "/bus</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n");
}

NotificationBus::~NotificationBus() {
  // The recorder goes while its bus still runs, so it does not lose its connection before it is
  // told to end.
  StopRecorder();
  StopBus();
}

// When the bus fails, the recorder is not tried.
bool NotificationBus::Start(const RecorderOptions& options) { return StartBus() && StartRecorder(options); }

std::string NotificationBus::address() const { return "unix:path=" + folder_ + "/bus"; }

bool NotificationBus::StartBus() {
  StopBus();
  // A socket left by a bus that was killed would stop the new one binding.
  unlink((folder_ + "/bus").c_str());
  // Staying in the foreground keeps the bus this object's child, so that the later SIGTERM reaches
  // it.
  bus_ = std::make_unique<ChildProcess>(
      kDbusDaemon, std::vector<std::string>{"--nofork", "--nopidfile", "--nosyslog", "--print-address=1",
                                            "--config-file=" + folder_ + "/bus.conf"});
  // The address is printed once the bus listens.
  if (!bus_->started() ||
      !WaitUntil([&] { return bus_->Stdout().find('\n') != std::string::npos; }, std::chrono::seconds(30))) {
    ADD_FAILURE() << "the test's session bus did not start: " << bus_->Stderr();
    // Dropped so that a later StopBus() finds nothing to stop.
    bus_.reset();
    return false;
  }
  return true;
}

bool NotificationBus::StartRecorder(const RecorderOptions& options) {
  StopRecorder();
  std::vector<std::string> arguments{log_};
  if (!options.capabilities.empty()) {
    std::string list;
    // The capabilities body and actions become body,actions. An empty list passes no option at
    // all.
    for (const std::string& capability : options.capabilities) list += (list.empty() ? "" : ",") + capability;
    arguments.push_back("--capabilities=" + list);
  }
  if (!options.reply) arguments.push_back("--no-reply");
  recorder_ = std::make_unique<ChildProcess>(BuiltProgram("tests/tools/notifyrecorder/notifyrecorder"), arguments,
                                             std::vector<std::string>{Environment()});
  // The wait also ends when the recorder exits, so an early failure shows at once rather than
  // after 30 seconds. Because of that second way out, the line is compared again afterwards.
  bool ready =
      recorder_->started() &&
      WaitUntil(
          [&] { return FirstLine(recorder_->Stdout()) == "ready" || recorder_->Wait(std::chrono::milliseconds(0)); },
          std::chrono::seconds(30)) &&
      FirstLine(recorder_->Stdout()) == "ready";
  if (!ready) {
    ADD_FAILURE() << "the recording notification service did not start: " << recorder_->Stderr();
    recorder_.reset();
  }
  return ready;
}

void NotificationBus::StopRecorder() { StopGently(recorder_); }
void NotificationBus::StopBus() { StopGently(bus_); }

// Reads the whole log afresh at each call, so the result includes whatever has been written up to
// now.
std::vector<std::string> NotificationBus::Calls() const {
  std::vector<std::string> lines;
  std::istringstream text(ReadFile(log_));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> NotificationBus::CallsWith(const std::vector<std::string>& fragments) const {
  std::vector<std::string> matching;
  for (const std::string& line : Calls()) {
    bool all = true;
    // The fragments may stand anywhere in the line and in any order; with no fragments, each line
    // matches.
    for (const std::string& fragment : fragments) all = all && line.find(fragment) != std::string::npos;
    if (all) matching.push_back(line);
  }
  return matching;
}

bool NotificationBus::WaitForCalls(size_t count, std::chrono::milliseconds timeout) const {
  // The count is the log's total, not the calls since this wait began: after two earlier calls,
  // waiting for one more means asking for 3.
  return WaitUntil([&] { return Calls().size() >= count; }, timeout);
}

}  // namespace testing_support
