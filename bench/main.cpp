// bench: what the daemon costs, measured on the real programs in a throw-away
// sandbox: buttonmonitor, devicesim as the device, peerapp as the Kestrio
// application and the scanner library stand-in. Prints one table of figures;
// it judges none of them.
//
//   bench [--idle-seconds N] [--presses N] [--exec-presses N] [--network N]
//         [--network-new-address N] [--throughput N] [--messages N] [--syncs N]
//         [--starts N] [--cold-scans N] [--warm-scans N] [--page-scans N] [--quick]
//
// The phases, in order, on one daemon unless said otherwise:
//   - the cost of one preference synchronize, in this process, on the status domain;
//   - idle cost without a device, beside a process that wakes every 500 ms;
//   - idle cost with a device attached;
//   - press to event: a press reported by the device until the Kestrio
//     stand-in has the event, one press at a time; also through the
//     `devicesim press` command, whose process start is then part of it;
//   - network message to event, one message at a time, from one device and
//     from a new address each time (which makes every message rewrite the
//     status file);
//   - throughput: scan requests sent as fast as the port takes them, until
//     every event has been delivered, both ways; resident memory before and
//     after the long run from one device;
//   - start-up, on fresh daemons with the device attached before they start;
//   - scanning, with the scan receiver as the Kestrio application and SANE's
//     test backend (an A4 test page): a press until the receiver has read
//     the image's first line from SANE, with the receiver launched by the
//     press (cold) and running (warm); an A4 colour page at 300 dpi until
//     its PNG is saved; the receiver's peak resident memory for an A4
//     colour page at 150 and at 600 dpi, each on a fresh receiver.
#include <CoreFoundation/CoreFoundation.h>
#include <platform/DeviceLink.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LogFollower.h"
#include "Process.h"
#include "Sandbox.h"

using namespace testing_support;

namespace {

// Order statistics of a set of samples.
struct Summary {
  size_t count = 0;
  double median = 0;
  double p99 = 0;
  double max = 0;
  double mean = 0;
};

Summary Summarize(std::vector<double> samples) {
  Summary summary;
  summary.count = samples.size();
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  summary.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
  summary.p99 = samples[std::clamp<size_t>(rank, 1, n) - 1];
  summary.max = samples.back();
  double total = 0;
  for (double sample : samples) total += sample;
  summary.mean = total / static_cast<double>(n);
  return summary;
}

std::chrono::milliseconds Seconds(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// A program of this tree started with its output thrown away, so that what
// it writes costs no more than on a machine where nobody reads it.
struct Program : ChildProcess {
  Program(const std::string& program, const std::vector<std::string>& arguments)
      : ChildProcess(program, arguments, {}, ChildOutput::Discard) {}
};

// A child of this program that wakes every interval and does nothing else:
// the reference that idle figures are read beside. Killed and reaped at the end.
class Poller {
 public:
  explicit Poller(int intervalMilliseconds) : pid_(fork()) {
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      for (;;) poll(nullptr, 0, intervalMilliseconds);
    }
  }
  ~Poller() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
  }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Whether the daemon's network port takes connections.
bool PortServed(const std::string& runtimeDirectory) {
  int fd = ConnectRaw(runtimeDirectory + "/TESKAL_HID_MSG_PORT");
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Runs a program to its end, with its output thrown away; its exit status,
// or -1 when it could not start.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
  Program child(program, arguments);
  if (!child.started()) return -1;
  return child.Wait(std::chrono::hours(24)).value_or(-1);
}

constexpr const char* kKestrioBundle = "/Library/Printers/Brevock/2007/Brevock Kestrio.app";
constexpr const char* kScannerLibPath =
    "/Library/Application Support/Brevock/Z417-Z619 Series Scanner.bundle/Contents/SharedSupport/"
    "Z417-Z619ScannerLib.bundle";
constexpr const char* kDeviceId = "bench";
// The default element tree of devicesim: kind, direct and rsln.
constexpr uint32_t kKindCookie = 3;
constexpr uint32_t kDirectCookie = 4;
constexpr uint32_t kRslnCookie = 5;
constexpr SInt32 kScanMessage = 6;
// How long any one awaited outcome may take before the run is given up.
constexpr double kPatience = 30;

struct Options {
  int idleSeconds = 60;
  int presses = 3000;
  int execPresses = 100;
  int network = 3000;
  int networkNewAddress = 200;
  int throughput = 1000;
  int messages = 100000;
  int syncs = 200;
  int starts = 5;
  int coldScans = 5;
  int warmScans = 20;
  int pageScans = 3;
};

// ------------------------------------------------------------ output

struct Row {
  std::string group;
  std::string figure;
  std::string value;
};
std::vector<Row> gRows;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

void Add(const std::string& group, const std::string& figure, const std::string& value) {
  gRows.push_back({group, figure, value});
  std::fprintf(stderr, "bench: %s, %s: %s\n", group.c_str(), figure.c_str(), value.c_str());
}

std::string Milliseconds(const Summary& summary) {
  return Format("median %.3f, p99 %.3f, max %.3f ms (n=%zu)", summary.median * 1e3, summary.p99 * 1e3,
                summary.max * 1e3, summary.count);
}

void PrintTable() {
  std::printf("| Group | Figure | Value |\n|---|---|---|\n");
  for (const Row& row : gRows)
    std::printf("| %s | %s | %s |\n", row.group.c_str(), row.figure.c_str(), row.value.c_str());
}

// Ends the run: something the figures depend on did not happen.
struct Failure {
  std::string why;
};
[[noreturn]] void Fail(const std::string& why) { throw Failure{why}; }

// ------------------------------------------------------------ the setting

void InstallKestrio(const Sandbox& sandbox) {
  const std::string bundle = sandbox.HostPath(kKestrioBundle);
  WriteFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
            "<key>CFBundleExecutable</key><string>Brevock Kestrio</string>\n"
            "<key>CFBundleName</key><string>Brevock Kestrio</string>\n"
            "<key>CFBundleSignature</key><string>LA07</string>\n"
            "</dict></plist>\n");
  if (!CopyTree(BuiltProgram("tools/peerapp/peerapp"), bundle + "/Contents/MacOS/Brevock Kestrio")) {
    Fail("cannot install the Kestrio stand-in");
  }
}

