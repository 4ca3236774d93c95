/*
 * Reads the receiver's preferences and answers questions about them. LoadSettings starts from
 * DefaultSettings and lays each stored value over it once the value has passed its check; a bad
 * one is reported as a line of text and does not stop the loading. ResolutionFor and ModeFor then
 * translate what a request carries by way of the loaded tables. DefaultScanFolder works apart from
 * the preferences, from the environment and the desktop's user-dirs.dirs file.
 */
#include "Settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "CFText.h"

namespace scanreceiver {
namespace {

// Panel values: a zero never reaches the daemon as a chosen value (the panel
// reader keeps a slot at 0 when nothing was reported), so 1 is the first real
// choice and 0 means "the panel did not say".
const std::map<long, long> kDefaultResolutions = {{1, 75}, {2, 150}, {3, 300}, {4, 600}, {5, 1200}};

// A null result means that the key is not set, which the callers do not count as a problem. The
// system call hands over a reference, which the CFRef takes.
CFRef<CFPropertyListRef> Copy(const char* key) {
  CFRef<CFStringRef> name = MakeCFString(key);
  CFRef<CFStringRef> domain = MakeCFString(kReceiverDomain);
  return CFRef<CFPropertyListRef>(CFPreferencesCopyAppValue(name.get(), domain.get()));
}

void Problem(std::string* problems, const std::string& line) {
  // A caller that does not want the messages passes null. Lines are joined by a newline, with none
  // at the end.
  if (problems == nullptr) return;
  if (!problems->empty()) *problems += "\n";
  *problems += line;
}

// Carries the target map through the single context pointer of CollectEntry. One of the two maps
// must be set: when strings is null, numbers is used without a check.
struct DictionaryWalk {
  std::map<std::string, std::string>* strings = nullptr;
  std::map<long, long>* numbers = nullptr;
  bool allValid = true;
};

void CollectEntry(const void* key, const void* value, void* context) {
  auto* walk = static_cast<DictionaryWalk*>(context);
  std::optional<std::string> keyText = StringValue(static_cast<CFTypeRef>(key));
  if (!keyText) {
    walk->allValid = false;
    return;
  }
  if (walk->strings != nullptr) {
    std::optional<std::string> text = StringValue(static_cast<CFTypeRef>(value));
    if (text) {
      (*walk->strings)[*keyText] = *text;
    } else {
      walk->allValid = false;
    }
    return;
  }
  char* end = nullptr;
  long from = std::strtol(keyText->c_str(), &end, 10);
  std::optional<long> to = NumberValue(static_cast<CFTypeRef>(value));
  // The key must be a number to its last character: "3" is taken, while "3x" stops at the x and is
  // refused. An unusable entry is skipped and the walk goes on to the others.
  if (keyText->empty() || *end != '\0' || !to || *to <= 0) {
    walk->allValid = false;
    return;
  }
  (*walk->numbers)[from] = *to;
}

// Reads a dictionary key into the map; false when it is there but not usable.
bool ReadDictionary(const char* key, DictionaryWalk walk) {
  CFRef<CFPropertyListRef> value = Copy(key);
  if (!value) return true;
  if (CFGetTypeID(value.get()) != CFDictionaryGetTypeID()) return false;
  // The walk is this function's own copy, but the map it points to is the caller's, so usable
  // entries stay there even when the answer is false.
  CFDictionaryApplyFunction(static_cast<CFDictionaryRef>(value.get()), CollectEntry, &walk);
  return walk.allValid;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes beyond ASCII have where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// $HOME in a user-dirs.dirs value, as xdg-user-dir expands it.
std::string ExpandHome(std::string value, const std::string& home) {
  if (value.starts_with("$HOME")) value = home + value.substr(5);
  return value;
}

}  // namespace

Settings DefaultSettings() {
  Settings settings;
  settings.resolutions = kDefaultResolutions;
  settings.modeByEvent = {{"z411", "Color"}, {"z412", "Gray"}};
  return settings;
}

Settings LoadSettings(std::string* problems) {
  Settings settings = DefaultSettings();
  {
    CFRef<CFStringRef> domain = MakeCFString(kReceiverDomain);
    // Brings in what was changed in storage since the last load; without it a long-running process
    // could go on with cached values.
    CFPreferencesAppSynchronize(domain.get());
  }
  if (CFRef<CFPropertyListRef> value = Copy("Device")) {
    if (std::optional<std::string> text = StringValue(value.get())) {
      settings.device = *text;
    } else {
      Problem(problems, "the setting \"Device\" is not a string; it is ignored");
    }
  }
  if (!ReadDictionary("NetworkDevices", {&settings.networkDevices, nullptr})) {
    Problem(problems,
            "the setting \"NetworkDevices\" is not a dictionary of address strings to device names; "
            "only its usable entries count");
  }
  std::map<long, long> resolutions;
  if (!ReadDictionary("Resolutions", {nullptr, &resolutions})) {
    Problem(problems,
            "the setting \"Resolutions\" is not a dictionary of panel values (\"1\", \"2\" …) to dpi "
            "numbers; only its usable entries count");
  }
  // Stored resolutions replace the whole table: with just "3" = 400 stored, panel value 1 no
  // longer gives 75 but the default resolution. With no usable entry the built-in table stays.
  if (!resolutions.empty()) settings.resolutions = resolutions;
  if (CFRef<CFPropertyListRef> value = Copy("DefaultResolution")) {
    std::optional<long> number = NumberValue(value.get());
    if (number && *number > 0) {
      settings.defaultResolution = *number;
    } else {
      Problem(problems, "the setting \"DefaultResolution\" is not a positive number; 300 dpi is used");
    }
  }
  std::map<std::string, std::string> modes;
  if (!ReadDictionary("ModeByEvent", {&modes, nullptr})) {
    Problem(problems,
            "the setting \"ModeByEvent\" is not a dictionary of event IDs to mode names; only its "
            "usable entries count");
  }
  // Modes are merged instead: storing an entry for "z412" alone leaves "z411" at "Color".
  for (const auto& [event, mode] : modes) settings.modeByEvent[event] = mode;
  if (CFRef<CFPropertyListRef> value = Copy("FileFormat")) {
    // A value that is not a string becomes "" and so ends in the problem branch. Case does not
    // matter.
    std::string format = Lower(StringValue(value.get()).value_or(""));
    if (format == "png") {
      settings.fileFormat = FileFormat::kPng;
    } else if (format == "pdf") {
      settings.fileFormat = FileFormat::kPdf;
    } else {
      Problem(problems, "the setting \"FileFormat\" is neither \"PNG\" nor \"PDF\"; PNG is used");
    }
  }
  if (CFRef<CFPropertyListRef> value = Copy("ScanFolder")) {
    std::optional<std::string> folder = StringValue(value.get());
    if (folder && !folder->empty() && folder->front() == '/') {
      settings.scanFolder = *folder;
    } else if (folder && folder->starts_with("~/")) {
      const char* home = std::getenv("HOME");
      // Only the tilde is cut off, so the slash after it joins HOME to the rest.
      settings.scanFolder = std::string(home != nullptr ? home : "") + folder->substr(1);
    } else {
      Problem(problems, "the setting \"ScanFolder\" is not an absolute path; the pictures folder is used");
    }
  }
  if (CFRef<CFPropertyListRef> value = Copy("ScanArea")) {
    bool valid = false;
    std::optional<std::string> text = StringValue(value.get());
    // A value that is not a string leaves valid at false and is reported. "device" is valid and
    // gives no area, which is stored as such.
    std::optional<ScanArea> area = text ? ParseScanArea(*text, &valid) : std::nullopt;
    if (valid) {
      settings.scanArea = area;
    } else {
      Problem(problems,
              "the setting \"ScanArea\" is not \"device\", \"A4\", \"Letter\", \"Legal\" or "
              "WIDTHxHEIGHT in millimetres; the device's own area is used");
    }
  }
  if (CFRef<CFPropertyListRef> value = Copy("QueueLimit")) {
    std::optional<long> number = NumberValue(value.get());
    if (number && *number >= 0 && *number <= 1000) {
      settings.queueLimit = *number;
    } else {
      Problem(problems, "the setting \"QueueLimit\" is not a number from 0 to 1000; 8 is used");
    }
  }
  return settings;
}

// With the built-in table, 3 gives 300, while -1 for an absent parameter has no entry and gives
// the default resolution.
long ResolutionFor(const Settings& settings, long rsln) {
  auto found = settings.resolutions.find(rsln);
  return found != settings.resolutions.end() ? found->second : settings.defaultResolution;
}

// The table is keyed by the ID's four characters, as they are written in the preferences.
std::string ModeFor(const Settings& settings, OSType eventID) {
  auto found = settings.modeByEvent.find(FourCharText(eventID));
  return found != settings.modeByEvent.end() ? found->second : "Color";
}

// An empty result has two meanings, told apart by valid: true for the device's own area, false for
// text that could not be read.
std::optional<ScanArea> ParseScanArea(const std::string& text, bool* valid) {
  *valid = true;
  std::string lower = Lower(text);
  if (lower.empty() || lower == "device") return std::nullopt;
  if (lower == "a4") return ScanArea{210, 297};
  if (lower == "a5") return ScanArea{148, 210};
  if (lower == "letter") return ScanArea{215.9, 279.4};
  if (lower == "legal") return ScanArea{215.9, 355.6};
  // A size is split at the first x: "210x297.5" gives 210 and 297.5. Each half must be a number to
  // its end, and the range test also turns away zero, negative and infinite sizes.
  size_t x = lower.find('x');
  if (x != std::string::npos) {
    char* end = nullptr;
    std::string width = lower.substr(0, x);
    std::string height = lower.substr(x + 1);
    double w = std::strtod(width.c_str(), &end);
    bool widthOk = !width.empty() && *end == '\0';
    double h = std::strtod(height.c_str(), &end);
    bool heightOk = !height.empty() && *end == '\0';
    if (widthOk && heightOk && w > 0 && h > 0 && w < 10000 && h < 10000) return ScanArea{w, h};
  }
  *valid = false;
  return std::nullopt;
}

std::string DefaultScanFolder() {
  const char* homeVariable = std::getenv("HOME");
  std::string home = homeVariable != nullptr ? homeVariable : "";
  const char* configVariable = std::getenv("XDG_CONFIG_HOME");
  // A relative path counts as unset, as the XDG base directory rules ask.
  std::string config = configVariable != nullptr && configVariable[0] == '/' ? configVariable : home + "/.config";
  // Without a setting, xdg-user-dir answers the home folder itself.
  std::string pictures = home;
  std::ifstream dirs(config + "/user-dirs.dirs");
  // A missing file simply yields no lines, and the home folder stands. When several lines match,
  // the last usable one wins.
  for (std::string line; std::getline(dirs, line);) {
    const std::string prefix = "XDG_PICTURES_DIR=";
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    // With a home of /home/me, the quoted value "$HOME/Pictures/" loses its quotes, becomes
    // /home/me/Pictures/ and then drops the last slash, so the function answers
    // /home/me/Pictures/Scans.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    value = ExpandHome(value, home);
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    // A value that is still relative after the expansion is passed over, keeping what was found
    // before.
    if (!value.empty() && value.front() == '/') pictures = value;
  }
  return pictures + "/Scans";
}

}  // namespace scanreceiver
