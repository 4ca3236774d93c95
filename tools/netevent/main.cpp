// netevent: sends the network messages that a networked device's events
// become to the daemon's port "TESKAL_HID_MSG_PORT", as the process on the
// network side would. Messages are built from readable options, or given raw.
// With --count N the message is sent N times; with --sequence as well, the
// repeats are numbered: a scan's direct value, or a card message's card value,
// is one more with each message, so that a receiver can tell their order.
//
// Exit status: 0 when every message was sent, 1 when the port is not there or
// a send failed, 2 for a bad command line.
#include <CoreFoundation/CoreFoundation.h>
#include <arpa/inet.h>
#include <platform/Diagnostics.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kPortName = "TESKAL_HID_MSG_PORT";
constexpr SInt32 kScanMessage = 6;
constexpr SInt32 kCardMessage = 7;
constexpr SInt32 kScanMessageAlternate = 10;
constexpr UInt8 kReportValid = 1;
constexpr UInt8 kScanRequest = 1;
constexpr UInt8 kControlRequest = 2;
constexpr UInt8 kControlStart = 1;
constexpr UInt8 kControlEnd = 153;

const char* const kUsage =
    "usage: netevent [--count N [--sequence]] [--reply] [--timeout SECONDS] COMMAND OPTIONS\n"
    "  scan --kind K --direct D --rsln R --from ADDRESS [--id 6|10]\n"
    "  control start|end --from ADDRESS\n"
    "  card --card N --dprt N --from ADDRESS\n"
    "  raw --id N [--hex \"01 01 ...\"]\n";

struct UsageError {
  std::string message;
};

struct Message {
  SInt32 id = 0;
  std::vector<UInt8> bytes;
  // Where the number that --sequence counts up lies in the bytes, and its size
  // (1, or 4 in this machine's byte order); 0 bytes for messages without one.
  size_t counterOffset = 0;
  size_t counterSize = 0;
};

// Options as given, by name, and the words that are not options.
struct CommandLine {
  std::map<std::string, std::string> values;
  std::vector<std::string> words;
  bool reply = false;
  bool sequence = false;
};

bool TakesValue(std::string_view option) {
  static const char* const kValued[] = {"--count", "--timeout", "--kind", "--direct", "--rsln", "--from",
                                        "--id",    "--card",    "--dprt", "--hex"};
  for (const char* name : kValued) {
    if (option == name) return true;
  }
  return false;
}

std::optional<CommandLine> Parse(int argc, char** argv, std::string* error) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--reply") {
      line.reply = true;
    } else if (arg == "--sequence") {
      line.sequence = true;
    } else if (arg.starts_with("--")) {
      if (!TakesValue(arg)) {
        *error = "unknown option " + std::string(arg);
        return std::nullopt;
      }
      if (i + 1 >= argc) {
        *error = "option " + std::string(arg) + " needs a value";
        return std::nullopt;
      }
      if (!line.values.emplace(std::string(arg), argv[++i]).second) {
        *error = "option " + std::string(arg) + " given twice";
        return std::nullopt;
      }
    } else {
      line.words.emplace_back(arg);
    }
  }
  return line;
}

// A whole decimal (or 0x hexadecimal) number within [low, high].
std::optional<long long> Number(const std::string& text, long long low, long long high) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

class Options {
 public:
  explicit Options(CommandLine line) : line_(std::move(line)) {}