std::string KestrioLog(const Sandbox& sandbox) { return sandbox.runtime() + "/peerapp-LA07.log"; }
std::string DeviceLog(const Sandbox& sandbox) { return sandbox.runtime() + "/devices/" + kDeviceId + ".log"; }
std::string DaemonProgram() { return BuiltProgram("buttonmonitor/buttonmonitor.app/Contents/MacOS/buttonmonitor"); }

bool IsEvent(std::string_view line) { return line.find("\"kind\":\"event\"") != std::string_view::npos; }

// Waits until the port is served; the moment it was first seen, or nothing.
std::optional<double> WaitForPort(const Sandbox& sandbox, ChildProcess& daemon) {
  const double deadline = Now() + kPatience;
  while (Now() < deadline) {
    if (PortServed(sandbox.runtime())) return Now();
    if (daemon.Wait(Seconds(0))) return std::nullopt;
    usleep(200);
  }
  return std::nullopt;
}

// Waits until a process has not switched for a whole second: whatever it
// started has settled.
void Settle(pid_t pid) {
  std::optional<ProcessCost> last = ReadCost(pid);
  double quietSince = Now();
  const double deadline = Now() + 10;
  while (Now() < deadline && Now() - quietSince < 1) {
    usleep(100000);
    std::optional<ProcessCost> now = ReadCost(pid);
    if (!now || !last || now->Switches() != last->Switches()) quietSince = Now();
    last = now;
  }
}

// The processes peerapp logged a start for; the bench ends them by pid.
std::vector<pid_t> StartedPeerApps(const Sandbox& sandbox) {
  std::vector<pid_t> pids;
  std::string text = ReadFile(KestrioLog(sandbox));
  for (size_t at = 0; (at = text.find("\"kind\":\"start\",\"pid\":", at)) != std::string::npos; ++at) {
    pids.push_back(static_cast<pid_t>(std::strtol(text.c_str() + at + 21, nullptr, 10)));
  }
  return pids;
}

// ------------------------------------------------------------ phases

// What the preference files cost, on the daemon's status domain, in this
// process. A synchronize writes the file (and makes it durable) only when a
// value changed; otherwise it only looks at the file.
struct SyncFloor {
  double unchanged = 0;  // one synchronize with nothing to write, seconds (median)
  double written = 0;    // one set of a changed value + synchronize, seconds (median)
};

