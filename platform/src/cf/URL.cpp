/*
 * Implements CFURL on top of one immutable, percent-encoded string per URL. Text enters in two
 * ways: a URL string is checked by IsValidURLText, while a file path goes through Encode, and both
 * end in Make. Reading goes the other way: PathPart cuts the path out of the text, PercentDecode
 * turns its escapes back into bytes and URLPath drops trailing slashes. Relative references are
 * joined to their base as text when the URL is created, so a URL keeps no link to its base.
 */
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFURL.h>

#include <cstring>
#include <string>

#include "base/Fail.h"
#include "cf/Ref.h"
#include "cf/Strings.h"
#include "cf/Urls.h"

namespace {

// A URL is its text; every other property is read from that text.
struct URLObject : CFObject {
  // Takes the text as it is; checking or encoding it is the job of whoever calls Make. The
  // CFString is built here once so that CFURLGetString can hand it out without creating anything.
  explicit URLObject(std::string urlText) : CFObject(TypeID()), text(std::move(urlText)) {
    string = platform::CreateString(text);
  }
  ~URLObject() override { CFRelease(string); }

  static CFTypeID TypeID() {
    static const CFTypeID id = platform::RegisterType("CFURL");
    return id;
  }
  bool Equal(const CFObject& other) const override { return text == static_cast<const URLObject&>(other).text; }
  CFHashCode Hash() const override { return std::hash<std::string>{}(text); }
  std::string Describe() const override { return text; }

  const std::string text;  // ASCII only
  // Owned by this object and released in the destructor; CFURLGetString only lends it.
  CFStringRef string = nullptr;
};

const URLObject* Get(CFURLRef ref) { return platform::Cast<URLObject>(ref); }

CFURLRef Make(std::string text) { return platform::ToRef<CFURLRef>(platform::New<URLObject>(std::move(text))); }

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Characters that may stand as they are in a path: unreserved ones, the
// segment separator and the sub-delimiters that a path allows.
bool IsPathSafe(unsigned char c) { return IsUnreserved(c) || std::strchr("/:@!$&'()*+,;=", c) != nullptr; }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
// The argument must have passed IsHex. Setting bit 0x20 folds upper case to lower, so 'B' becomes
// 'b' and gives 1 + 10 = 11.
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Works on bytes, so a two-byte UTF-8 character becomes two escapes: C3 A9 gives "%C3%A9". '%',
// '?' and '#' are escaped too, which lets PercentDecode restore the path and keeps PathPart from
// cutting it at a character of a file name.
std::string Encode(std::string_view path, bool keepSlash) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    // Plain char may be signed; without the cast a byte above 0x7F could give a negative index
    // into digits.
    const auto c = static_cast<unsigned char>(ch);
    if (IsPathSafe(c) && (keepSlash || c != '/')) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Strict: one malformed escape rejects the whole text. The result is raw bytes that may not be
// UTF-8 and may contain zero bytes, so callers check for what they can't accept.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 rejects it.
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return std::nullopt;
    out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

// A URL string is valid when it is not empty and holds only the characters
// that RFC 3986 allows, with every '%' starting an escape.
bool IsValidURLText(std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // The two digits need no skipping, because hex digits are unreserved and pass the next
      // rounds by themselves.
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
    } else if (!IsUnreserved(c) && std::strchr(":/?#[]@!$&'()*+,;=", c) == nullptr) {
      return false;
    }
  }
  return true;
}

// The still-encoded path part: after "scheme:" and "//authority", before any
// query or fragment.
std::string_view PathPart(std::string_view text) {
  size_t start = 0;
  const size_t colon = text.find(':');
  const size_t firstSlash = text.find('/');
  // A colon ends a scheme only when it comes before the first slash; in "a/b:c" it belongs to the
  // path.
  if (colon != std::string_view::npos && (firstSlash == std::string_view::npos || colon < firstSlash)) {
    start = colon + 1;
  }
  if (text.substr(start).starts_with("//")) {
    const size_t pathStart = text.find('/', start + 2);
    start = pathStart == std::string_view::npos ? text.size() : pathStart;
  }
  const size_t end = text.find_first_of("?#", start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The root keeps its slash: "/a//" becomes "/a", but "/" stays "/".
std::string StripTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string FileURLText(std::string_view path, bool isDirectory) {
  std::string text = path.starts_with('/') ? "file://" + Encode(path, true) : Encode(path, true);
  if (isDirectory && !text.ends_with('/')) text += '/';
  return text;
}

}  // namespace

namespace platform {

std::optional<std::string> URLPath(CFURLRef url) {
  const URLObject* object = Get(url);
  if (object == nullptr) return std::nullopt;
  // The path is cut out before it is decoded, so an escaped '?' or '#' in a file name isn't taken
  // for the start of a query or fragment.
  std::optional<std::string> path = PercentDecode(PathPart(object->text));
  if (!path) return std::nullopt;
  return StripTrailingSlash(std::move(*path));
}

bool IsFileURL(CFURLRef url) {
  const URLObject* object = Get(url);
  if (object == nullptr) return false;
  const std::string_view text = object->text;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find('/') < colon) return true;
  std::string scheme(text.substr(0, colon));
  // Lower-cases ASCII letters, so "FILE:" counts as well.
  for (char& c : scheme) c = static_cast<char>(c | 0x20);
  return scheme == "file";
}

CFURLRef CreateFileURL(std::string_view platformPath, bool isDirectory) {
  // Without this check an empty path with isDirectory set would turn into "/", the root.
  if (platformPath.empty()) return nullptr;
  return Make(FileURLText(platformPath, isDirectory));
}

}  // namespace platform

