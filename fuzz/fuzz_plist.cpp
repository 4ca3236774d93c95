// Reading preference files: the bytes of a domain file (XML or binary
// property list, or anything else) are parsed as the preference engine and
// the bundle code parse them, turned into CF objects and back, and then read
// and merged by a real domain-file engine in a sandbox home. The CF form must
// hold exactly the file's values; the engine must see the same keys and
// values, keep every one of them when it writes a change of its own, and
// write a file that reads back the same. The measure taken before parsing
// must never find less nesting than libplist builds.
#include <CoreFoundation/CoreFoundation.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "prefs/CFPlist.h"
#include "prefs/DomainFile.h"
#include "prefs/Plist.h"

namespace {

namespace prefs = platform::prefs;

constexpr const char* kWrittenKey = "fuzz.written";

std::string directory;
std::string path;

void WriteDomainFile(const uint8_t* data, size_t size) {
  std::string temporary = path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, data, size) == static_cast<ssize_t>(size));
  close(fd);
  FUZZ_CHECK(rename(temporary.c_str(), path.c_str()) == 0);
}

std::vector<std::string> KeysOf(plist_t dictionary) {
  std::vector<std::string> keys;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(dictionary, &iter);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dictionary, iter, &key, &value);
    if (key == nullptr) break;
    keys.emplace_back(key);
    std::free(key);
  }
  std::free(iter);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The engine's view of the domain must be exactly the parsed dictionary
// (empty when the file did not parse).
void ExpectEngineSees(prefs::DomainFile& file, plist_t dictionary) {
  std::vector<std::string> keys = file.CopyKeys();
  std::vector<std::string> expected = dictionary != nullptr ? KeysOf(dictionary) : std::vector<std::string>{};
  FUZZ_CHECK(keys == expected);
  for (const std::string& key : keys) {
    prefs::Plist value = file.CopyValue(key);
    FUZZ_CHECK(value && prefs::PlistEqual(value.get(), plist_dict_get_item(dictionary, key.c_str())));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  directory = fuzzing::MakeSandbox().home + "/Library/Preferences";
  path = directory + "/com.brevock.fuzz.plist";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::LiveCounts live;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The measure against what libplist builds: lists it lets through must
  // not nest deeper than it found. Lists it refuses are never handed to
  // libplist (too deep ones would make it recurse).
  prefs::PlistShape shape = prefs::MeasurePlist(bytes);
  if (shape.fault == prefs::PlistFault::kNone) {
    plist_t built = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(size), &built);
    prefs::Plist owned(built);
    if (owned) FUZZ_CHECK(prefs::PlistNesting(owned.get()) <= shape.nesting);
  }

  // In memory, as the bundle code reads an Info.plist.
  prefs::Plist root = prefs::ParseDictionary(bytes);
  if (root) {
    CFTypeRef object = prefs::CFFromPlist(root.get());
    if (object != nullptr) {
      FUZZ_CHECK(CFGetTypeID(object) == CFDictionaryGetTypeID());
      prefs::Plist back = prefs::PlistFromCF(object);
      FUZZ_CHECK(back && prefs::PlistEqual(root.get(), back.get()));
      CFRelease(object);
    }
  }

  // As a domain file on disk.
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  std::filesystem::create_directories(directory, ignored);
  WriteDomainFile(data, size);
  {
    prefs::DomainFile file(path);
    ExpectEngineSees(file, root.get());
    // A change of our own is merged into what is there.
    file.SetValue(kWrittenKey, prefs::Plist(plist_new_uint(1)));
    FUZZ_CHECK(file.Synchronize());
  }
  prefs::Plist expected(root ? plist_copy(root.get()) : plist_new_dict());
  plist_dict_set_item(expected.get(), kWrittenKey, plist_new_uint(1));
  {
    prefs::DomainFile reread(path);
    ExpectEngineSees(reread, expected.get());
  }
  live.ExpectUnchanged();
  return 0;
}