  std::optional<std::string> Text(const std::string& name) {
    used_.push_back(name);
    auto found = line_.values.find(name);
    if (found == line_.values.end()) return std::nullopt;
    return found->second;
  }
  std::string Required(const std::string& name) {
    std::optional<std::string> text = Text(name);
    if (!text) throw UsageError{"missing " + name};
    return *text;
  }
  long long RequiredNumber(const std::string& name, long long low, long long high) {
    std::optional<long long> value = Number(Required(name), low, high);
    if (!value) {
      throw UsageError{name + " must be a number from " + std::to_string(low) + " to " + std::to_string(high)};
    }
    return *value;
  }
  std::array<UInt8, 4> Address() {
    std::string text = Required("--from");
    std::array<UInt8, 4> address{};
    if (inet_pton(AF_INET, text.c_str(), address.data()) != 1) throw UsageError{"--from must be an IPv4 address"};
    return address;
  }
  // Every option given must have been one the command knows.
  void CheckAllUsed() const {
    for (const auto& [name, value] : line_.values) {
      bool known = name == "--count" || name == "--timeout";
      for (const std::string& usedName : used_) known = known || usedName == name;
      if (!known) throw UsageError{"option " + name + " does not go with this command"};
    }
  }
  const CommandLine& line() const { return line_; }

 private:
  CommandLine line_;
  std::vector<std::string> used_;
};

// The message's number advanced by one (wrapping), for the next of a sequence.
void Advance(Message* message) {
  UInt8* counter = message->bytes.data() + message->counterOffset;
  if (message->counterSize == 1) {
    ++counter[0];
  } else {
    uint32_t value = 0;
    std::memcpy(&value, counter, 4);
    ++value;
    std::memcpy(counter, &value, 4);
  }
}

// Bytes 0-11 of a network report message: the report and the address.
std::vector<UInt8> ReportMessage(UInt8 request, UInt8 byte2, UInt8 byte6, UInt8 byte7,
                                 const std::array<UInt8, 4>& address) {
  std::vector<UInt8> bytes(12, 0);
  bytes[0] = kReportValid;
  bytes[1] = request;
  bytes[2] = byte2;
  bytes[6] = byte6;
  bytes[7] = byte7;
  std::copy(address.begin(), address.end(), bytes.begin() + 8);
  return bytes;
}

std::vector<UInt8> Hex(const std::string& text) {
  std::vector<UInt8> bytes;
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ':' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw UsageError{"--hex holds a character that is not hexadecimal"};
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) throw UsageError{"--hex needs two digits per byte"};
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<UInt8>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

Message Build(Options& options) {
  const std::vector<std::string>& words = options.line().words;
  if (words.empty()) throw UsageError{"no command given"};
  const std::string& command = words[0];
  size_t expectedWords = 1;
  Message message;
  if (command == "scan") {
    auto kind = static_cast<UInt8>(options.RequiredNumber("--kind", 0, 255));
    auto direct = static_cast<UInt8>(options.RequiredNumber("--direct", 0, 255));
    auto rsln = static_cast<UInt8>(options.RequiredNumber("--rsln", 0, 255));
    std::array<UInt8, 4> address = options.Address();
    message.id = kScanMessage;
    if (std::optional<std::string> id = options.Text("--id")) {
      std::optional<long long> value = Number(*id, kScanMessage, kScanMessageAlternate);
      if (!value || (*value != kScanMessage && *value != kScanMessageAlternate)) {
        throw UsageError{"--id of a scan must be 6 or 10"};
      }
      message.id = static_cast<SInt32>(*value);
    }
    message.bytes = ReportMessage(kScanRequest, rsln, kind, direct, address);
    message.counterOffset = 7;
    message.counterSize = 1;
  } else if (command == "control") {
    expectedWords = 2;
    if (words.size() < 2) throw UsageError{"control needs start or end"};
    UInt8 code;
    if (words[1] == "start") {
      code = kControlStart;
    } else if (words[1] == "end") {
      code = kControlEnd;
    } else {
      throw UsageError{"control needs start or end, not " + words[1]};
    }
    message.id = kScanMessage;
    message.bytes = ReportMessage(kControlRequest, 0, code, 0, options.Address());
  } else if (command == "card") {
    // The two values travel in this machine's byte order, as the receiver
    // copies them into its fields unchanged.
    auto card = static_cast<int32_t>(options.RequiredNumber("--card", INT32_MIN, UINT32_MAX));
    auto dprt = static_cast<int32_t>(options.RequiredNumber("--dprt", INT32_MIN, UINT32_MAX));
    message.id = kCardMessage;
    message.bytes = ReportMessage(0, 0, 0, 0, options.Address());
    message.bytes.resize(20);
    std::memcpy(&message.bytes[12], &dprt, 4);
    std::memcpy(&message.bytes[16], &card, 4);
    message.counterOffset = 16;
    message.counterSize = 4;
  } else if (command == "raw") {
    message.id = static_cast<SInt32>(options.RequiredNumber("--id", INT32_MIN, INT32_MAX));
    if (std::optional<std::string> hex = options.Text("--hex")) message.bytes = Hex(*hex);
    if (message.bytes.size() > static_cast<size_t>(kCFMessagePortMaxDataLength)) throw UsageError{"--hex is too long"};
  } else {
    throw UsageError{"unknown command " + command};
  }
  if (words.size() > expectedWords) throw UsageError{"unexpected argument " + words[expectedWords]};
  if (options.line().sequence && message.counterSize == 0) throw UsageError{"--sequence goes with scan or card only"};
  options.CheckAllUsed();
  return message;
}

