// NSApplication, NSApplicationMain, the class registry and the main
// interface file.
#include <Cocoa/NSApplication.h>
#include <Cocoa/NSBundle.h>
#include <plist/plist.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "prefs/Plist.h"

NSApplication* NSApp = nullptr;

namespace {

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, NSClassAllocator>& Registry() {
  static std::map<std::string, NSClassAllocator> registry;
  return registry;
}

std::string StringValue(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string value = text != nullptr ? text : "";
  std::free(text);
  return value;
}

// The class names the interface file lists, in order; nothing when the file
// cannot be read or is not such a list.
std::optional<std::vector<std::string>> ReadInterfaceFile(const std::string& path) {
  std::optional<std::string> bytes = platform::prefs::ReadPlistBytes(path);
  if (!bytes) return std::nullopt;
  platform::prefs::Plist root = platform::prefs::ParseDictionary(*bytes);
  plist_t parsed = root.get();
  if (parsed == nullptr || plist_get_node_type(parsed) != PLIST_DICT) return std::nullopt;
  plist_t objects = plist_dict_get_item(parsed, "Objects");
  if (objects == nullptr || plist_get_node_type(objects) != PLIST_ARRAY) return std::nullopt;
  std::vector<std::string> classes;
  for (uint32_t i = 0; i < plist_array_get_size(objects); ++i) {
    plist_t object = plist_array_get_item(objects, i);
    if (object == nullptr || plist_get_node_type(object) != PLIST_DICT) return std::nullopt;
    std::string name = StringValue(plist_dict_get_item(object, "Class"));
    if (name.empty()) return std::nullopt;
    classes.push_back(name);
  }
  return classes;
}

}  // namespace

BOOL PlatformRegisterClass(const char* className, NSClassAllocator allocate) {
  if (className == nullptr || allocate == nullptr) return NO;
  std::lock_guard lock(RegistryMutex());
  Registry()[className] = allocate;
  return YES;
}

id PlatformAllocObjectOfClass(const char* className) {
  if (className == nullptr) return nullptr;
  NSClassAllocator allocate = nullptr;
  {
    std::lock_guard lock(RegistryMutex());
    auto found = Registry().find(className);
    if (found == Registry().end()) return nullptr;
    allocate = found->second;
  }
  return allocate();
}

NSApplication* NSApplication::sharedApplication() {
  static NSApplication* const application = [] {
    NSApplication* made = Allocate<NSApplication>();
    made->MakePermanent();
    return made;
  }();
  NSApp = application;
  return application;
}

void NSApplication::run() {
  // Nothing in this subset delivers events; the process waits for the signal
  // or the terminate: that ends it.
  while (true) pause();
}

void NSApplication::terminate(id) {
  std::fflush(nullptr);
  std::exit(0);
}

int NSApplicationMain(int, char*[]) {
  NSApplication::sharedApplication();
  // A child's output pipe outlives this application; once nobody reads it, a
  // write must fail with EPIPE rather than end the child, which inherits this.
  signal(SIGPIPE, SIG_IGN);

  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  NSBundle* bundle = NSBundle::mainBundle();
  if (bundle == nullptr || bundle->resourcePath() == nullptr) return 2;
  NSString* interfaceName = bundle->objectForInfoDictionaryKey(NSSTR("NSMainNibFile"));
  std::string name = interfaceName != nullptr ? interfaceName->UTF8String() : "MainMenu";
  std::optional<std::vector<std::string>> classes =
      ReadInterfaceFile(std::string(bundle->resourcePath()->UTF8String()) + "/" + name + ".interface");
  if (!classes) return 3;
  for (const std::string& className : *classes) {
    std::lock_guard lock(RegistryMutex());
    if (!Registry().contains(className)) return 4;
  }
  // The objects of the interface belong to the application for its whole life.
  for (const std::string& className : *classes) PlatformAllocObjectOfClass(className.c_str())->init();
  pool->drain();
  NSApp->run();
  return 0;
}