CFTypeID CFURLGetTypeID(void) { return URLObject::TypeID(); }

CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef URLString, CFURLRef baseURL) {
  if (URLString == nullptr) return nullptr;
  std::string text = platform::Utf8(URLString);
  if (!IsValidURLText(text)) return nullptr;
  const URLObject* base = Get(baseURL);
  // A relative reference is resolved against the base's directory at once, so
  // that every URL of the layer is complete in itself.
  if (base != nullptr && text.find(':') == std::string::npos) {
    std::string_view baseText = base->text;
    if (text.starts_with('/')) {
      const std::string_view path = PathPart(baseText);
      text = std::string(baseText.substr(0, path.data() - baseText.data())) + text;
    } else {
      const size_t lastSlash = baseText.rfind('/');
      text = std::string(baseText.substr(0, lastSlash == std::string_view::npos ? 0 : lastSlash + 1)) + text;
    }
  }
  return Make(std::move(text));
}

// The string belongs to the URL and lives as long as it does; the caller must not release it.
CFStringRef CFURLGetString(CFURLRef anURL) {
  const URLObject* url = Get(anURL);
  return url == nullptr ? nullptr : url->string;
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean isDirectory) {
  if (platform::CallFails("CFURLCreateWithFileSystemPath")) return nullptr;
  if (filePath == nullptr || pathStyle != kCFURLPOSIXPathStyle) return nullptr;
  return platform::CreateFileURL(platform::Utf8(filePath), isDirectory);
}

CFURLRef CFURLCreateWithFileSystemPathRelativeToBase(CFAllocatorRef allocator, CFStringRef filePath,
                                                     CFURLPathStyle pathStyle, Boolean isDirectory, CFURLRef baseURL) {
  if (filePath == nullptr || pathStyle != kCFURLPOSIXPathStyle) return nullptr;
  const std::string path = platform::Utf8(filePath);
  const URLObject* base = Get(baseURL);
  if (base == nullptr || path.starts_with('/')) {
    return CFURLCreateWithFileSystemPath(allocator, filePath, pathStyle, isDirectory);
  }
  // An empty path means the base itself. The extra reference lets the caller release the result
  // just like a new URL; isDirectory has no effect here.
  if (path.empty()) return static_cast<CFURLRef>(CFRetain(baseURL));
  // The base names a directory: the path goes under it.
  std::string text = base->text;
  if (!text.ends_with('/')) text += '/';
  text += Encode(path, true);
  if (isDirectory && !text.ends_with('/')) text += '/';
  return Make(std::move(text));
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef pathComponent,
                                               Boolean isDirectory) {
  const URLObject* base = Get(url);
  if (base == nullptr || pathComponent == nullptr) return nullptr;
  std::string text = base->text;
  if (!text.ends_with('/')) text += '/';
  // Slashes in the component stay separators, so "b/c" adds two segments.
  text += Encode(platform::Utf8(pathComponent), true);
  if (isDirectory && !text.ends_with('/')) text += '/';
  return Make(std::move(text));
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle) {
  if (pathStyle != kCFURLPOSIXPathStyle) return nullptr;
  std::optional<std::string> path = platform::URLPath(anURL);
  // Escapes can decode to bytes that aren't UTF-8, such as "%FF". CreateString would replace them
  // with U+FFFD and so name a different file.
  if (!path || !platform::DecodeUtf8(*path)) return nullptr;
  return platform::CreateString(*path);
}

CFStringRef CFURLCopyLastPathComponent(CFURLRef url) {
  std::optional<std::string> path = platform::URLPath(url);
  if (!path || !platform::DecodeUtf8(*path)) return nullptr;
  // The search for the last slash below would give an empty name for the root.
  if (*path == "/") return platform::CreateString("/");
  const size_t slash = path->rfind('/');
  return platform::CreateString(slash == std::string::npos ? *path : path->substr(slash + 1));
}

Boolean CFURLHasDirectoryPath(CFURLRef anURL) {
  const URLObject* url = Get(anURL);
  // Asks the encoded text, because URLPath has already removed the trailing slash.
  return url != nullptr && PathPart(url->text).ends_with('/');
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) {
  std::optional<std::string> path = platform::URLPath(url);
  // The extra byte is for the terminator: a path of 4 bytes needs a buffer of at least 5.
  if (!path || buffer == nullptr || static_cast<CFIndex>(path->size()) + 1 > maxBufLen) return false;
  // A decoded zero byte would cut the path short and name another file.
  if (path->find('\0') != std::string::npos) return false;
  std::memcpy(buffer, path->c_str(), path->size() + 1);
  return true;
}
