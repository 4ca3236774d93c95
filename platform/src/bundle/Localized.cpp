// Localized strings from the bundle's Resources/<language>.lproj tables.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "bundle/Bundle.h"
#include "bundle/StringsTable.h"
#include "cf/Strings.h"

namespace {

// A table larger than this is not read: none of ours comes near it.
constexpr std::uintmax_t kMaxTableBytes = std::uintmax_t{8} * 1024 * 1024;

// The languages to try, best first: the user's language from the locale
// variables ("de_DE.UTF-8" gives "de", then "de_DE"), then English under its
// two usual folder names.
std::vector<std::string> PreferredLanguages() {
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      locale = value;
      break;
    }
  }
  locale = locale.substr(0, locale.find_first_of(".@"));
  std::vector<std::string> languages;
  auto add = [&languages](const std::string& language) {
    // A name that could leave the Resources folder is no language.
    if (language.empty() || language.find('/') != std::string::npos || language == "..") return;
    for (const std::string& known : languages) {
      if (known == language) return;
    }
    languages.push_back(language);
  };
  if (locale != "C" && locale != "POSIX") {
    add(locale.substr(0, locale.find('_')));
    add(locale);
  }
  add("en");
  add("English");
  return languages;
}

std::optional<std::string> ReadTable(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kMaxTableBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

}  // namespace

CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key, CFStringRef value, CFStringRef tableName) {
  platform::BundleObject* object = platform::GetBundle(bundle);
  if (object == nullptr || key == nullptr) return nullptr;
  const std::string table = tableName == nullptr ? "Localizable" : platform::Utf8(tableName);
  if (!table.empty() && table.find('/') == std::string::npos) {
    const std::u16string wanted = platform::Utf16(key);
    const std::string resources = object->HostItemPath("Resources") + "/";
    // Each language's table is asked in turn, so a key that a translation
    // lacks still gets its English text.
    for (const std::string& language : PreferredLanguages()) {
      std::optional<std::string> bytes = ReadTable(resources + language + ".lproj/" + table + ".strings");
      if (!bytes) continue;
      const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
      platform::StringsTable parsed = platform::ParseStringsTable(std::span(data, bytes->size()));
      auto found = parsed.entries.find(wanted);
      if (found != parsed.entries.end()) {
        const auto* units = reinterpret_cast<const UniChar*>(found->second.data());
        return CFStringCreateWithCharacters(kCFAllocatorDefault, units, static_cast<CFIndex>(found->second.size()));
      }
    }
  }
  if (value != nullptr && CFStringGetLength(value) > 0) return static_cast<CFStringRef>(CFRetain(value));
  return static_cast<CFStringRef>(CFRetain(key));
}