SyncFloor MeasureSynchronize(const Options& options) {
  CFStringRef domain = CFSTR("com.brevock.aio.scannerlib.c36");
  CFStringRef key = CFSTR("BenchSequence");
  auto synchronize = [&] { CFPreferencesSynchronize(domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost); };
  auto set = [&](int value) {
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value);
    CFPreferencesSetValue(key, number, domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
    CFRelease(number);
  };
  constexpr int kWarmUp = 5;
  std::vector<double> unchanged;
  std::vector<double> written;
  std::vector<double> statusWrite;
  for (int i = 0; i < options.syncs + kWarmUp; ++i) {
    double start = Now();
    set(i);
    synchronize();
    double middle = Now();
    synchronize();
    double middle2 = Now();
    // One status write as the daemon makes it: synchronize, set, synchronize.
    synchronize();
    set(-i - 1);
    synchronize();
    double end = Now();
    if (i >= kWarmUp) {
      written.push_back(middle - start);
      unchanged.push_back(middle2 - middle);
      statusWrite.push_back(end - middle2);
    }
  }
  CFPreferencesSetValue(key, nullptr, domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
  synchronize();
  SyncFloor floor{Summarize(unchanged).median, Summarize(written).median};
  Add("Preferences", "one synchronize, nothing to write",
      Format("median %.1f µs (n=%zu)", floor.unchanged * 1e6, unchanged.size()));
  Add("Preferences", "one set of a changed value + synchronize (the file rewritten and made durable)",
      Format("median %.1f µs (n=%zu)", floor.written * 1e6, written.size()));
  Add("Preferences", "one status write as the daemon makes it (synchronize, set a changed value, synchronize)",
      Format("median %.1f µs (n=%zu)", Summarize(statusWrite).median * 1e6, statusWrite.size()));
  return floor;
}

struct IdleFigures {
  ProcessCost cost;
  bool ok = false;
};

IdleFigures CostOver(pid_t pid, const std::optional<ProcessCost>& before) {
  IdleFigures figures;
  std::optional<ProcessCost> after = ReadCost(pid);
  if (!before || !after) return figures;
  figures.cost.voluntarySwitches = after->voluntarySwitches - before->voluntarySwitches;
  figures.cost.involuntarySwitches = after->involuntarySwitches - before->involuntarySwitches;
  figures.cost.cpuSeconds = after->cpuSeconds - before->cpuSeconds;
  figures.ok = true;
  return figures;
}

void AddIdle(const std::string& who, const IdleFigures& figures, int seconds) {
  if (!figures.ok) {
    Add("Idle " + std::to_string(seconds) + " s", who, "could not be read");
    return;
  }
  Add("Idle " + std::to_string(seconds) + " s", who,
      Format("%ld wake-ups (context switches: %ld voluntary, %ld involuntary), %.0f ms CPU", figures.cost.Switches(),
             figures.cost.voluntarySwitches, figures.cost.involuntarySwitches, figures.cost.cpuSeconds * 1e3));
}

// One idle window of the daemon; with a reference, the poller is measured over the same window.
void MeasureIdle(pid_t daemon, const std::string& who, int seconds, bool withReference) {
  Settle(daemon);
  std::optional<Poller> poller;
  std::optional<ProcessCost> pollerBefore;
  if (withReference) {
    poller.emplace(500);
    usleep(100000);  // past its start
    pollerBefore = ReadCost(poller->pid());
  }
  std::optional<ProcessCost> before = ReadCost(daemon);
  sleep(static_cast<unsigned>(seconds));
  AddIdle(who, CostOver(daemon, before), seconds);
  if (poller) AddIdle("reference: a process polling every 500 ms", CostOver(poller->pid(), pollerBefore), seconds);
}

// Presses through the device's socket, as `devicesim press` does, but from
// this process, so that no process start is part of the figure.
void MeasurePresses(const Sandbox& sandbox, int count) {
  const std::string socketPath = sandbox.runtime() + "/devices/" + kDeviceId + ".sock";
  int fd = DeviceLinkConnect(socketPath.c_str());
  if (fd < 0) Fail("cannot reach the simulated device");
  LogFollower events(KestrioLog(sandbox));
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    // Kind 2 with a direct value that changes, then the release; one burst.
    DeviceLinkValue values[] = {
        {kKindCookie, 2, 0}, {kDirectCookie, 1 + i % 200, 0}, {kRslnCookie, 3, 0}, {kKindCookie, 0, 0}};
    double pressed = Now();
    if (DeviceLinkSend(fd, kDeviceLinkValues, 4, values, sizeof values) != 0) Fail("the device took no press");
    unsigned char answer[64];
    if (DeviceLinkReceive(fd, answer, sizeof answer, 10000) < static_cast<ssize_t>(sizeof(DeviceLinkHeader))) {
      Fail("the device did not answer a press");
    }
    std::optional<double> arrived;
    bool got = events.Until(
        [&](std::string_view line) {
          if (IsEvent(line)) arrived = NumberField(line, "time");
          return arrived.has_value();
        },
        Now() + kPatience);
    if (!got) Fail("press " + std::to_string(i + 1) + " never became an event");
    latencies.push_back(*arrived - pressed);
  }
  close(fd);
  Add("Press to event", "press handed to the simulated device's socket", Milliseconds(Summarize(latencies)));
}

