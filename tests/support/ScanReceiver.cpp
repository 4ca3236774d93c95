#include "ScanReceiver.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "PeerApp.h"
#include "ScannerLib.h"

namespace testing_support {

std::string InstalledReceiverProgram(const Sandbox& sandbox) {
  return sandbox.HostPath(std::string(kKestrioBundle) + "/Contents/MacOS/Brevock Kestrio");
}

void InstallScanReceiver(const Sandbox& sandbox) {
  std::string bundle = sandbox.HostPath(kKestrioBundle);
  std::filesystem::remove_all(bundle);
  CopyTree(BuiltProgram("scanreceiver/Brevock Kestrio.app"), bundle);
}

void WriteSaneConfig(const std::string& folder, const SaneTestSetup& setup) {
  RunResult result =
      Run(std::string(BREVOCK_SOURCE_DIR) + "/tests/support/sane-sandbox.sh",
          {folder, "--devices", std::to_string(setup.devices), "--page", setup.page, "--picture", setup.picture,
           "--read-status", setup.readStatus, "--read-delay", std::to_string(setup.readDelayMicroseconds),
           "--unplug-after", std::to_string(setup.unplugAfterBytes)});
  if (result.status != 0) ADD_FAILURE() << "sane-sandbox.sh failed: " << result.err;
}

namespace {

// SANE keeps the configuration folder it first read for the life of the
// process, so every test in one process shares one folder; each test writes
// its configuration into it afresh.
// The name outlives every static object, since the folder is removed at exit.
std::string ProcessSaneFolder() {
  static const std::string* const folder = [] {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/brevock-sane-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    auto* made = new std::string(mkdtemp(name.data()) != nullptr ? name.data() : "");
    std::atexit([] {
      std::error_code ignored;
      if (!ProcessSaneFolder().empty()) std::filesystem::remove_all(ProcessSaneFolder(), ignored);
    });
    return made;
  }();
  return *folder;
}

}  // namespace

ScanReceiverEnvironment::ScanReceiverEnvironment(const Sandbox& sandbox, const SaneTestSetup& setup)
    : saneFolder_(ProcessSaneFolder()), eventLog_(sandbox.runtime() + "/scanreceiver-events.log") {
  WriteSaneConfig(saneFolder_, setup);
  environment_.Set("SANE_CONFIG_DIR", saneFolder_.c_str());
  // SANE's test backend can leave its reader thread's buffer behind when a
  // scan ends (always when it ends early), and it is unloaded before the
  // leak checker of a sanitizer build runs, so that no suppression can name
  // it. The processes of a receiver test are therefore not checked for leaks;
  // the receiver's code is, in process, by the unit tests.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    environment_.Set("ASAN_OPTIONS", (std::string(asan) + ":detect_leaks=0").c_str());
  }
  // GLib's threads, in the receiver and the notification service, hand
  // memory over in ways ThreadSanitizer cannot follow; see the file.
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) {
    environment_.Set("TSAN_OPTIONS",
                     (std::string(tsan) + ":suppressions=" BREVOCK_SOURCE_DIR "/tests/support/tsan-glib.supp").c_str());
  }
  environment_.Set("SCANRECEIVER_EVENT_LOG", eventLog_.c_str());
  // Where SANE looks for backends before its own folder: the unplug backend.
  std::string backends = BuiltProgram("tests/tools/sane");
  if (const char* libraries = std::getenv("LD_LIBRARY_PATH"); libraries != nullptr && *libraries != '\0') {
    backends += std::string(":") + libraries;
  }
  environment_.Set("LD_LIBRARY_PATH", backends.c_str());
  environment_.Set("SCANRECEIVER_CLIPBOARD_SERVER", BuiltProgram("scanreceiver/desktop/scanclipboard").c_str());
  // Nothing of the machine's own desktop or folders: everything in the sandbox's home.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                           "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    environment_.Set(name, nullptr);
  }
}

std::vector<std::string> ReceiverEvents(const ScanReceiverEnvironment& environment,
                                        const std::vector<std::string>& fragments) {
  std::vector<std::string> lines;
  std::istringstream text(ReadFile(environment.eventLog()));
  for (std::string line; std::getline(text, line);) {
    bool all = !line.empty();
    for (const std::string& fragment : fragments) all = all && line.find(fragment) != std::string::npos;
    if (all) lines.push_back(line);
  }
  return lines;
}