void PrintReply(CFDataRef reply) {
  if (reply == nullptr) {
    std::printf("reply: no data\n");
    return;
  }
  std::printf("reply: %ld bytes:", static_cast<long>(CFDataGetLength(reply)));
  const UInt8* bytes = CFDataGetBytePtr(reply);
  for (CFIndex i = 0; i < CFDataGetLength(reply); ++i) std::printf(" %02x", bytes[i]);
  std::printf("\n");
}

int Send(Message message, long long count, bool sequence, CFTimeInterval timeout, bool wantReply) {
  CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, kPortName, kCFStringEncodingUTF8);
  CFMessagePortRef port = CFMessagePortCreateRemote(kCFAllocatorDefault, name);
  CFRelease(name);
  if (port == nullptr) {
    std::fprintf(stderr, "netevent: no port %s\n", kPortName);
    return 1;
  }
  int status = 0;
  for (long long i = 0; i < count; ++i) {
    if (sequence && i > 0) Advance(&message);
    CFDataRef data =
        CFDataCreate(kCFAllocatorDefault, message.bytes.data(), static_cast<CFIndex>(message.bytes.size()));
    CFDataRef reply = nullptr;
    SInt32 result = CFMessagePortSendRequest(port, message.id, data, timeout, timeout,
                                             wantReply ? kCFRunLoopDefaultMode : nullptr, &reply);
    CFRelease(data);
    if (result != kCFMessagePortSuccess) {
      std::fprintf(stderr, "netevent: sending message %lld of %lld failed (%d)\n", i + 1, count,
                   static_cast<int>(result));
      status = 1;
      break;
    }
    if (wantReply) PrintReply(reply);
    if (reply != nullptr) CFRelease(reply);
  }
  CFRelease(port);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  PlatformSetDiagnosticHandler(PlatformWriteDiagnosticToStderr, nullptr);
  std::string error;
  std::optional<CommandLine> line = Parse(argc, argv, &error);
  try {
    if (!line) throw UsageError{error};
    Options options(*line);
    long long count = 1;
    if (std::optional<std::string> text = options.Text("--count")) {
      std::optional<long long> value = Number(*text, 1, 100000000);
      if (!value) throw UsageError{"--count must be a number from 1 to 100000000"};
      count = *value;
    }
    CFTimeInterval timeout = 10;
    if (std::optional<std::string> text = options.Text("--timeout")) {
      char* end = nullptr;
      timeout = std::strtod(text->c_str(), &end);
      if (text->empty() || *end != '\0' || !(timeout >= 0 && timeout <= 3600)) {
        throw UsageError{"--timeout must be a number of seconds from 0 to 3600"};
      }
    }
    Message message = Build(options);
    return Send(message, count, line->sequence, timeout, line->reply);
  } catch (const UsageError& usage) {
    std::fprintf(stderr, "netevent: %s\n%s", usage.message.c_str(), kUsage);
    return 2;
  }
}
