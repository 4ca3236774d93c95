// osascript: the AppleScript runner, as far as this system uses it. It
// understands one script, given as -e lines (joined with line breaks, as the
// platform's runner joins them):
//
//   tell application "<name>"
//   set miniaturized of front window to false
//   end tell
//
// and sends the named application the un-minimise request: the Apple event
// 'core'/'setd' ("set data") whose direct object is the property 'pmnd'
// (miniaturized, typeType) and whose 'data' parameter is typeFalse. The
// application is found by its registered name in the process table and
// addressed by its creator.
//
// Exit status 0 when the request was delivered; 1 with a message on standard
// error for a script it does not understand or an application that does not
// run; 2 for bad usage (an unknown option, no script, a script file).
#include <Carbon/Carbon.h>
#include <platform/Diagnostics.h>

#include <brevock/CommandLine.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr AEEventClass kCoreSuite = 0x636F7265;       // 'core'
constexpr AEEventID kSetData = 0x73657464;            // 'setd'
constexpr AEKeyword kDataParameter = 0x64617461;      // 'data'
constexpr OSType kMiniaturizedProperty = 0x706D6E64;  // 'pmnd'

std::string Trimmed(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

constexpr brevock::Usage kUsage{
    "osascript", "usage: osascript -e LINE [-e LINE]...\n",
    "A stand-in for the AppleScript runner that understands one script, given as -e lines (joined\n"
    "with line breaks):\n"
    "\n"
    "  tell application \"NAME\"\n"
    "  set miniaturized of front window to false\n"
    "  end tell\n"
    "\n"
    "It sends the application registered under NAME in the process table the request to un-minimise\n"
    "its front window (the Apple event 'core'/'setd' of the property 'pmnd', set to false).\n"
    "\n"
    "  -e LINE     one line of the script\n"
    "  --help      print this text and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Environment: PLATFORM_RUNTIME_DIR (where the process table is), HOME.\n"
    "Exit status: 0 the request was delivered; 1 a script it does not understand, or an\n"
    "application that does not run; 2 bad usage.\n"};

const brevock::OptionSpec kOptions[] = {{"-e", true, true}};

std::vector<std::string> ScriptLines(const std::vector<std::string>& given) {
  std::string script;
  for (const std::string& line : given) {
    script += line;
    script += '\n';
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < script.size()) {
    size_t end = script.find('\n', start);
    std::string line = Trimmed(script.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The application's name from 'tell application "<name>"'.
std::optional<std::string> TargetName(const std::string& line) {
  const std::string prefix = "tell application \"";
  if (line.rfind(prefix, 0) != 0 || line.size() <= prefix.size() || line.back() != '"') return std::nullopt;
  return line.substr(prefix.size(), line.size() - prefix.size() - 1);
}

// The creator of the first running process registered under that name.
std::optional<OSType> CreatorOf(const std::string& name) {
  ProcessSerialNumber process = {0, kNoProcess};
  while (GetNextProcess(&process) == noErr) {
    unsigned char processName[256] = {};
    ProcessInfoRec info{};
    info.processInfoLength = sizeof info;
    info.processName = processName;
    if (GetProcessInformation(&process, &info) != noErr) continue;
    if (std::string(reinterpret_cast<char*>(processName + 1), processName[0]) == name) return info.processSignature;
  }
  return std::nullopt;
}

OSErr SendUnminimize(OSType creator) {
  AEAddressDesc target;
  AEInitializeDesc(&target);
  OSErr err = AECreateDesc(typeApplSignature, &creator, sizeof creator, &target);
  if (err != noErr) return err;
  AppleEvent event;
  AEInitializeDesc(&event);
  err = AECreateAppleEvent(kCoreSuite, kSetData, &target, kAutoGenerateReturnID, kAnyTransactionID, &event);
  if (err == noErr) err = AEPutParamPtr(&event, keyDirectObject, typeType, &kMiniaturizedProperty, sizeof(OSType));
  if (err == noErr) err = AEPutParamPtr(&event, kDataParameter, typeFalse, nullptr, 0);
  if (err == noErr) err = AESend(&event, nullptr, kAENoReply, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr);
  AEDisposeDesc(&event);
  AEDisposeDesc(&target);
  return err;
}

}  // namespace

int main(int argc, char* argv[]) {
  PlatformSetDiagnosticHandler(PlatformWriteDiagnosticToStderr, nullptr);
  brevock::ParseOutcome parsed = brevock::ParseArguments(brevock::ArgumentsOf(argc, argv), kOptions);
  if (parsed.standard != brevock::StandardOption::kNone) return brevock::Answer(kUsage, parsed.standard);
  if (!parsed.problem.empty()) return brevock::BadUsage(kUsage, parsed.problem);
  if (!parsed.arguments.words().empty()) {
    return brevock::BadUsage(
        kUsage, "script files are not read (" + parsed.arguments.words().front() + "); give the script with -e");
  }
  if (!parsed.arguments.Has("-e")) return brevock::BadUsage(kUsage, "no script given");
  std::vector<std::string> lines = ScriptLines(parsed.arguments.Values("-e"));
  std::optional<std::string> name = lines.size() == 3 ? TargetName(lines[0]) : std::nullopt;
  if (!name || lines[1] != "set miniaturized of front window to false" || lines[2] != "end tell") {
    std::fprintf(stderr, "osascript: syntax error: this runner understands only the un-minimise script\n");
    return 1;
  }
  std::optional<OSType> creator = CreatorOf(*name);
  if (!creator) {
    std::fprintf(stderr, "osascript: execution error: application \"%s\" is not running (-600)\n", name->c_str());
    return 1;
  }
  OSErr err = SendUnminimize(*creator);
  if (err != noErr) {
    std::fprintf(stderr, "osascript: execution error: the request did not reach \"%s\" (%d)\n", name->c_str(), err);
    return 1;
  }
  return 0;
}
