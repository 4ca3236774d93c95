// peerapp: a stand-in for the maker's applications that receive events (the
// Kestrio application, the Network Card Reader application, the printer
// utility, the 'LA06' process). One program, installed in several bundles:
// it registers under its bundle's creator ("CFBundleSignature" in
// Info.plist) and appends everything it receives, as JSON lines, to
// "$PEERAPP_LOG_DIR/peerapp-<creator>.log", else to that file in the runtime
// directory (none when there is no usable one; see StandinLog.h):
//
//   {"kind":"start","pid":…,"creator":"LA07","name":"…","args":[…],"cwd":"…","time":…}
//   {"kind":"registered","pid":…}   events for its creator reach it from now on
//   {"kind":"event","pid":…,"launch":true,"class":"BMon","id":"z412","priority":0,"mode":97,
//    "params":[{"key":"----","type":"long","size":4,"hex":"05000000","value":5},
//              {"key":"rmip","type":"utxt","size":26,"hex":"…","text":"192.168.1.200"}, …],"time":…}
//   {"kind":"front","pid":…}         a SetFrontProcess request
//   {"kind":"unminimize","pid":…}    'core'/'setd' of 'pmnd' to false, as osascript sends it
//   {"kind":"quit","pid":…}
//
// "launch" is true for the event the process was launched with. "time" is
// CLOCK_MONOTONIC in seconds; on an event line it is taken as the event
// arrives, so that a benchmark can tell how long delivery took. It runs until
// SIGTERM, SIGINT or a 'quit' event; with PEERAPP_EXIT set it ends right after
// the start line. PEERAPP_START_DELAY (seconds) makes it wait that long after
// the start line before it registers, as an application that is slow to start.
//
// Its own options are --help and --version, answered before anything is
// logged or registered; any other word starting with "--" is bad usage
// (status 2). Other arguments are the application's, and are logged.
#include "JsonText.h"
#include "StandinLog.h"
#include <Carbon/Carbon.h>
#include <CoreFoundation/CFBundle.h>
#include <CoreFoundation/CoreFoundation.h>
#include <brevock/CommandLine.h>
#include <platform/Diagnostics.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr AEEventClass kCoreSuite = 0x636F7265;  // 'core'
constexpr AEEventID kSetData = 0x73657464;       // 'setd'

std::string gLogPath;
bool gLaunchEventPending = false;

std::string Json(const std::string& text) { return tools::JsonString(text); }

std::string FourChars(UInt32 code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::string Text(CFStringRef string) {
  if (string == nullptr) return std::string();
  CFIndex length = CFStringGetLength(string);
  std::vector<char> buffer(static_cast<size_t>(length) * 4 + 1);
  if (!CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8)) {
    return std::string();
  }
  return buffer.data();
}

void Log(const std::string& kind, const std::string& fields = "") {
  std::string line =
      "{\"kind\":" + Json(kind) + ",\"pid\":" + std::to_string(getpid()) + (fields.empty() ? "" : "," + fields) + "}\n";
  tools::AppendLogLine(gLogPath, line);
}

// One parameter as a JSON object: keyword, type, size, bytes, and the value
// read the way its type says.
std::string DescribeParameter(AEKeyword keyword, const AEDesc& desc) {
  std::vector<uint8_t> bytes(static_cast<size_t>(AEGetDescDataSize(&desc)));
  AEGetDescData(&desc, bytes.data(), static_cast<Size>(bytes.size()));
  std::string json = "{\"key\":" + Json(FourChars(keyword)) + ",\"type\":" + Json(FourChars(desc.descriptorType)) +
                     ",\"size\":" + std::to_string(bytes.size()) + ",\"hex\":" + Json(Hex(bytes));
  if (desc.descriptorType == typeSInt32 && bytes.size() == 4) {
    SInt32 value = 0;
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<uint8_t*>(&value));
    json += ",\"value\":" + std::to_string(value);
  } else if (desc.descriptorType == typeUnicodeText && bytes.size() % 2 == 0) {
    std::vector<UniChar> units(bytes.size() / 2);
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<uint8_t*>(units.data()));
    CFStringRef text =
        CFStringCreateWithCharacters(kCFAllocatorDefault, units.data(), static_cast<CFIndex>(units.size()));
    json += ",\"text\":" + Json(Text(text));
    if (text != nullptr) CFRelease(text);
  }
  return json + "}";
}

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Seconds as JSON number text, to the microsecond.
std::string Microseconds(double seconds) {
  char text[40];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

OSErr HandleEvent(const AppleEvent* event, AppleEvent*, SRefCon) {
  const double arrived = Now();
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  SInt32 priority = -1;
  SInt32 mode = -1;
  AEGetAttributePtr(event, keyEventClassAttr, typeType, nullptr, &eventClass, sizeof eventClass, nullptr);
  AEGetAttributePtr(event, keyEventIDAttr, typeType, nullptr, &eventID, sizeof eventID, nullptr);
  AEGetAttributePtr(event, keyPlatformSendPriorityAttr, typeSInt32, nullptr, &priority, sizeof priority, nullptr);
  AEGetAttributePtr(event, keyPlatformSendModeAttr, typeSInt32, nullptr, &mode, sizeof mode, nullptr);

  std::string params;
  long count = 0;
  AECountItems(event, &count);
  for (long index = 1; index <= count; ++index) {
    AEKeyword keyword = 0;
    AEDesc desc;
    AEInitializeDesc(&desc);
    if (AEGetNthDesc(event, index, typeWildCard, &keyword, &desc) != noErr) continue;
    if (!params.empty()) params += ",";
    params += DescribeParameter(keyword, desc);
    AEDisposeDesc(&desc);
  }
  bool launch = gLaunchEventPending;
  gLaunchEventPending = false;
  Log("event", "\"launch\":" + std::string(launch ? "true" : "false") + ",\"class\":" + Json(FourChars(eventClass)) +
                   ",\"id\":" + Json(FourChars(eventID)) + ",\"priority\":" + std::to_string(priority) + ",\"mode\":" +
                   std::to_string(mode) + ",\"params\":[" + params + "],\"time\":" + Microseconds(arrived));

  if (eventClass == kCoreSuite && eventID == kSetData) Log("unminimize");
  if (eventClass == kCoreEventClass && eventID == kAEQuitApplication) QuitApplicationEventLoop();
  return noErr;
}

void HandleFrontRequest(void*) { Log("front"); }

void OnQuitSignal(int) { QuitApplicationEventLoop(); }

constexpr brevock::Usage kUsage{
    "peerapp",
    "usage: peerapp [ARGUMENT...]\n"
    "       peerapp --help | --version\n",
    "A stand-in for the maker's applications that receive Apple events: the Kestrio application,\n"
    "the Network Card Reader application, the printer utility. Installed as the executable of an\n"
    "application bundle, it registers under the bundle's creator (CFBundleSignature in its\n"
    "Info.plist) and logs its start, every event it receives (the launch event included) and every\n"
    "request to come to the front as JSON lines in peerapp-CREATOR.log. It runs until SIGTERM, SIGINT\n"
    "or a quit event. The ARGUMENTs are logged, as the application's command line.\n"
    "\n"
    "  --help      print this text and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Environment: PEERAPP_LOG_DIR (the folder of the log; default the runtime directory),\n"
    "PEERAPP_EXIT (when set, end right after logging the start), PLATFORM_ROOT,\n"
    "PLATFORM_RUNTIME_DIR, HOME.\n"
    "Exit status: 0 after a quit; 1 when it cannot register; 2 bad usage.\n"};

}  // namespace