std::string WaitForReceiverEvent(const ScanReceiverEnvironment& environment, const std::vector<std::string>& fragments,
                                 size_t count) {
  std::string last;
  WaitUntil(
      [&] {
        std::vector<std::string> lines = ReceiverEvents(environment, fragments);
        if (lines.size() < count) return false;
        last = lines.back();
        return true;
      },
      std::chrono::seconds(60));
  return last;
}

std::string JsonField(const std::string& line, const std::string& name) {
  std::string key = "\"" + name + "\":";
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  if (at < line.size() && line[at] == '"') {
    std::string text;
    for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      text += line[i];
    }
    return text;
  }
  size_t end = line.find_first_of(",}", at);
  return line.substr(at, end - at);
}

void StopReceivers(const ScanReceiverEnvironment& environment) {
  for (const std::string& line : ReceiverEvents(environment, {"\"kind\":\"ready\""})) {
    pid_t pid = static_cast<pid_t>(std::stol(JsonField(line, "pid")));
    if (pid <= 0 || kill(pid, SIGTERM) != 0) continue;
    // Detached from the test, it is not the test's child: wait until it is gone.
    if (!WaitUntil(
            [pid] {
              return kill(pid, 0) != 0 ||
                     ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos;
            },
            std::chrono::seconds(30))) {
      ADD_FAILURE() << "the receiver " << pid << " did not stop on SIGTERM";
      kill(pid, SIGKILL);
    }
  }
}

void SetReceiverSetting(const char* key, CFPropertyListRef value) {
  CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  CFPreferencesSetAppValue(name, value, CFSTR("com.brevock.scanreceiver"));
  CFPreferencesAppSynchronize(CFSTR("com.brevock.scanreceiver"));
  CFRelease(name);
}

void SetReceiverString(const char* key, const std::string& value) {
  CFStringRef text = CFStringCreateWithCString(nullptr, value.c_str(), kCFStringEncodingUTF8);
  SetReceiverSetting(key, text);
  CFRelease(text);
}

void SetReceiverNumber(const char* key, long value) {
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberLongType, &value);
  SetReceiverSetting(key, number);
  CFRelease(number);
}

void SetReceiverStrings(const char* key, const std::vector<std::pair<std::string, std::string>>& entries) {
  CFMutableDictionaryRef dictionary =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  for (const auto& [name, value] : entries) {
    CFStringRef k = CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8);
    CFStringRef v = CFStringCreateWithCString(nullptr, value.c_str(), kCFStringEncodingUTF8);
    CFDictionarySetValue(dictionary, k, v);
    CFRelease(k);
    CFRelease(v);
  }
  SetReceiverSetting(key, dictionary);
  CFRelease(dictionary);
}

namespace {

struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  jmp_buf jump;
  char message[200] = "";
};

void ReadError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  longjmp(state->jump, 1);
}

void ReadWarning(png_structp, png_const_charp) {}

// Reads the whole image; every libpng call is inside the jump's reach.
bool ReadAll(PngRead* state, FILE* file, DecodedImage* image) {
  if (setjmp(state->jump) != 0) return false;
  png_init_io(state->png, file);
  png_read_info(state->png, state->info);
  image->width = png_get_image_width(state->png, state->info);
  image->height = png_get_image_height(state->png, state->info);
  image->depth = png_get_bit_depth(state->png, state->info);
  image->channels = png_get_channels(state->png, state->info);
  size_t rowBytes = png_get_rowbytes(state->png, state->info);
  image->pixels.resize(rowBytes * image->height);
  for (uint32_t y = 0; y < image->height; ++y) png_read_row(state->png, image->pixels.data() + y * rowBytes, nullptr);
  png_read_end(state->png, nullptr);
  return true;
}

}  // namespace

DecodedImage DecodePng(const std::string& path) {
  DecodedImage image;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    image.error = "cannot open " + path;
    return image;
  }
  PngRead state;
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, ReadError, ReadWarning);
  state.info = png_create_info_struct(state.png);
  image.ok = ReadAll(&state, file, &image);
  if (!image.ok) image.error = state.message;
  png_destroy_read_struct(&state.png, &state.info, nullptr);
  std::fclose(file);
  return image;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* directory = opendir(folder.c_str())) {
    while (dirent* entry = readdir(directory)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
  }
  std::sort(names.begin(), names.end());
  return names;
}

uint32_t PixelsFor(double millimetres, double dpi) { return static_cast<uint32_t>(millimetres * dpi / 25.4); }

}  // namespace testing_support
