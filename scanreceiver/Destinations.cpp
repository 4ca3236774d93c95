#include "Destinations.h"

#include "Usage.h"

#include <Carbon/Files.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "CFText.h"
#include "Settings.h"

namespace scanreceiver {
namespace {

CFStringRef KestrioDomain() { return CFSTR("com.brevock.aio.kestrio.2007"); }

constexpr OSType kUnknownSignature = 0x3F3F3F3F;  // '????': not a bundle with a creator

// The panel's name of an entry: its "OpName" without ".app", else its name.
std::string PanelName(KestrioPrefs& prefs, CFIndex index) {
  CFStringRef name = prefs.GetOpName(index);
  if (name == nullptr) name = prefs.GetApplicationName(index);
  std::string text = Utf8(name);
  if (text.ends_with(".app")) text.resize(text.size() - 4);
  return text;
}

std::string LocationPath(KestrioPrefs& prefs, CFIndex index) {
  CFRef<CFURLRef> url(prefs.CopyApplicationURL(index));
  if (!url) return "";
  CFRef<CFStringRef> path(CFURLCopyFileSystemPath(url.get(), kCFURLPOSIXPathStyle));
  return Utf8(path.get());
}

// Where this machine's own calls reach the file at a platform path, as the
// layer resolves it under the system root (the launch does the same); ""
// when nothing is there.
std::string HostPath(const std::string& platformPath) {
  CFRef<CFStringRef> path = MakeCFString(platformPath);
  if (!path) return "";
  CFRef<CFURLRef> url(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path.get(), kCFURLPOSIXPathStyle, false));
  FSRef ref{};
  if (!url || !CFURLGetFSRef(url.get(), &ref)) return "";
  UInt8 host[PATH_MAX];
  if (FSRefMakePath(&ref, host, sizeof host) != noErr) return "";
  return reinterpret_cast<const char*>(host);
}

std::string LaunchProblem(OSErr err, const std::string& name) {
  switch (err) {
    case fnfErr:
      return "the application \"" + name + "\" is not installed where the list says";
    case platformNotExecutableErr:
      return "the application \"" + name + "\" cannot be run (it is not an executable program)";
    case platformNoBundleExecutableErr:
      return "the application \"" + name + "\" is a bundle without a program to run";
    default:
      return "the application \"" + name + "\" could not be started (error " + std::to_string(err) + ")";
  }
}

// Parses a whole non-negative number.
bool ParseIndex(const std::string& text, long* index) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || value < 0) return false;
  *index = value;
  return true;
}

size_t Utf16Units(const std::string& text) {
  CFRef<CFStringRef> string = MakeCFString(text);
  return string ? static_cast<size_t>(CFStringGetLength(string.get())) : text.size();
}

void PrintList(FILE* out) {
  std::vector<DestinationRow> rows = ListDestinations();
  for (const DestinationRow& row : rows) {
    std::fprintf(out, "%2d  %-16s", row.index, row.panelName.c_str());
    if (row.index >= kFirstApplication) {
      std::fprintf(out, "  %s  %s%s", row.applicationName.c_str(), row.location.c_str(),
                   row.panelShowsIt ? "" : "  (not on the panel: it shows 18 applications)");
    } else {
      std::fprintf(out, "  (fixed)");
    }
    std::fputc('\n', out);
  }
}

void PrintPanelHint(FILE* out) {
  std::fprintf(out,
               "The panel shows the new list once buttonmonitor sends it again: unplug the device and plug it in "
               "(or restart buttonmonitor), or press the panel's destination-list button.\n");
}

int Usage(FILE* err, const std::string& problem) { return brevock::BadUsage(kUsage, problem, err); }