void MeasureCommandPresses(const Sandbox& sandbox, int count) {
  LogFollower events(KestrioLog(sandbox));
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    double pressed = Now();
    if (RunProgram(BuiltProgram("tools/devicesim/devicesim"),
                   {"press", "--kind", "2", "--direct", "4", "--id", kDeviceId}) != 0) {
      Fail("devicesim press failed");
    }
    std::optional<double> arrived;
    if (!events.Until(
            [&](std::string_view line) {
              if (IsEvent(line)) arrived = NumberField(line, "time");
              return arrived.has_value();
            },
            Now() + kPatience)) {
      Fail("a devicesim press never became an event");
    }
    latencies.push_back(*arrived - pressed);
  }
  Add("Press to event", "`devicesim press` command, its process start included", Milliseconds(Summarize(latencies)));
}

// A scan request: report valid, scan request, rsln 3, kind 2, a direct value
// from the serial. From one device (10.0.0.7), the status values it writes
// stay the same from one message to the next; from a new address each time
// ("UNIQUE_NUMBER" and "RemoteIPAddress" change), every message rewrites the
// status file.
CFDataRef ScanRequest(int serial, bool newAddress) {
  UInt8 bytes[12] = {1, 1, 3, 0, 0, 0, 2, static_cast<UInt8>(1 + serial % 200), 10, 0, 0, 7};
  if (newAddress) {
    bytes[9] = static_cast<UInt8>(serial >> 16);
    bytes[10] = static_cast<UInt8>(serial >> 8);
    bytes[11] = static_cast<UInt8>(serial);
  }
  return CFDataCreate(kCFAllocatorDefault, bytes, sizeof bytes);
}

const char* Source(bool newAddress) {
  return newAddress ? "a new address each time (status rewritten)" : "one device (status unchanged)";
}

CFMessagePortRef DaemonPort() {
  CFMessagePortRef port = CFMessagePortCreateRemote(kCFAllocatorDefault, CFSTR("TESKAL_HID_MSG_PORT"));
  if (port == nullptr) Fail("the daemon's port is not there");
  return port;
}

void MeasureNetworkLatency(const Sandbox& sandbox, int count, bool newAddress) {
  CFMessagePortRef port = DaemonPort();
  LogFollower events(KestrioLog(sandbox));
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    CFDataRef data = ScanRequest(i, newAddress);
    double sent = Now();
    SInt32 result = CFMessagePortSendRequest(port, kScanMessage, data, 10, 10, nullptr, nullptr);
    CFRelease(data);
    if (result != kCFMessagePortSuccess) Fail("a network message could not be sent");
    std::optional<double> arrived;
    if (!events.Until(
            [&](std::string_view line) {
              if (IsEvent(line)) arrived = NumberField(line, "time");
              return arrived.has_value();
            },
            Now() + kPatience)) {
      Fail("network message " + std::to_string(i + 1) + " never became an event");
    }
    latencies.push_back(*arrived - sent);
  }
  CFRelease(port);
  Add("Network message to event", Format("scan request from %s", Source(newAddress)),
      Milliseconds(Summarize(latencies)));
}

