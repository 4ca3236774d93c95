// A stand-in for the maker's scanner library: the five entry points that the
// daemon calls, each of which appends one JSON line describing the call to a
// log, so that tests and the demo can see exactly what the daemon sent.
//
// Log: $SCANNERLIB_LOG, else scannerlib.log in the runtime directory (none
// when there is no usable one; see StandinLog.h). Lines:
//   {"call":"EnableScannerEx","vendor":12215,"product":1047,"result":6072606}
//   {"call":"DeviceParameterSet","handle":…,"parameter":1,"stringCount":4,"size":102,
//    "marker":58372,"strings":["lkeyScanFile",…],"hex":"04e418…"}
// Behaviour from the environment, read at each call:
//   SCANNERLIB_HANDLE (default 0x5CA11E): what "EnableScannerEx" returns
//   SCANNERLIB_SCANVERSION_RESULT (default 1): what "ScanVersion" returns
//   SCANNERLIB_BYTE3 (default 0): the third byte that "ScanVersion" fills
// Building with SCANNERLIB_WITHOUT_<name> leaves that entry point out.
#include "JsonText.h"
#include "StandinLog.h"
#include <platform/DeviceLink.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#define SCANNERLIB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

long EnvironmentNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 0);
  return end != nullptr && *end == '\0' ? value : fallback;
}

// snprintf rather than std::to_string: the latter's tables are unique symbols
// that would keep this library from ever being unloaded.
std::string Number(long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%ld", value);
  return text;
}

std::string LogPath() {
  if (const char* path = std::getenv("SCANNERLIB_LOG"); path != nullptr && *path != '\0') return path;
  return tools::RuntimeLogPath("scannerlib.log");
}

// One write per line, so that lines from two threads or two processes never
// interleave.
void AppendLine(std::string line) {
  static std::mutex mutex;
  line += '\n';
  std::lock_guard lock(mutex);
  tools::AppendLogLine(LogPath(), line);
}

void AppendJsonString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

using tools::AppendUtf8;

// Little-endian UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const uint8_t* bytes, size_t count) {
  std::string out;
  for (size_t i = 0; i + 1 < count; i += 2) {
    char32_t unit = bytes[i] | (bytes[i + 1] << 8);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < count) {
      const char32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    AppendUtf8(out, unit);
  }
  return out;
}

std::string Field(const char* name, long value) { return std::string(",\"") + name + "\":" + Number(value); }

// The packet's marker and strings as the device would read them; "complete"
// is false when a length runs past the end or bytes are left over.
[[maybe_unused]] std::string DescribePacket(const uint8_t* packet, int32_t size) {
  if (packet == nullptr || size < 0) return ",\"complete\":false";
  static const char kHex[] = "0123456789abcdef";
  const auto count = static_cast<size_t>(size);
  std::string out;
  bool complete = count >= 2;
  if (count >= 2) out += Field("marker", packet[0] | (packet[1] << 8));
  out += ",\"strings\":[";
  size_t offset = 2;
  bool first = true;
  while (complete && offset < count) {
    if (offset + 2 > count) {
      complete = false;
      break;
    }
    const size_t length = packet[offset] | (packet[offset + 1] << 8);
    offset += 2;
    if (offset + length > count || length % 2 != 0) {
      complete = false;
      break;
    }
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, Utf16ToUtf8(packet + offset, length));
    offset += length;
  }
  out += "]";
  out += complete ? ",\"complete\":true" : ",\"complete\":false";
  out += ",\"hex\":\"";
  for (size_t i = 0; i < count; ++i) {
    out += kHex[packet[i] >> 4];
    out += kHex[packet[i] & 0xF];
  }
  out += '"';
  return out;
}

std::string Begin(const char* call) { return std::string("{\"call\":\"") + call + "\""; }

}  // namespace

#ifndef SCANNERLIB_WITHOUT_EnableScannerEx
SCANNERLIB_EXPORT int32_t EnableScannerEx(int32_t vendorID, int32_t productID) {
  const auto handle = static_cast<int32_t>(EnvironmentNumber("SCANNERLIB_HANDLE", 0x5CA11E));
  AppendLine(Begin("EnableScannerEx") + Field("vendor", vendorID) + Field("product", productID) +
             Field("result", handle) + "}");
  return handle;
}
#endif

#ifndef SCANNERLIB_WITHOUT_DisableScanner
SCANNERLIB_EXPORT int32_t DisableScanner(int32_t handle) {
  AppendLine(Begin("DisableScanner") + Field("handle", handle) + "}");
  return 0;
}
#endif

#ifndef SCANNERLIB_WITHOUT_DeviceParameterSet
SCANNERLIB_EXPORT int32_t DeviceParameterSet(int32_t handle, int32_t parameter, int32_t stringCount, void* packet,
                                             int32_t size) {
  // The packet is described, and handed to any simulated device, before
  // returning: the caller frees it at once.
  int forwarded =
      size >= 0 ? DeviceLinkSendDestinations(static_cast<uint32_t>(stringCount), packet, static_cast<size_t>(size)) : 0;
  AppendLine(Begin("DeviceParameterSet") + Field("handle", handle) + Field("parameter", parameter) +
             Field("stringCount", stringCount) + Field("size", size) +
             DescribePacket(static_cast<const uint8_t*>(packet), size) + Field("forwarded", forwarded) + "}");
  return 0;
}
#endif

#ifndef SCANNERLIB_WITHOUT_ScanVersion
SCANNERLIB_EXPORT int32_t ScanVersion(int32_t handle, uint8_t* byte1, uint8_t* byte2, uint8_t* byte3) {
  const auto result = static_cast<int32_t>(EnvironmentNumber("SCANNERLIB_SCANVERSION_RESULT", 1));
  const auto third = static_cast<uint8_t>(EnvironmentNumber("SCANNERLIB_BYTE3", 0));
  // The first two bytes are a version number, 1.0, that the daemon ignores.
  if (byte1 != nullptr) *byte1 = 1;
  if (byte2 != nullptr) *byte2 = 0;
  if (byte3 != nullptr) *byte3 = third;
  AppendLine(Begin("ScanVersion") + Field("handle", handle) + Field("byte3", third) + Field("result", result) + "}");
  return result;
}
#endif

#ifndef SCANNERLIB_WITHOUT_EndNetworkScan
SCANNERLIB_EXPORT int32_t EndNetworkScan(int32_t handle) {
  AppendLine(Begin("EndNetworkScan") + Field("handle", handle) + Field("result", 0) + "}");
  return 0;
}
#endif