// The entry index of a panel index, or -1 with a message.
CFIndex EntryIndex(const std::string& text, DestinationList& list, FILE* err) {
  long index = 0;
  if (!ParseIndex(text, &index)) {
    std::fprintf(err, "scanreceiver: \"%s\" is not a destination number\n", text.c_str());
    return -1;
  }
  if (index < kFirstApplication) {
    std::fprintf(err, "scanreceiver: destination %ld is one of the two fixed ones, which cannot be changed\n", index);
    return -1;
  }
  if (index - kFirstApplication >= list.GetApplicationCount()) {
    std::fprintf(err, "scanreceiver: there is no destination %ld (the list ends at %d)\n", index,
                 kFirstApplication + list.GetApplicationCount() - 1);
    return -1;
  }
  return index - kFirstApplication;
}

// An application bundle's name and creator from its Info.plist.
void BundleFacts(const std::string& platformPath, std::string* name, OSType* signature) {
  CFRef<CFStringRef> path = MakeCFString(platformPath);
  CFRef<CFURLRef> url(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path.get(), kCFURLPOSIXPathStyle, true));
  if (!url) return;
  CFRef<CFBundleRef> bundle(CFBundleCreate(kCFAllocatorDefault, url.get()));
  if (!bundle) return;
  if (const auto* bundleName =
          static_cast<CFStringRef>(CFBundleGetValueForInfoDictionaryKey(bundle.get(), CFSTR("CFBundleName")));
      bundleName != nullptr && CFGetTypeID(bundleName) == CFStringGetTypeID() && name->empty()) {
    *name = Utf8(bundleName);
  }
  if (const auto* creator =
          static_cast<CFStringRef>(CFBundleGetValueForInfoDictionaryKey(bundle.get(), CFSTR("CFBundleSignature")));
      creator != nullptr && CFGetTypeID(creator) == CFStringGetTypeID()) {
    if (OSType code = SignatureFromString(creator); code != 0) *signature = code;
  }
}

int AddCommand(const std::vector<std::string>& arguments, FILE* out, FILE* err) {
  std::string path;
  std::string name;
  std::string panelName;
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--name" || arguments[i] == "--panel-name") {
      if (i + 1 >= arguments.size()) return Usage(err, arguments[i] + " needs a value");
      (arguments[i] == "--name" ? name : panelName) = arguments[i + 1];
      ++i;
    } else if (arguments[i].starts_with("--")) {
      return Usage(err, "unknown option " + arguments[i]);
    } else if (path.empty()) {
      path = arguments[i];
    } else {
      return Usage(err, "add takes one path; unexpected " + arguments[i]);
    }
  }
  if (path.empty()) return Usage(err, "add needs the path of an application");
  if (path.front() != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      std::fprintf(err, "scanreceiver: cannot tell the current folder, to complete %s\n", path.c_str());
      return 1;
    }
    path = std::string(cwd) + "/" + path;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  struct stat info {};
  if (stat(HostPath(path).c_str(), &info) != 0) {
    std::fprintf(err, "scanreceiver: %s does not exist\n", path.c_str());
    return 1;
  }
  bool bundle = S_ISDIR(info.st_mode);
  if (!bundle && (!S_ISREG(info.st_mode) || access(HostPath(path).c_str(), X_OK) != 0)) {
    std::fprintf(err, "scanreceiver: %s is neither an application bundle nor an executable program\n", path.c_str());
    return 1;
  }
  OSType signature = kUnknownSignature;
  if (bundle) BundleFacts(path, &name, &signature);
  if (name.empty()) {
    name = path.substr(path.rfind('/') + 1);
    if (name.ends_with(".app")) name.resize(name.size() - 4);
  }

  DestinationList list;
  list.Synchronize();
  CFRef<CFStringRef> pathString = MakeCFString(path);
  CFRef<CFStringRef> nameString = MakeCFString(name);
  if (!pathString || !nameString) {
    std::fprintf(err, "scanreceiver: the path or the name is not valid UTF-8\n");
    return 1;
  }
  CFRef<CFURLRef> url(
      CFURLCreateWithFileSystemPath(kCFAllocatorDefault, pathString.get(), kCFURLPOSIXPathStyle, bundle));
  if (list.ContainsApplicationURL(url.get(), signature)) {
    std::fprintf(err, "scanreceiver: %s is in the list already\n", path.c_str());
    return 1;
  }
  CFMutableDictionaryRef entry = nullptr;
  if (!list.AddApplication(nameString.get(), url.get(), signature, nullptr, &entry)) {
    std::fprintf(err, "scanreceiver: the list could not be changed\n");
    return 1;
  }
  if (!panelName.empty()) {
    CFRef<CFStringRef> opName = MakeCFString(panelName);
    list.SetOpName(list.FindApplicationEntry(entry), opName.get());
  }
  if (!panelName.empty() && Utf16Units(panelName) > static_cast<size_t>(kPanelNameUnits)) {
    std::fprintf(out, "Note: the panel shows only the first %d characters of \"%s\".\n", kPanelNameUnits,
                 panelName.c_str());
  }
  PrintList(out);
  PrintPanelHint(out);
  return 0;
}

}  // namespace

