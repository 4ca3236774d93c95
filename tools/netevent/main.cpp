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

#include <brevock/CommandLine.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kPortName = "TESKAL_HID_MSG_PORT";
// Scan and control messages both go out under this id and are told apart by byte 1; the alternate
// id 10 can be chosen for a scan alone.
constexpr SInt32 kScanMessage = 6;
constexpr SInt32 kCardMessage = 7;
constexpr SInt32 kScanMessageAlternate = 10;
constexpr UInt8 kReportValid = 1;
constexpr UInt8 kScanRequest = 1;
constexpr UInt8 kControlRequest = 2;
// The two control codes travel in byte 6, the place where a scan request carries its kind.
constexpr UInt8 kControlStart = 1;
constexpr UInt8 kControlEnd = 153;

constexpr brevock::Usage kUsage{
    "netevent",
    "usage: netevent [--count N [--sequence]] [--reply] [--timeout SECONDS] COMMAND OPTIONS\n"
    "  scan --kind K --direct D --rsln R --from ADDRESS [--id 6|10]\n"
    "  control start|end --from ADDRESS\n"
    "  card --card N --dprt N --from ADDRESS\n"
    "  raw --id N [--hex \"01 01 ...\"]\n",
    "Sends a message to the port \"TESKAL_HID_MSG_PORT\", as the process on the network side does\n"
    "for a networked device's events.\n"
    "\n"
    "Commands:\n"
    "  scan      message 6 (or 10 with --id 10): a panel scan request of kind K (0-255), with the\n"
    "            direct and rsln values D and R (0-255), from the device at the IPv4 ADDRESS\n"
    "  control   message 6: the start or the end of a network scan\n"
    "  card      message 7: a memory card inserted, card and dprt values N (32 bits each)\n"
    "  raw       message N with the bytes given as hexadecimal digits (none without --hex)\n"
    "\n"
    "Options:\n"
    "  --count N           send the message N times (1-100000000; default 1)\n"
    "  --sequence          with --count, number the messages: the direct value of scan, the card\n"
    "                      value of card count up by one from the value given (wrapping)\n"
    "  --reply             wait for a reply and print it\n"
    "  --timeout SECONDS   how long a send (and a reply) may take (0-3600; default 10)\n"
    "  --help              print this text and exit\n"
    "  --version           print the version and exit\n"
    "Numbers are decimal, or hexadecimal after 0x.\n"
    "\n"
    "Environment: PLATFORM_RUNTIME_DIR (where the port is), HOME.\n"
    "Exit status: 0 every message sent; 1 no port, or a send failed; 2 bad usage.\n"};

// One table serves all commands, so the parser accepts an option such as --card with scan as well;
// Options::OnlyOptions narrows the choice once the command is known. The flag true marks an option
// that takes a value.
const brevock::OptionSpec kOptions[] = {
    {"--count", true}, {"--timeout", true}, {"--reply"},    {"--sequence"},   {"--kind", true}, {"--direct", true},
    {"--rsln", true},  {"--from", true},    {"--id", true}, {"--card", true}, {"--dprt", true}, {"--hex", true},
};

// Thrown wherever the command line proves unusable and caught in main, which turns it into the
// usage exit. All throws come before Send runs, so a bad command line never leaves part of a
// series sent.
struct UsageError {
  std::string message;
};

struct Message {
  SInt32 id = 0;
  std::vector<UInt8> bytes;
  // Where the number that --sequence counts up lies in the bytes, and its size
  // (1, or 4 in this machine's byte order); 0 bytes for messages without one.
  size_t counterOffset = 0;
  // Build also reads 0 here as the sign that --sequence must be refused.
  size_t counterSize = 0;
};

// The options of a command: read by name, checked against what the command
// takes.
class Options {
 public:
  explicit Options(brevock::ParsedArguments arguments) : arguments_(std::move(arguments)) {}

  std::optional<std::string> Text(const std::string& name) const { return arguments_.Value(name); }
  std::string Required(const std::string& name) const {
    std::optional<std::string> text = Text(name);
    if (!text) throw UsageError{"missing " + name};
    return *text;
  }
  // The range given here is what makes the narrowing casts in Build lossless: 0 to 255 for a
  // UInt8, for instance.
  long long RequiredNumber(const std::string& name, long long low, long long high) const {
    std::optional<long long> value = brevock::ParseInteger(Required(name), low, high);
    if (!value) throw UsageError{brevock::NumberProblem(name, low, high)};
    return *value;
  }
  std::array<UInt8, 4> Address() const {
    std::string text = Required("--from");
    std::array<UInt8, 4> address{};
    if (inet_pton(AF_INET, text.c_str(), address.data()) != 1) throw UsageError{"--from must be an IPv4 address"};
    return address;
  }
  // Every option given must be one the command takes, or one of those that
  // go with every command.
  void OnlyOptions(std::initializer_list<std::string_view> taken, const std::string& command) const {
    std::vector<std::string_view> allowed{"--count", "--timeout", "--reply", "--sequence"};
    allowed.insert(allowed.end(), taken.begin(), taken.end());
    if (std::optional<std::string> problem = arguments_.OnlyOptions(allowed, command)) throw UsageError{*problem};
  }
  // A reference into this object: Build keeps it, and a reference to the command word, while it
  // works, so the Options must outlive both.
  const std::vector<std::string>& words() const { return arguments_.words(); }
  bool Has(std::string_view name) const { return arguments_.Has(name); }

