// defaults: looks at and changes preference domains of the current user from
// the command line, through the public CFPreferences calls.
//
//   defaults [-currentHost] read DOMAIN [KEY]
//   defaults [-currentHost] write DOMAIN KEY VALUE
//   defaults [-currentHost] delete DOMAIN [KEY]
//
// Exit status: 0 done, 1 the domain or key does not exist or could not be
// written, 2 bad usage.
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <strings.h>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: defaults [-currentHost] read DOMAIN [KEY]\n"
    "       defaults [-currentHost] write DOMAIN KEY VALUE\n"
    "       defaults [-currentHost] delete DOMAIN [KEY]\n"
    "\n"
    "VALUE is one of:\n"
    "  -string TEXT | -int NUMBER | -float NUMBER | -bool true|false|yes|no|1|0\n"
    "  -array [ELEMENT ...]   each ELEMENT a plain string or one of the typed values above\n"
    "  -dict [KEY ELEMENT ...] each KEY a string, each ELEMENT as for -array\n"
    "  TEXT                   a plain string\n";

constexpr int kUsageError = 2;
constexpr int kNotFound = 1;

// Gives back one CF reference at the end of a scope.
class Owned {
 public:
  explicit Owned(CFTypeRef ref = nullptr) : ref_(ref) {}
  ~Owned() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  CFTypeRef get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  CFTypeRef ref_;
};

CFStringRef MakeString(const std::string& text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

std::string Utf8(CFStringRef string) {
  CFRange all = CFRangeMake(0, CFStringGetLength(string));
  CFIndex size = 0;
  CFStringGetBytes(string, all, kCFStringEncodingUTF8, '?', false, nullptr, 0, &size);
  std::string text(static_cast<size_t>(size), '\0');
  CFStringGetBytes(string, all, kCFStringEncodingUTF8, '?', false, reinterpret_cast<UInt8*>(text.data()), size,
                   nullptr);
  return text;
}

int Usage(const char* problem = nullptr) {
  if (problem != nullptr) std::fprintf(stderr, "defaults: %s\n", problem);
  std::fputs(kUsage, stderr);
  return kUsageError;
}

// ---- Values from the command line ----

std::optional<SInt64> ParseInteger(const std::string& text) {
  SInt64 value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseReal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  if (*end != '\0' || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<bool> ParseBoolean(const std::string& text) {
  for (const char* yes : {"true", "yes", "1"}) {
    if (strcasecmp(text.c_str(), yes) == 0) return true;
  }
  for (const char* no : {"false", "no", "0"}) {
    if (strcasecmp(text.c_str(), no) == 0) return false;
  }
  return std::nullopt;
}

bool IsTypeFlag(const std::string& word) {
  return word == "-string" || word == "-int" || word == "-integer" || word == "-float" || word == "-bool" ||
         word == "-boolean";
}

// One scalar value starting at args[pos]: a typed pair or a plain string.
// Advances pos past it. Null, with a message printed, when it is malformed.
CFTypeRef ParseScalar(std::span<const std::string> args, size_t& pos) {
  const std::string& word = args[pos];
  if (!IsTypeFlag(word)) {
    ++pos;
    return MakeString(word);
  }
  if (pos + 1 >= args.size()) {
    std::fprintf(stderr, "defaults: %s needs a value\n", word.c_str());
    return nullptr;
  }
  const std::string& text = args[pos + 1];
  pos += 2;
  if (word == "-string") return MakeString(text);
  if (word == "-int" || word == "-integer") {
    std::optional<SInt64> value = ParseInteger(text);
    if (!value) {
      std::fprintf(stderr, "defaults: not an integer: %s\n", text.c_str());
      return nullptr;
    }
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &*value);
  }
  if (word == "-float") {
    std::optional<double> value = ParseReal(text);
    if (!value) {
      std::fprintf(stderr, "defaults: not a number: %s\n", text.c_str());
      return nullptr;
    }
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &*value);
  }
  std::optional<bool> value = ParseBoolean(text);
  if (!value) {
    std::fprintf(stderr, "defaults: not a boolean (true, false, yes, no, 1, 0): %s\n", text.c_str());
    return nullptr;
  }
  return CFRetain(*value ? kCFBooleanTrue : kCFBooleanFalse);
}

// The whole VALUE part of a write; null, with a message printed, when it is
// malformed or followed by anything.
CFTypeRef ParseValue(std::span<const std::string> args) {
  if (args.empty()) {
    std::fputs("defaults: write needs a value\n", stderr);
    return nullptr;
  }
  if (args[0] == "-array") {
    CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (size_t pos = 1; pos < args.size();) {
      if (args[pos] == "-array") {
        std::fputs("defaults: arrays cannot be nested on the command line\n", stderr);
        CFRelease(array);
        return nullptr;
      }
      Owned element(ParseScalar(args, pos));
      if (!element) {
        CFRelease(array);
        return nullptr;
      }
      CFArrayAppendValue(array, element.get());
    }
    return array;
  }
  if (args[0] == "-dict") {
    CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                  &kCFTypeDictionaryValueCallBacks);
    for (size_t pos = 1; pos < args.size();) {
      if (args[pos] == "-array" || args[pos] == "-dict" || IsTypeFlag(args[pos]) || pos + 1 >= args.size()) {
        std::fputs("defaults: -dict takes pairs of a key and a plain or typed value\n", stderr);
        CFRelease(dictionary);
        return nullptr;
      }
      Owned key(MakeString(args[pos]));
      ++pos;
      Owned element(args[pos] == "-array" || args[pos] == "-dict" ? nullptr : ParseScalar(args, pos));
      if (!element) {
        if (args[pos] == "-array" || args[pos] == "-dict") std::fputs("defaults: -dict values cannot be nested\n", stderr);
        CFRelease(dictionary);
        return nullptr;
      }
      CFDictionarySetValue(dictionary, key.get(), element.get());
    }
    return dictionary;
  }
  size_t pos = 0;
  CFTypeRef value = ParseScalar(args, pos);
  if (value != nullptr && pos != args.size()) {
    std::fprintf(stderr, "defaults: unexpected argument after the value: %s\n", args[pos].c_str());
    CFRelease(value);
    return nullptr;
  }
  return value;
}