int main(int argc, char* argv[]) {
  PlatformSetDiagnosticHandler(PlatformWriteDiagnosticToStderr, nullptr);
  // The command line is settled first: asking for help or mistyping an
  // option must neither log a start nor take the creator's registration.
  std::span<char* const> arguments = brevock::ArgumentsOf(argc, argv);
  if (std::optional<int> answered = brevock::AnswerStandardOptions(kUsage, arguments)) return *answered;
  for (std::string_view argument : arguments) {
    if (argument.starts_with("--")) return brevock::BadUsage(kUsage, "unknown option " + std::string(argument));
  }
  std::signal(SIGTERM, OnQuitSignal);
  std::signal(SIGINT, OnQuitSignal);
  // A launch event waits for the first registration; remember that it comes.
  gLaunchEventPending = std::getenv("PLATFORM_LAUNCH_EVENT_FD") != nullptr;

  CFBundleRef bundle = CFBundleGetMainBundle();
  const auto* signature =
      static_cast<CFStringRef>(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleSignature")));
  std::string creatorText = Text(signature);
  if (creatorText.size() != 4) creatorText = "????";
  OSType creator = 0;
  for (char c : creatorText) creator = (creator << 8) | static_cast<UInt8>(c);
  const auto* bundleName =
      static_cast<CFStringRef>(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleName")));
  std::string name = bundleName != nullptr ? Text(bundleName) : std::string(argv[0]);
  std::string bundlePath;
  if (CFURLRef url = CFBundleCopyBundleURL(bundle)) {
    CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
    bundlePath = Text(path);
    if (path != nullptr) CFRelease(path);
    CFRelease(url);
  }

  const std::string logName = "peerapp-" + creatorText + ".log";
  const char* logDirectory = std::getenv("PEERAPP_LOG_DIR");
  gLogPath = logDirectory != nullptr && *logDirectory != '\0' ? std::string(logDirectory) + "/" + logName
                                                              : tools::RuntimeLogPath(logName);

  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? "," : "") + Json(argv[i]);
  char cwd[4096] = "";
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  char time[32];
  std::snprintf(time, sizeof time, "%.3f", Now());
  Log("start", "\"creator\":" + Json(creatorText) + ",\"name\":" + Json(name) + ",\"args\":[" + args +
                   "],\"cwd\":" + Json(cwd) + ",\"time\":" + time);
  if (std::getenv("PEERAPP_EXIT") != nullptr) return 0;
  if (const char* delay = std::getenv("PEERAPP_START_DELAY")) {
    double seconds = std::strtod(delay, nullptr);
    if (seconds > 0 && seconds <= 60) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }

  AEInstallEventHandler(typeWildCard, typeWildCard, NewAEEventHandlerUPP(HandleEvent), nullptr, false);
  PlatformSetFrontRequestHandler(HandleFrontRequest, nullptr);
  OSErr err = PlatformRegisterApplication(creator, name.c_str(), bundlePath.empty() ? nullptr : bundlePath.c_str());
  if (err != noErr) {
    std::fprintf(stderr, "peerapp: cannot register as '%s': error %d\n", creatorText.c_str(), err);
    return 1;
  }
  Log("registered");
  RunApplicationEventLoop();
  Log("quit");
  return 0;
}