// Sends the messages as fast as the port takes them and waits for every
// event: the sustained rate, the events lost, and the time per message as a
// ratio to the preference floor (two synchronizations per status write). With
// memory, the daemon's resident memory before and after.
void MeasureThroughput(const Sandbox& sandbox, pid_t daemon, int count, bool newAddress, const SyncFloor& floor,
                       bool memory) {
  const long residentBefore = StatusKilobytes(daemon, "VmRSS");
  const size_t startsBefore = StartedPeerApps(sandbox).size();
  CFMessagePortRef port = DaemonPort();
  LogFollower events(KestrioLog(sandbox));
  const double start = Now();
  for (int i = 0; i < count; ++i) {
    CFDataRef data = ScanRequest(i, newAddress);
    SInt32 result = CFMessagePortSendRequest(port, kScanMessage, data, 60, 60, nullptr, nullptr);
    CFRelease(data);
    if (result != kCFMessagePortSuccess) Fail("message " + std::to_string(i + 1) + " could not be sent");
  }
  CFRelease(port);
  int delivered = 0;
  double lastEvent = start;
  // Read the log in large pieces; give up once nothing has come for a while.
  for (;;) {
    int before = delivered;
    events.Until(
        [&](std::string_view line) {
          if (IsEvent(line)) {
            ++delivered;
            if (std::optional<double> time = NumberField(line, "time")) lastEvent = *time;
          }
          return delivered >= count;
        },
        Now() + 10, 0.2);
    if (delivered >= count || delivered == before) break;
  }
  const size_t relaunches = StartedPeerApps(sandbox).size() - startsBefore;
  const double elapsed = lastEvent - start;
  const double perMessage = delivered > 0 ? elapsed / delivered : 0;
  Add("Throughput", Format("%d scan requests from %s", count, Source(newAddress)),
      Format("%.0f events/s, %.0f µs per message; %d lost, %zu relaunches of the stand-in",
             elapsed > 0 ? delivered / elapsed : 0.0, perMessage * 1e6, count - delivered, relaunches));
  // Per message: 4 status writes, each synchronizing twice. From a new
  // address two of them change a value (a durable file write each); from one
  // device none does. So about 2 × (new address) or 4 × (one device) of the
  // floor is the preferences' share; the rest is the handler and the event.
  const double operationFloor = newAddress ? floor.unchanged + floor.written : 2 * floor.unchanged;
  Add("Throughput", Format("time per message from %s ÷ one status write's floor", Source(newAddress)),
      Format("%.1f × %.1f µs (%s)", operationFloor > 0 ? perMessage / operationFloor : 0.0, operationFloor * 1e6,
             newAddress ? "4 status writes per request, 2 of them durable file writes"
                        : "4 status writes per request, none writing the file"));
  if (memory) {
    Add("Footprint", Format("resident memory before and after %d messages", count),
        Format("%ld kB → %ld kB (%+ld kB), peak %ld kB", residentBefore, StatusKilobytes(daemon, "VmRSS"),
               StatusKilobytes(daemon, "VmRSS") - residentBefore, StatusKilobytes(daemon, "VmHWM")));
  }
}

void MeasureStartUp(const Sandbox& sandbox, int runs) {
  std::vector<double> toPort;
  std::vector<double> toOpen;
  std::vector<double> toPanel;
  for (int run = 0; run < runs; ++run) {
    LogFollower device(DeviceLog(sandbox));
    const double start = Now();
    Program daemon(DaemonProgram(), {});
    if (!daemon.started()) Fail("cannot start the daemon");
    std::optional<double> served = WaitForPort(sandbox, daemon);
    if (!served) Fail("the daemon never served its port");
    toPort.push_back(*served - start);
    // The device's log stamps, in nanoseconds of the same clock, when the
    // daemon's reader opened its value stream and when the panel got the list.
    std::optional<double> opened;
    std::optional<double> pushed;
    if (!device.Until(
            [&](std::string_view line) {
              std::optional<double> time = NumberField(line, "time");
              if (!time) return false;
              if (line.find("\"event\":\"open\"") != std::string_view::npos) opened = *time / 1e9;
              if (line.find("\"event\":\"destinations\"") != std::string_view::npos) pushed = *time / 1e9;
              return opened && pushed;
            },
            Now() + kPatience)) {
      Fail("the daemon did not serve the attached device");
    }
    toOpen.push_back(*opened - start);
    toPanel.push_back(*pushed - start);
    daemon.Signal(SIGTERM);
    if (daemon.Wait(Seconds(kPatience)) != 0) Fail("the daemon did not end cleanly on SIGTERM");
  }
  auto line = [](const Summary& s) {
    return Format("median %.1f ms, max %.1f ms (n=%zu)", s.median * 1e3, s.max * 1e3, s.count);
  };
  Add("Footprint", "start-up: exec to port served", line(Summarize(toPort)));
  Add("Footprint", "start-up: exec to the attached device's reader open (watcher armed)", line(Summarize(toOpen)));
  Add("Footprint", "start-up: exec to the destination list on the panel", line(Summarize(toPanel)));
}

// ------------------------------------------------------------ scanning

std::string ReceiverLog(const Sandbox& sandbox) { return sandbox.runtime() + "/scanreceiver-events.log"; }