// The class keeps its domain without a reference; a constant string lives as
// long as the program.
DestinationList::DestinationList() : KestrioPrefs(true, KestrioDomain()) {}

DestinationList::~DestinationList() = default;

bool DestinationList::SetOpName(CFIndex index, CFStringRef opName) {
  CFMutableArrayRef list = GetMutableApplicationList();
  CFDictionaryRef entry = GetApplicationEntry(index);
  if (list == nullptr || entry == nullptr) return false;
  CFRef<CFMutableDictionaryRef> copy(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, entry));
  if (opName != nullptr) {
    CFDictionarySetValue(copy.get(), kKestrioKeyOpName, opName);
  } else {
    CFDictionaryRemoveValue(copy.get(), kKestrioKeyOpName);
  }
  CFArraySetValueAtIndex(list, index, copy.get());
  CFPreferencesSetAppValue(kKestrioKeyApplicationList, list, KestrioDomain());
  return Synchronize();
}

Destination ResolveDestination(int32_t index) {
  Destination destination;
  if (index == kScanToFile) {
    destination.kind = Destination::Kind::kFile;
    destination.name = "Scan to File";
    return destination;
  }
  if (index == kToClipboard) {
    destination.kind = Destination::Kind::kClipboard;
    destination.name = "To Clipboard";
    return destination;
  }
  if (index < 0) {
    destination.error = "the panel asked for destination " + std::to_string(index) + ", which does not exist";
    return destination;
  }
  KestrioPrefs prefs(false, KestrioDomain());
  prefs.Synchronize();
  CFIndex entry = index - kFirstApplication;
  if (entry >= prefs.GetApplicationCount()) {
    destination.error = "the panel asked for destination " + std::to_string(index) + ", but the list has " +
                        std::to_string(kFirstApplication + prefs.GetApplicationCount()) +
                        " (the panel may show an older list; see `scanreceiver destinations list`)";
    return destination;
  }
  destination.name = PanelName(prefs, entry);
  OSErr err = prefs.GetApplicationFSSpec(entry, &destination.application);
  if (err != noErr) {
    destination.error = LaunchProblem(fnfErr, destination.name) + " (" + LocationPath(prefs, entry) + ")";
    return destination;
  }
  destination.kind = Destination::Kind::kApplication;
  return destination;
}

std::string OpenWithApplication(const Destination& destination, const std::string& filePath) {
  FSSpec spec = destination.application;
  LaunchParamBlockRec block{};
  block.launchBlockID = extendedBlock;
  block.launchEPBLength = extendedBlockLen;
  block.launchControlFlags = launchContinue | launchNoFileFlags;
  block.launchAppSpec = &spec;
  const char* arguments[] = {filePath.c_str()};
  OSErr err = PlatformLaunchApplicationWithArguments(&block, arguments, 1);
  return err == noErr ? std::string() : LaunchProblem(err, destination.name);
}

std::vector<DestinationRow> ListDestinations() {
  std::vector<DestinationRow> rows = {{kScanToFile, "Scan to File", "", "", true},
                                      {kToClipboard, "To Clipboard", "", "", true}};
  KestrioPrefs prefs(false, KestrioDomain());
  prefs.Synchronize();
  UInt16 count = prefs.GetApplicationCount();
  for (CFIndex entry = 0; entry < count; ++entry) {
    rows.push_back({static_cast<int>(entry) + kFirstApplication, PanelName(prefs, entry),
                    Utf8(prefs.GetApplicationName(entry)), LocationPath(prefs, entry), entry < kPanelApplications});
  }
  return rows;
}