 private:
  brevock::ParsedArguments arguments_;
};

// The message's number advanced by one (wrapping), for the next of a sequence.
void Advance(Message* message) {
  // The caller must pass a message with a counter. A counterSize of 0 would fall into the
  // four-byte branch below and change bytes that are no number; Build prevents this by refusing
  // --sequence for such messages.
  UInt8* counter = message->bytes.data() + message->counterOffset;
  if (message->counterSize == 1) {
    // The byte wraps from 255 to 0 without a carry, so the address that starts in the next byte
    // stays intact.
    ++counter[0];
  } else {
    // Unsigned arithmetic makes the wrap well defined: 0x7fffffff goes on to 0x80000000, and
    // 0xffffffff to 0. Copying out and back avoids reading the byte buffer through an integer
    // pointer.
    uint32_t value = 0;
    std::memcpy(&value, counter, 4);
    ++value;
    std::memcpy(counter, &value, 4);
  }
}

// Bytes 0-11 of a network report message: the report and the address.
std::vector<UInt8> ReportMessage(UInt8 request, UInt8 byte2, UInt8 byte6, UInt8 byte7,
                                 const std::array<UInt8, 4>& address) {
  // Bytes 3 to 5 are not set below and stay zero.
  std::vector<UInt8> bytes(12, 0);
  bytes[0] = kReportValid;
  bytes[1] = request;
  bytes[2] = byte2;
  bytes[6] = byte6;
  bytes[7] = byte7;
  std::copy(address.begin(), address.end(), bytes.begin() + 8);
  return bytes;
}

// Separators are dropped before the digits are paired, so they need not fall between bytes: "01:a
// 2" gives 01 a2, and "1 2" gives the single byte 12. A 0x prefix is rejected because x is no
// hexadecimal digit. Empty text gives no bytes.
std::vector<UInt8> Hex(const std::string& text) {
  std::vector<UInt8> bytes;
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ':' || c == '\t') continue;
    // isxdigit is undefined for negative values, which a plain char outside ASCII can have; hence
    // the cast.
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw UsageError{"--hex holds a character that is not hexadecimal"};
    digits.push_back(c);
  }
  // An even count guarantees that each substr below yields two digits, so the value is at most 255
  // and fits a byte.
  if (digits.size() % 2 != 0) throw UsageError{"--hex needs two digits per byte"};
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<UInt8>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