// The scan receiver at the Kestrio application's place, SANE limited to its
// test backend with an A4 test page, and the receiver's event record.
void InstallReceiver(const Sandbox& sandbox) {
  const std::string bundle = sandbox.HostPath(kKestrioBundle);
  std::error_code ignored;
  std::filesystem::remove_all(bundle, ignored);
  if (!CopyTree(BuiltProgram("scanreceiver/Brevock Kestrio.app"), bundle)) Fail("cannot install the scan receiver");
  const std::string sane = sandbox.base() + "/sane";
  if (RunProgram(std::string(BREVOCK_SOURCE_DIR) + "/tests/support/sane-sandbox.sh", {sane, "--page", "210x297"}) !=
      0) {
    Fail("cannot write the SANE configuration");
  }
  setenv("SANE_CONFIG_DIR", sane.c_str(), 1);
  setenv("SCANRECEIVER_EVENT_LOG", ReceiverLog(sandbox).c_str(), 1);
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) unsetenv(name);
  CFStringRef folder = CFStringCreateWithCString(nullptr, (sandbox.base() + "/Scans").c_str(), kCFStringEncodingUTF8);
  CFPreferencesSetAppValue(CFSTR("ScanFolder"), folder, CFSTR("com.brevock.scanreceiver"));
  CFRelease(folder);
  CFPreferencesAppSynchronize(CFSTR("com.brevock.scanreceiver"));
}

void SetScanArea(const char* area) {
  CFStringRef text = CFStringCreateWithCString(nullptr, area, kCFStringEncodingUTF8);
  CFPreferencesSetAppValue(CFSTR("ScanArea"), text, CFSTR("com.brevock.scanreceiver"));
  CFRelease(text);
  CFPreferencesAppSynchronize(CFSTR("com.brevock.scanreceiver"));
}

// A press and its release handed to the device's socket; the moment it was handed over.
double Press(int fd, int kind, int rsln) {
  DeviceLinkValue values[] = {{kKindCookie, static_cast<int32_t>(kind), 0},
                              {kDirectCookie, 0, 0},
                              {kRslnCookie, static_cast<int32_t>(rsln), 0},
                              {kKindCookie, 0, 0}};
  double pressed = Now();
  if (DeviceLinkSend(fd, kDeviceLinkValues, 4, values, sizeof values) != 0) Fail("the device took no press");
  unsigned char answer[64];
  if (DeviceLinkReceive(fd, answer, sizeof answer, 10000) < static_cast<ssize_t>(sizeof(DeviceLinkHeader))) {
    Fail("the device did not answer a press");
  }
  return pressed;
}

struct ScanTimes {
  double firstLine = 0;
  double saved = 0;
  pid_t receiver = 0;
  std::string path;
};

// Follows the receiver's record until the next scan is saved.
ScanTimes AwaitScan(LogFollower& record) {
  ScanTimes times;
  bool saved = record.Until(
      [&](std::string_view line) {
        if (line.find("\"kind\":\"failed\"") != std::string_view::npos) Fail("a scan failed: " + std::string(line));
        if (line.find("\"kind\":\"first-line\"") != std::string_view::npos)
          times.firstLine = NumberField(line, "time").value_or(0);
        if (line.find("\"kind\":\"saved\"") != std::string_view::npos) {
          times.saved = NumberField(line, "time").value_or(0);
          times.receiver = static_cast<pid_t>(NumberField(line, "pid").value_or(0));
          size_t at = line.find("\"path\":\"");
          if (at != std::string_view::npos) {
            std::string_view rest = line.substr(at + 8);
            times.path = std::string(rest.substr(0, rest.find('"')));
          }
          return true;
        }
        return false;
      },
      Now() + kPatience * 4);
  if (!saved || times.firstLine == 0) Fail("a scan was never saved");
  return times;
}

// Ends the receiver (the daemon launched it; it is not our child) and waits until it is gone.
void StopReceiver(pid_t pid) {
  if (pid <= 0 || kill(pid, SIGTERM) != 0) return;
  const double deadline = Now() + kPatience;
  while (Now() < deadline) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty() || stat.find(") Z") != std::string::npos) return;
    usleep(1000);
  }
  Fail("the scan receiver did not end on SIGTERM");
}