// ---- Printing in the old-style property-list notation ----

std::string Quoted(const std::string& text) {
  bool plain = !text.empty();
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '-' || c == ':' || c == '$' || c == '+')) {
      plain = false;
      break;
    }
  }
  if (plain) return text;
  std::string result = "\"";
  for (char c : text) {
    switch (c) {
      case '"': result += "\\\""; break;
      case '\\': result += "\\\\"; break;
      case '\n': result += "\\n"; break;
      case '\t': result += "\\t"; break;
      default: result += c;
    }
  }
  return result + "\"";
}

std::string NumberText(CFNumberRef number) {
  char buffer[64];
  if (CFNumberIsFloatType(number)) {
    double value = 0;
    CFNumberGetValue(number, kCFNumberFloat64Type, &value);
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
  }
  SInt64 value = 0;
  CFNumberGetValue(number, kCFNumberSInt64Type, &value);
  std::snprintf(buffer, sizeof buffer, "%" PRId64, value);
  return buffer;
}

void Describe(CFTypeRef value, int indent, bool topLevel, std::string& out);

void DescribeDictionary(CFDictionaryRef dictionary, int indent, std::string& out) {
  CFIndex count = CFDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count));
  std::vector<const void*> values(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  std::vector<std::pair<std::string, CFTypeRef>> entries;
  for (size_t i = 0; i < keys.size(); ++i) {
    entries.emplace_back(Utf8(static_cast<CFStringRef>(keys[i])), values[i]);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string pad(static_cast<size_t>(indent) * 4, ' ');
  out += "{\n";
  for (const auto& [key, value] : entries) {
    out += pad + "    " + Quoted(key) + " = ";
    Describe(value, indent + 1, false, out);
    out += ";\n";
  }
  out += pad + "}";
}

void DescribeArray(CFArrayRef array, int indent, std::string& out) {
  CFIndex count = CFArrayGetCount(array);
  std::string pad(static_cast<size_t>(indent) * 4, ' ');
  out += "(\n";
  for (CFIndex i = 0; i < count; ++i) {
    out += pad + "    ";
    Describe(CFArrayGetValueAtIndex(array, i), indent + 1, false, out);
    out += i + 1 < count ? ",\n" : "\n";
  }
  out += pad + ")";
}

void Describe(CFTypeRef value, int indent, bool topLevel, std::string& out) {
  CFTypeID type = CFGetTypeID(value);
  if (type == CFStringGetTypeID()) {
    std::string text = Utf8(static_cast<CFStringRef>(value));
    out += topLevel ? text : Quoted(text);
  } else if (type == CFNumberGetTypeID()) {
    out += NumberText(static_cast<CFNumberRef>(value));
  } else if (type == CFBooleanGetTypeID()) {
    out += CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "1" : "0";
  } else if (type == CFDataGetTypeID()) {
    auto data = static_cast<CFDataRef>(value);
    const UInt8* bytes = CFDataGetBytePtr(data);
    CFIndex length = CFDataGetLength(data);
    out += "<";
    for (CFIndex i = 0; i < length; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
      if (i > 0 && i % 4 == 0) out += " ";
      out += hex;
    }
    out += ">";
  } else if (type == CFArrayGetTypeID()) {
    DescribeArray(static_cast<CFArrayRef>(value), indent, out);
  } else if (type == CFDictionaryGetTypeID()) {
    DescribeDictionary(static_cast<CFDictionaryRef>(value), indent, out);
  } else {
    out += "<unsupported value>";
  }
}

// ---- The three verbs ----

struct Scope {
  CFStringRef domain;
  CFStringRef host;
};

int NoSuchPair(const std::string& domain, const std::string& key) {
  std::fprintf(stderr, "The domain/default pair of (%s, %s) does not exist\n", domain.c_str(), key.c_str());
  return kNotFound;
}

int NoSuchDomain(const std::string& domain) {
  std::fprintf(stderr, "Domain %s does not exist\n", domain.c_str());
  return kNotFound;
}

// The whole domain as one dictionary, or null when it holds nothing.
CFDictionaryRef CopyDomain(const Scope& scope) {
  Owned keys(CFPreferencesCopyKeyList(scope.domain, kCFPreferencesCurrentUser, scope.host));
  if (!keys || CFArrayGetCount(static_cast<CFArrayRef>(keys.get())) == 0) return nullptr;
  CFMutableDictionaryRef all = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
  auto keyArray = static_cast<CFArrayRef>(keys.get());
  for (CFIndex i = 0; i < CFArrayGetCount(keyArray); ++i) {
    auto key = static_cast<CFStringRef>(CFArrayGetValueAtIndex(keyArray, i));
    Owned value(CFPreferencesCopyValue(key, scope.domain, kCFPreferencesCurrentUser, scope.host));
    if (value) CFDictionarySetValue(all, key, value.get());
  }
  return all;
}

int Read(const Scope& scope, const std::string& domainName, const std::optional<std::string>& keyName) {
  CFPreferencesSynchronize(scope.domain, kCFPreferencesCurrentUser, scope.host);
  std::string text;
  if (keyName) {
    Owned key(MakeString(*keyName));
    Owned value(key ? CFPreferencesCopyValue(static_cast<CFStringRef>(key.get()), scope.domain,
                                             kCFPreferencesCurrentUser, scope.host)
                    : nullptr);
    if (!value) return NoSuchPair(domainName, *keyName);
    Describe(value.get(), 0, true, text);
  } else {
    Owned all(CopyDomain(scope));
    if (!all) return NoSuchDomain(domainName);
    Describe(all.get(), 0, true, text);
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int Synchronized(const Scope& scope, const std::string& domainName) {
  if (CFPreferencesSynchronize(scope.domain, kCFPreferencesCurrentUser, scope.host)) return 0;
  std::fprintf(stderr, "defaults: could not write domain %s\n", domainName.c_str());
  return kNotFound;
}

int Write(const Scope& scope, const std::string& domainName, const std::string& keyName,
          std::span<const std::string> valueArgs) {
  Owned value(ParseValue(valueArgs));
  if (!value) return Usage();
  Owned key(MakeString(keyName));
  if (!key) return Usage("the key is not valid UTF-8");
  CFPreferencesSetValue(static_cast<CFStringRef>(key.get()), value.get(), scope.domain, kCFPreferencesCurrentUser,
                        scope.host);
  return Synchronized(scope, domainName);
}

int Delete(const Scope& scope, const std::string& domainName, const std::optional<std::string>& keyName) {
  CFPreferencesSynchronize(scope.domain, kCFPreferencesCurrentUser, scope.host);
  if (keyName) {
    Owned key(MakeString(*keyName));
    auto keyRef = static_cast<CFStringRef>(key.get());
    Owned present(key ? CFPreferencesCopyValue(keyRef, scope.domain, kCFPreferencesCurrentUser, scope.host)
                      : nullptr);
    if (!present) return NoSuchPair(domainName, *keyName);
    CFPreferencesSetValue(keyRef, nullptr, scope.domain, kCFPreferencesCurrentUser, scope.host);
    return Synchronized(scope, domainName);
  }
  Owned keys(CFPreferencesCopyKeyList(scope.domain, kCFPreferencesCurrentUser, scope.host));
  auto keyArray = static_cast<CFArrayRef>(keys.get());
  if (!keys || CFArrayGetCount(keyArray) == 0) return NoSuchDomain(domainName);
  for (CFIndex i = 0; i < CFArrayGetCount(keyArray); ++i) {
    CFPreferencesSetValue(static_cast<CFStringRef>(CFArrayGetValueAtIndex(keyArray, i)), nullptr, scope.domain,
                          kCFPreferencesCurrentUser, scope.host);
  }
  return Synchronized(scope, domainName);
}

int Run(std::span<const std::string> args) {
  bool currentHost = false;
  if (!args.empty() && args[0] == "-currentHost") {
    currentHost = true;
    args = args.subspan(1);
  }
  if (args.size() < 2) return Usage();
  const std::string& verb = args[0];
  const std::string& domainName = args[1];
  Owned domain(MakeString(domainName));
  if (!domain) return Usage("the domain is not valid UTF-8");
  Scope scope{static_cast<CFStringRef>(domain.get()), currentHost ? kCFPreferencesCurrentHost : kCFPreferencesAnyHost};
  std::optional<std::string> key;
  if (args.size() >= 3) key = args[2];

  if (verb == "read" || verb == "delete") {
    if (args.size() > 3) return Usage();
    return verb == "read" ? Read(scope, domainName, key) : Delete(scope, domainName, key);
  }
  if (verb == "write") {
    if (!key) return Usage();
    return Write(scope, domainName, *key, args.subspan(3));
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return Run(args);
}