// Turns the command word and its options into a complete message, or throws UsageError. Each
// branch first rejects foreign options, then reads its values; the checks on surplus words and
// --sequence come last because they depend on what the branch has set.
Message Build(Options& options) {
  const std::vector<std::string>& words = options.words();
  if (words.empty()) throw UsageError{"no command given"};
  const std::string& command = words[0];
  // Counts the command word itself; control raises it to 2 for its start or end.
  size_t expectedWords = 1;
  Message message;
  if (command == "scan") {
    options.OnlyOptions({"--kind", "--direct", "--rsln", "--from", "--id"}, command);
    auto kind = static_cast<UInt8>(options.RequiredNumber("--kind", 0, 255));
    auto direct = static_cast<UInt8>(options.RequiredNumber("--direct", 0, 255));
    auto rsln = static_cast<UInt8>(options.RequiredNumber("--rsln", 0, 255));
    std::array<UInt8, 4> address = options.Address();
    message.id = kScanMessage;
    if (std::optional<std::string> id = options.Text("--id")) {
      std::optional<long long> value = brevock::ParseInteger(*id, kScanMessage, kScanMessageAlternate);
      // The range check alone would let 7, 8 and 9 through, so the two accepted ids are compared
      // as well.
      if (!value || (*value != kScanMessage && *value != kScanMessageAlternate)) {
        throw UsageError{"--id of a scan must be 6 or 10"};
      }
      message.id = static_cast<SInt32>(*value);
    }
    message.bytes = ReportMessage(kScanRequest, rsln, kind, direct, address);
    // Index of the direct value as ReportMessage places it; the two must change together.
    message.counterOffset = 7;
    message.counterSize = 1;
  } else if (command == "control") {
    options.OnlyOptions({"--from"}, command);
    expectedWords = 2;
    // Has to come before words[1] is read, since the general word count check further down looks
    // for too many words, not too few.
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
    options.OnlyOptions({"--card", "--dprt", "--from"}, command);
    // The two values travel in this machine's byte order, as the receiver
    // copies them into its fields unchanged.
    auto card = static_cast<int32_t>(options.RequiredNumber("--card", INT32_MIN, UINT32_MAX));
    auto dprt = static_cast<int32_t>(options.RequiredNumber("--dprt", INT32_MIN, UINT32_MAX));
    message.id = kCardMessage;
    message.bytes = ReportMessage(0, 0, 0, 0, options.Address());
    // Makes room for the two values; the copies below would otherwise write past the twelve bytes
    // of the report. Note that dprt comes first, at 12, and card second, at 16.
    message.bytes.resize(20);
    std::memcpy(&message.bytes[12], &dprt, 4);
    std::memcpy(&message.bytes[16], &card, 4);
    message.counterOffset = 16;
    message.counterSize = 4;
  } else if (command == "raw") {
    options.OnlyOptions({"--id", "--hex"}, command);
    message.id = static_cast<SInt32>(options.RequiredNumber("--id", INT32_MIN, INT32_MAX));
    if (std::optional<std::string> hex = options.Text("--hex")) message.bytes = Hex(*hex);
    // Reported here as bad usage, before any port is opened, instead of surfacing later as a
    // failed send.
    if (message.bytes.size() > static_cast<size_t>(kCFMessagePortMaxDataLength)) throw UsageError{"--hex is too long"};
  } else {
    throw UsageError{"unknown command " + command};
  }
  // Names the first surplus word: "control start now" is refused with "now".
  if (words.size() > expectedWords) throw UsageError{"unexpected argument " + words[expectedWords]};
  if (options.Has("--sequence") && message.counterSize == 0) throw UsageError{"--sequence goes with scan or card only"};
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

// The message is taken by value, so counting it up changes this function's own copy.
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
    // The first message carries the value as given. With --direct 254 and --count 3, the messages
    // hold 254, 255 and 0.
    if (sequence && i > 0) Advance(&message);
    // CFDataCreate copies the bytes, so a new object is needed for each pass to pick up the
    // advanced number.
    CFDataRef data =
        CFDataCreate(kCFAllocatorDefault, message.bytes.data(), static_cast<CFIndex>(message.bytes.size()));
    CFDataRef reply = nullptr;
    // The timeout applies to the sending and to the wait for a reply separately, so one message
    // with --reply can take up to twice as long. A null run loop mode means that no reply is
    // awaited.
    SInt32 result = CFMessagePortSendRequest(port, message.id, data, timeout, timeout,
                                             wantReply ? kCFRunLoopDefaultMode : nullptr, &reply);
    CFRelease(data);
    // The first failure ends the series. Leaving by break instead of return lets the port be
    // released below.
    if (result != kCFMessagePortSuccess) {
      std::fprintf(stderr, "netevent: sending message %lld of %lld failed (%d)\n", i + 1, count,
                   static_cast<int>(result));
      status = 1;
      break;
    }
    if (wantReply) PrintReply(reply);
    // The reply belongs to the caller and is released on each pass, or a long series would pile
    // them up.
    if (reply != nullptr) CFRelease(reply);
  }
  CFRelease(port);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  PlatformSetDiagnosticHandler(PlatformWriteDiagnosticToStderr, nullptr);
  brevock::ParseOutcome parsed = brevock::ParseArguments(brevock::ArgumentsOf(argc, argv), kOptions);
  if (parsed.standard != brevock::StandardOption::kNone) return brevock::Answer(kUsage, parsed.standard);
  try {
    // Thrown inside the try block so that parser problems leave by the same exit as the checks
    // made later.
    if (!parsed.problem.empty()) throw UsageError{parsed.problem};
    Options options(std::move(parsed.arguments));
    long long count = 1;
    if (std::optional<std::string> text = options.Text("--count")) {
      std::optional<long long> value = brevock::ParseInteger(*text, 1, 100000000);
      if (!value) throw UsageError{brevock::NumberProblem("--count", 1, 100000000)};
      count = *value;
    }
    CFTimeInterval timeout = 10;
    if (std::optional<std::string> text = options.Text("--timeout")) {
      char* end = nullptr;
      timeout = std::strtod(text->c_str(), &end);
      // Empty text needs its own test, because strtod then stops at the terminator as if all had
      // been read. The test on end refuses trailing text such as "5s", and the negated range also
      // refuses "nan", for which both comparisons are false.
      if (text->empty() || *end != '\0' || !(timeout >= 0 && timeout <= 3600)) {
        throw UsageError{"--timeout must be a number of seconds from 0 to 3600"};
      }
    }
    Message message = Build(options);
    return Send(message, count, options.Has("--sequence"), timeout, options.Has("--reply"));
  } catch (const UsageError& usage) {
    return brevock::BadUsage(kUsage, usage.message);
  }
}