void MeasureScanning(const Sandbox& sandbox, const Options& options) {
  InstallReceiver(sandbox);
  // Followed from before the daemon starts: it may open the device before its
  // port is served.
  LogFollower device(DeviceLog(sandbox));
  Program daemon(DaemonProgram(), {});
  if (!daemon.started() || !WaitForPort(sandbox, daemon)) Fail("the daemon did not start");
  // The device from the earlier phases is still attached; the new daemon serves it.
  if (!device.Until([](std::string_view line) { return line.find("\"event\":\"open\"") != std::string_view::npos; },
                    Now() + kPatience)) {
    Fail("the daemon did not serve the attached device");
  }
  const std::string socketPath = sandbox.runtime() + "/devices/" + kDeviceId + ".sock";
  int fd = DeviceLinkConnect(socketPath.c_str());
  if (fd < 0) Fail("cannot reach the simulated device");
  LogFollower record(ReceiverLog(sandbox));

  // Latency to the first line, on a small area so that each scan is short:
  // grey at 75 dpi ('rsln' 1).
  SetScanArea("50x50");
  pid_t receiver = 0;
  std::vector<double> cold;
  std::vector<double> warm;
  for (int i = 0; i < options.coldScans; ++i) {
    StopReceiver(receiver);
    double pressed = Press(fd, 2, 1);
    ScanTimes times = AwaitScan(record);
    cold.push_back(times.firstLine - pressed);
    receiver = times.receiver;
  }
  for (int i = 0; i < options.warmScans; ++i) {
    double pressed = Press(fd, 2, 1);
    ScanTimes times = AwaitScan(record);
    warm.push_back(times.firstLine - pressed);
    receiver = times.receiver;
  }
  Add("Scanning", "press to the first image line read from SANE, receiver launched by the press (cold)",
      Milliseconds(Summarize(cold)));
  Add("Scanning", "press to the first image line read from SANE, receiver running (warm)",
      Milliseconds(Summarize(warm)));

  // A whole A4 page in colour at 300 dpi ('rsln' 3), to its PNG on disk.
  SetScanArea("A4");
  std::vector<double> page;
  std::string path;
  for (int i = 0; i < options.pageScans; ++i) {
    double pressed = Press(fd, 1, 3);
    ScanTimes times = AwaitScan(record);
    page.push_back(times.saved - pressed);
    path = times.path;
    receiver = times.receiver;
  }
  struct stat info {};
  long long bytes = stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
  Summary pageSummary = Summarize(page);
  Add("Scanning", "A4 colour at 300 dpi (2480 × 3507) from the test backend to a saved PNG, press included",
      Format("median %.0f ms, max %.0f ms (n=%zu); %.1f MB raw, PNG %lld kB", pageSummary.median * 1e3,
             pageSummary.max * 1e3, pageSummary.count, 2480.0 * 3507 * 3 / 1e6, bytes / 1024));

  // Peak memory of a fresh receiver over one A4 colour page at each resolution.
  std::string peaks;
  for (int rsln : {2, 4}) {
    StopReceiver(receiver);
    Press(fd, 1, rsln);
    ScanTimes times = AwaitScan(record);
    receiver = times.receiver;
    peaks += Format("%s%s: %ld kB", peaks.empty() ? "" : ", ", rsln == 2 ? "150 dpi" : "600 dpi",
                    StatusKilobytes(receiver, "VmHWM"));
  }
  Add("Scanning",
      "peak resident memory of a fresh receiver over one A4 colour page (6.5 MB of image data at 150 dpi, 104 MB at "
      "600 dpi)",
      peaks);
  StopReceiver(receiver);
  close(fd);
  daemon.Signal(SIGTERM);
  if (daemon.Wait(Seconds(kPatience)) != 0) Fail("the daemon did not end cleanly on SIGTERM");
}

int Number(const char* text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 100000000) {
    std::fprintf(stderr, "bench: %s is not a count\n", text);
    std::exit(2);
  }
  return static_cast<int>(value);
}

// The options that set a count, and the field each one sets.
struct CountOption {
  std::string_view name;
  int Options::*field;
};
constexpr CountOption kCountOptions[] = {
    {"--idle-seconds", &Options::idleSeconds},
    {"--presses", &Options::presses},
    {"--exec-presses", &Options::execPresses},
    {"--network", &Options::network},
    {"--network-new-address", &Options::networkNewAddress},
    {"--throughput", &Options::throughput},
    {"--messages", &Options::messages},
    {"--syncs", &Options::syncs},
    {"--starts", &Options::starts},
    {"--cold-scans", &Options::coldScans},
    {"--warm-scans", &Options::warmScans},
    {"--page-scans", &Options::pageScans},
};

[[noreturn]] void Usage() {
  std::string usage = "usage: bench";
  for (const CountOption& option : kCountOptions) usage += " [" + std::string(option.name) + " N]";
  std::fprintf(stderr, "%s [--quick]\n", usage.c_str());
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--quick") {
      options = Options{1, 50, 5, 50, 20, 50, 500, 20, 2, 1, 3, 1};
      continue;
    }
    const CountOption* option = std::find_if(std::begin(kCountOptions), std::end(kCountOptions),
                                             [&](const CountOption& candidate) { return candidate.name == arg; });
    if (option == std::end(kCountOptions)) Usage();
    if (i + 1 >= argc) {
      std::fprintf(stderr, "bench: %s needs a value\n", argv[i]);
      std::exit(2);
    }
    options.*(option->field) = Number(argv[++i]);
  }
  return options;
}