int RunDestinationsCommand(const std::vector<std::string>& arguments, FILE* out, FILE* err) {
  if (arguments.empty()) return Usage(err, "destinations needs list, add, remove or rename");
  const std::string& verb = arguments[0];
  if (verb == "list" && arguments.size() == 1) {
    PrintList(out);
    return 0;
  }
  if (verb == "add") return AddCommand(arguments, out, err);
  if (verb == "remove" && arguments.size() == 2) {
    DestinationList list;
    list.Synchronize();
    CFIndex entry = EntryIndex(arguments[1], list, err);
    if (entry < 0) return 1;
    list.RemoveApplicationEntry(list.GetApplicationEntry(entry));
    PrintList(out);
    PrintPanelHint(out);
    return 0;
  }
  if (verb == "rename" && arguments.size() == 3) {
    DestinationList list;
    list.Synchronize();
    CFIndex entry = EntryIndex(arguments[1], list, err);
    if (entry < 0) return 1;
    CFRef<CFStringRef> opName = MakeCFString(arguments[2]);
    if (!opName || arguments[2].empty()) {
      std::fprintf(err, "scanreceiver: the panel name must be non-empty UTF-8 text\n");
      return 1;
    }
    list.SetOpName(entry, opName.get());
    if (Utf16Units(arguments[2]) > static_cast<size_t>(kPanelNameUnits)) {
      std::fprintf(out, "Note: the panel shows only the first %d characters of \"%s\".\n", kPanelNameUnits,
                   arguments[2].c_str());
    }
    PrintList(out);
    PrintPanelHint(out);
    return 0;
  }
  if (verb == "list" || verb == "remove" || verb == "rename") {
    return Usage(err, verb + (verb == "list"     ? " takes nothing more"
                              : verb == "remove" ? " takes one INDEX"
                                                 : " takes INDEX and OPNAME"));
  }
  return Usage(err, "unknown destinations command " + verb);
}

std::string CreateDefaultDestinations() {
  CFPreferencesAppSynchronize(KestrioDomain());
  CFRef<CFPropertyListRef> stored(CFPreferencesCopyAppValue(kKestrioKeyApplicationList, KestrioDomain()));
  if (stored) return "the destination list exists already; it is left as it is";

  // Programs that open an image given as their argument, most general first:
  // xdg-open hands it to whatever the desktop's image viewer is.
  struct Known {
    const char* path;
    const char* name;
    const char* panelName;
  };
  const Known known[] = {
      {"/usr/bin/xdg-open", "Default image viewer", "Image Viewer"},
      {"/usr/bin/gimp", "GIMP", "GIMP"},
  };
  DestinationList list;
  list.Synchronize();
  // The first list access stores an empty list when there is none.
  list.GetApplicationCount();
  std::string added;
  for (const Known& candidate : known) {
    if (access(HostPath(candidate.path).c_str(), X_OK) != 0) continue;
    CFRef<CFStringRef> path = MakeCFString(candidate.path);
    CFRef<CFStringRef> name = MakeCFString(candidate.name);
    CFRef<CFURLRef> url(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path.get(), kCFURLPOSIXPathStyle, false));
    CFMutableDictionaryRef entry = nullptr;
    if (!list.AddApplication(name.get(), url.get(), kUnknownSignature, nullptr, &entry)) continue;
    CFRef<CFStringRef> panelName = MakeCFString(candidate.panelName);
    list.SetOpName(list.FindApplicationEntry(entry), panelName.get());
    added += (added.empty() ? "" : ", ") + std::string(candidate.panelName);
  }
  return added.empty() ? "created an empty destination list (no known image application was found)"
                       : "created the destination list with " + added;
}

}  // namespace scanreceiver
