#include "bundle/Bundle.h"

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFString.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/CFRef.h"
#include "base/Fail.h"
#include "base/Paths.h"
#include "cf/Ref.h"
#include "cf/Strings.h"
#include "cf/Urls.h"
#include "prefs/CFPlist.h"

namespace platform {
namespace {

// No Info.plist of a real bundle comes near this; a larger file is not read.
constexpr std::uintmax_t kMaxInfoPlistBytes = std::uintmax_t{4} * 1024 * 1024;
// Deeper Info.plist values are not made immortal along with the main bundle.
constexpr int kMaxImmortalDepth = 64;

bool IsDirectory(const std::string& hostPath) {
  struct stat info {};
  return ::stat(hostPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsRegularFile(const std::string& hostPath) {
  struct stat info {};
  return ::stat(hostPath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> ReadSmallFile(const std::string& hostPath, std::uintmax_t limit) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(hostPath, error);
  if (error || size > limit) return std::nullopt;
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
  return bytes;
}

// The Info.plist's dictionary, or an empty one when the bundle has none or
// it does not parse.
CFDictionaryRef ReadInfoDictionary(const std::string& hostPath) {
  if (std::optional<std::string> bytes = ReadSmallFile(hostPath, kMaxInfoPlistBytes)) {
    if (prefs::Plist root = prefs::ParseDictionary(*bytes)) {
      CFRef<CFTypeRef> value(prefs::CFFromPlist(root.get()));
      if (value && CFGetTypeID(value.get()) == CFDictionaryGetTypeID())
        return static_cast<CFDictionaryRef>(value.Release());
    }
  }
  return CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                            &kCFTypeDictionaryValueCallBacks);
}

std::string Normalized(const std::string& hostPath) {
  std::string path = std::filesystem::path(hostPath).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Bundles by host path. An entry does not own its bundle: the bundle removes
// itself when its last reference goes. The map is never destroyed, so that a
// bundle released during process exit still finds it.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, BundleObject*> bundles;
};

Registry& TheRegistry() {
  static auto* registry = new Registry;
  return *registry;
}

// Takes a reference unless the last one is already being given back, in
// which case the bundle is about to be destroyed and must not be handed out.
bool TryRetain(BundleObject* bundle) {
  if (bundle->immortal) return true;
  long count = bundle->refCount.load(std::memory_order_relaxed);
  while (count > 0) {
    if (bundle->refCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// The bundle at a directory on this machine; urlPath is what its URLs carry.
BundleObject* CreateAtHostPath(const std::string& hostDirectory, const std::string& urlPath) {
  const std::string host = Normalized(hostDirectory);
  if (!IsDirectory(host)) return nullptr;
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto found = registry.bundles.find(host);
  if (found != registry.bundles.end() && TryRetain(found->second)) return found->second;
  const bool hasContents = IsDirectory(host + "/Contents");
  const std::string infoPath = hasContents ? host + "/Contents/Info.plist" : host + "/Info.plist";
  auto* bundle = New<BundleObject>(host, Normalized(urlPath), hasContents, ReadInfoDictionary(infoPath));
  // A dying bundle with the same path may still be listed; it removes its
  // entry only while the entry is still its own.
  registry.bundles[host] = bundle;
  return bundle;
}

// Makes a value and everything it holds live for the whole process, uncounted.
void MakeImmortalTree(CFTypeRef value, int depth) {
  if (value == nullptr || depth > kMaxImmortalDepth) return;
  MakeImmortal(const_cast<CFObject*>(AsObject(value)));
  if (CFGetTypeID(value) == CFArrayGetTypeID()) {
    const auto* array = static_cast<CFArrayRef>(value);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) MakeImmortalTree(CFArrayGetValueAtIndex(array, i), depth + 1);
  } else if (CFGetTypeID(value) == CFDictionaryGetTypeID()) {
    const auto* dictionary = static_cast<CFDictionaryRef>(value);
    const CFIndex count = CFDictionaryGetCount(dictionary);
    std::vector<const void*> keys(static_cast<size_t>(count));
    std::vector<const void*> values(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    for (CFIndex i = 0; i < count; ++i) {
      MakeImmortalTree(keys[static_cast<size_t>(i)], depth + 1);
      MakeImmortalTree(values[static_cast<size_t>(i)], depth + 1);
    }
  }
}

BundleObject* FindMainBundle() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return nullptr;
  std::filesystem::path directory = executable.parent_path();
  // …/X.app/Contents/MacOS/exe belongs to X.app; any other executable to
  // the directory it lies in.
  if (directory.filename() == "MacOS" && directory.parent_path().filename() == "Contents") {
    directory = directory.parent_path().parent_path();
  }
  const std::string host = Normalized(directory.string());
  // A program run from outside the system root (from the build tree, say)
  // still has a main bundle; its URLs then carry the path on this machine.
  std::string url = PlatformPath(host);
  if (url.empty()) url = host;
  BundleObject* bundle = CreateAtHostPath(host, url);
  if (bundle == nullptr) return nullptr;
  MakeImmortal(bundle);
  MakeImmortalTree(bundle->info, 0);
  return bundle;
}

CFURLRef CreateDirectoryURL(const std::string& path) { return CreateFileURL(path, true); }

}  // namespace

CFTypeID BundleObject::TypeID() {
  static const CFTypeID id = RegisterType("CFBundle");
  return id;
}

BundleObject::BundleObject(std::string host, std::string url, bool contents, CFDictionaryRef infoDictionary)
    : CFObject(TypeID()),
      hostPath(std::move(host)),
      urlPath(std::move(url)),
      hasContents(contents),
      info(infoDictionary) {}

BundleObject::~BundleObject() {
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.bundles.find(hostPath);
    if (found != registry.bundles.end() && found->second == this) registry.bundles.erase(found);
  }
  // A bundle given up while its code is still loaded takes the code with it;
  // nobody can reach that code through the bundle any more.
  library.Reset();
  CFRelease(info);
}

std::string BundleObject::Describe() const { return "<CFBundle " + hostPath + ">"; }

std::string BundleObject::HostItemPath(const std::string& name) const {
  return hostPath + (hasContents ? "/Contents/" : "/") + name;
}

std::string BundleObject::URLItemPath(const std::string& name) const {
  return urlPath + (hasContents ? "/Contents/" : "/") + name;
}

std::string BundleObject::ExecutableName() const {
  CFTypeRef name = CFDictionaryGetValue(info, CFSTR("CFBundleExecutable"));
  if (name != nullptr && CFGetTypeID(name) == CFStringGetTypeID()) {
    std::string text = Utf8(static_cast<CFStringRef>(name));
    // A name that climbs out of the MacOS folder is not an executable name.
    if (!text.empty() && text.find('/') == std::string::npos && text != "." && text != "..") return text;
    return std::string();
  }
  return std::filesystem::path(hostPath).stem().string();
}

BundleObject* GetBundle(CFBundleRef bundle) { return CastMutable<BundleObject>(bundle); }

}  // namespace platform

using platform::BundleObject;
using platform::GetBundle;

CFTypeID CFBundleGetTypeID(void) { return BundleObject::TypeID(); }

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
  if (platform::CallFails("CFBundleCreate") || bundleURL == nullptr) return nullptr;
  std::optional<std::string> path = platform::URLPath(bundleURL);
  if (!path || !path->starts_with('/')) return nullptr;
  BundleObject* bundle = platform::CreateAtHostPath(platform::HostPath(*path), *path);
  return platform::ToMutableRef<CFBundleRef>(bundle);
}

CFBundleRef CFBundleGetMainBundle(void) {
  static BundleObject* const mainBundle = platform::FindMainBundle();
  return platform::ToMutableRef<CFBundleRef>(mainBundle);
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle) {
  BundleObject* object = GetBundle(bundle);
  return object == nullptr ? nullptr : object->info;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
  BundleObject* object = GetBundle(bundle);
  if (object == nullptr || key == nullptr) return nullptr;
  return CFDictionaryGetValue(object->info, key);
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
  CFTypeRef identifier = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleIdentifier"));
  if (identifier == nullptr || CFGetTypeID(identifier) != CFStringGetTypeID()) return nullptr;
  return static_cast<CFStringRef>(identifier);
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
  BundleObject* object = GetBundle(bundle);
  return object == nullptr ? nullptr : platform::CreateDirectoryURL(object->urlPath);
}

CFURLRef CFBundleCopySharedSupportURL(CFBundleRef bundle) {
  BundleObject* object = GetBundle(bundle);
  return object == nullptr ? nullptr : platform::CreateDirectoryURL(object->URLItemPath("SharedSupport"));
}

CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle) {
  BundleObject* object = GetBundle(bundle);
  return object == nullptr ? nullptr : platform::CreateDirectoryURL(object->URLItemPath("Resources"));
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) {
  BundleObject* object = GetBundle(bundle);
  if (object == nullptr) return nullptr;
  const std::string name = object->ExecutableName();
  if (name.empty()) return nullptr;
  const std::string folder = object->hasContents ? "MacOS/" : "";
  if (!platform::IsRegularFile(object->HostItemPath(folder + name))) return nullptr;
  return platform::CreateFileURL(object->URLItemPath(folder + name), false);
}
