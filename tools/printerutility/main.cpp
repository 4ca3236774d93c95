// A stand-in for the maker's printer utility (creator 'LP07'), for the
// utility launcher's tests and demo. Installed as
// "Brevock Printer Utility.app/Contents/MacOS/Brevock Printer Utility", it
// registers in the process table under its bundle's path and appends what
// happens to it, as JSON lines, to the file named by PRINTER_UTILITY_LOG:
//
//   {"event":"start","pid":…,"time":…,"cwd":"…","args":["…"]}
//   {"event":"registered","pid":…}
//   {"event":"front","pid":…}          a request to come to the front
//   {"event":"unminimize","pid":…}     'core'/'setd' of 'pmnd' to false (see osascript)
//   {"event":"apple-event","pid":…,"class":"…","id":"…"}   any other event
//   {"event":"quit","pid":…}
//
//   {"event":"output-closed","pid":…} its standard output stopped taking lines
//
// "time" is CLOCK_MONOTONIC in seconds. With PRINTER_UTILITY_EXIT set it
// ends right after the start line, as a utility that fails to come up would.
// With PRINTER_UTILITY_CHATTY set it writes a line to its standard output
// every 50 ms. Otherwise it runs until SIGTERM or SIGINT.
#include <Carbon/Carbon.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace {

constexpr OSType kUtilityCreator = 0x4C503037;  // 'LP07'
constexpr AEEventClass kCoreSuite = 0x636F7265;  // 'core'
constexpr AEEventID kSetData = 0x73657464;       // 'setd'
constexpr OSType kMiniaturizedProperty = 0x706D6E64;  // 'pmnd'

volatile sig_atomic_t quitRequested = 0;

void OnQuitSignal(int) { quitRequested = 1; }

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string FourChars(UInt32 code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((code >> shift) & 0xFF);
  return text;
}

void Log(const std::string& fields) {
  const char* path = std::getenv("PRINTER_UTILITY_LOG");
  if (path == nullptr || *path == '\0') return;
  std::string line = "{" + fields + ",\"pid\":" + std::to_string(getpid()) + "}\n";
  if (FILE* file = std::fopen(path, "a")) {
    std::fputs(line.c_str(), file);
    std::fclose(file);
  }
}

// The bundle that holds this executable, as a platform path when it lies
// under the system root.
std::string BundlePath() {
  std::error_code error;
  std::filesystem::path bundle =
      std::filesystem::read_symlink("/proc/self/exe", error).parent_path().parent_path().parent_path();
  std::string host = bundle.string();
  const char* root = std::getenv("PLATFORM_ROOT");
  std::string rootText = root != nullptr ? root : "";
  while (!rootText.empty() && rootText.back() == '/') rootText.pop_back();
  if (!rootText.empty() && host.rfind(rootText + "/", 0) == 0) return host.substr(rootText.size());
  return host;
}

void Handle(const AppleEvent& event) {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  DescType type = 0;
  Size size = 0;
  AEGetAttributePtr(&event, keyEventClassAttr, typeType, &type, &eventClass, sizeof eventClass, &size);
  AEGetAttributePtr(&event, keyEventIDAttr, typeType, &type, &eventID, sizeof eventID, &size);
  OSType property = 0;
  bool unminimize = eventClass == kCoreSuite && eventID == kSetData &&
                    AEGetParamPtr(&event, keyDirectObject, typeType, &type, &property, sizeof property, &size) ==
                        noErr &&
                    property == kMiniaturizedProperty;
  if (unminimize) {
    Log("\"event\":\"unminimize\"");
  } else {
    Log("\"event\":\"apple-event\",\"class\":" + Json(FourChars(eventClass)) + ",\"id\":" + Json(FourChars(eventID)));
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char cwd[PATH_MAX] = "";
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? "," : "") + Json(argv[i]);
  char time[32];
  std::snprintf(time, sizeof time, "%.3f", now.tv_sec + now.tv_nsec / 1e9);
  Log("\"event\":\"start\",\"time\":" + std::string(time) + ",\"cwd\":" + Json(cwd) + ",\"args\":[" + args + "]");
  if (std::getenv("PRINTER_UTILITY_EXIT") != nullptr) return 0;

  struct sigaction quit {};
  quit.sa_handler = OnQuitSignal;
  sigaction(SIGTERM, &quit, nullptr);
  sigaction(SIGINT, &quit, nullptr);

  int eventFd = -1;
  if (PlatformRegisterProcess(kUtilityCreator, "Brevock Printer Utility", BundlePath().c_str(), &eventFd) != noErr) {
    std::fprintf(stderr, "Brevock Printer Utility: cannot register in the process table\n");
    return 1;
  }
  Log("\"event\":\"registered\"");
  const bool chatty = std::getenv("PRINTER_UTILITY_CHATTY") != nullptr;
  bool outputOpen = true;
  while (!quitRequested) {
    if (chatty && outputOpen) {
      static const char kLine[] = "Brevock Printer Utility: status line\n";
      if (write(STDOUT_FILENO, kLine, sizeof kLine - 1) < 0 && errno != EINTR) {
        outputOpen = false;
        Log("\"event\":\"output-closed\"");
      }
    }
    pollfd watch{eventFd, POLLIN, 0};
    if (poll(&watch, 1, chatty && outputOpen ? 50 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    while (true) {
      PlatformReceivedKind kind = kPlatformReceivedNothing;
      AppleEvent event;
      AEInitializeDesc(&event);
      if (PlatformReceiveEvent(eventFd, &kind, &event) != noErr || kind == kPlatformReceivedNothing) break;
      if (kind == kPlatformReceivedFrontRequest) Log("\"event\":\"front\"");
      if (kind == kPlatformReceivedEvent) Handle(event);
      AEDisposeDesc(&event);
    }
  }
  PlatformUnregisterProcess(eventFd);
  Log("\"event\":\"quit\"");
  return 0;
}