void RunPhases(const Sandbox& sandbox, const Options& options) {
  InstallKestrio(sandbox);
  if (!CopyTree(BuiltProgram("tools/scannerlib/Z417-Z619ScannerLib.bundle"), sandbox.HostPath(kScannerLibPath))) {
    Fail("cannot install the scanner library stand-in");
  }
  const SyncFloor floor = MeasureSynchronize(options);

  // The Kestrio stand-in runs throughout, so that events are deliveries, not launches.
  LogFollower kestrioLog(KestrioLog(sandbox));
  Program kestrio(sandbox.HostPath(std::string(kKestrioBundle) + "/Contents/MacOS/Brevock Kestrio"), {});
  if (!kestrioLog.Until(
          [](std::string_view line) { return line.find("\"kind\":\"registered\"") != std::string_view::npos; },
          Now() + kPatience)) {
    Fail("the Kestrio stand-in did not register");
  }

  {
    Program daemon(DaemonProgram(), {});
    if (!daemon.started() || !WaitForPort(sandbox, daemon)) Fail("the daemon did not start");
    MeasureIdle(daemon.pid(), "daemon, no device", options.idleSeconds, true);
    const long residentIdle = StatusKilobytes(daemon.pid(), "VmRSS");

    LogFollower device(DeviceLog(sandbox));
    if (RunProgram(BuiltProgram("tools/devicesim/devicesim"), {"attach", "--name", kDeviceId}) != 0) {
      Fail("devicesim could not attach a device");
    }
    if (!device.Until(
            [](std::string_view line) { return line.find("\"event\":\"destinations\"") != std::string_view::npos; },
            Now() + kPatience)) {
      Fail("the daemon did not serve the attached device");
    }
    MeasureIdle(daemon.pid(), "daemon, device attached", options.idleSeconds, false);
    Add("Footprint", "resident memory idle (no device, then device attached)",
        Format("%ld kB, %ld kB", residentIdle, StatusKilobytes(daemon.pid(), "VmRSS")));

    MeasurePresses(sandbox, options.presses);
    MeasureCommandPresses(sandbox, options.execPresses);
    MeasureNetworkLatency(sandbox, options.network, false);
    MeasureNetworkLatency(sandbox, options.networkNewAddress, true);
    MeasureThroughput(sandbox, daemon.pid(), options.throughput, true, floor, false);
    MeasureThroughput(sandbox, daemon.pid(), options.messages, false, floor, true);

    daemon.Signal(SIGTERM);
    if (daemon.Wait(Seconds(kPatience)) != 0) Fail("the daemon did not end cleanly on SIGTERM");
  }
  MeasureStartUp(sandbox, options.starts);
  kestrio.Signal(SIGTERM);
  kestrio.Wait(Seconds(10));
  MeasureScanning(sandbox, options);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = Parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  Sandbox sandbox;
  // The stand-ins log where the sandbox's runtime directory says, never
  // where the caller's environment would send them.
  unsetenv("PEERAPP_LOG_DIR");
  unsetenv("SCANNERLIB_LOG");
  if (sandbox.base().empty()) {
    std::fprintf(stderr, "bench: cannot make a sandbox\n");
    return 1;
  }
  int status = 0;
  try {
    RunPhases(sandbox, options);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "bench: %s\n", failure.why.c_str());
    status = 1;
  }
  // The device simulator runs detached, and a stand-in the daemon had to
  // launch is no child of ours: end both by what their logs name.
  RunProgram(BuiltProgram("tools/devicesim/devicesim"), {"detach", "--all"});
  std::vector<pid_t> started = StartedPeerApps(sandbox);
  std::string record = ReadFile(ReceiverLog(sandbox));
  for (size_t at = 0; (at = record.find("\"kind\":\"ready\",\"pid\":", at)) != std::string::npos; ++at) {
    started.push_back(static_cast<pid_t>(std::strtol(record.c_str() + at + 21, nullptr, 10)));
  }
  for (pid_t pid : started) {
    if (pid > 0 && ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find("Brevock Kestrio") != std::string::npos) {
      kill(pid, SIGKILL);
    }
  }
  PrintTable();
  return status;
}
