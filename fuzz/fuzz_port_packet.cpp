// The message-port packet decoding, on its own and as a real local port
// applies it: the input is a series of packets sent on one connection to a
// port served by this thread's run loop. Each packet is followed by a marker
// request that wants a reply, so that the reply to the marker says every
// packet before it was handled. What the port did (which callouts ran, which
// replies came back) must be exactly what the documented framing says about
// each packet, and the connection must survive every packet.
//
// Input: repeated [options byte][16-bit length][that many bytes]; option bit 0
// makes the packet 64 KiB longer (zero bytes), past the largest allowed.
#include <CoreFoundation/CFMessagePort.h>
#include <CoreFoundation/CFRunLoop.h>
#include <CoreFoundation/CFString.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

#include "FuzzSupport.h"
#include "messageport/Framing.h"

namespace {

namespace mp = platform::messageport;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kMarkerCode = 0x7E57;  // odd: the callout echoes the marker's token
constexpr size_t kMaxPacketsPerInput = 8;

struct Call {
  int32_t code;
  Bytes data;
};
std::deque<Call> calls;

// Replies with a copy of the data to odd message IDs and without data to
// even ones, so that both kinds of reply are exercised.
CFDataRef Callout(CFMessagePortRef, SInt32 msgid, CFDataRef data, void*) {
  FUZZ_CHECK(data != nullptr);
  const UInt8* bytes = CFDataGetBytePtr(data);
  calls.push_back(Call{msgid, Bytes(bytes, bytes + CFDataGetLength(data))});
  if ((msgid & 1) == 0) return nullptr;
  return CFDataCreate(kCFAllocatorDefault, bytes, CFDataGetLength(data));
}

CFMessagePortRef port = nullptr;
int client = -1;
uint32_t nextMarker = 1;

void Connect() {
  if (client >= 0) close(client);
  client = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(client >= 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = fuzzing::MakeSandbox().runtime + "/fuzz-port";
  FUZZ_CHECK(path.size() < sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  FUZZ_CHECK(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  // The port accepts on its next turn.
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true);
}

// The marker's data: a token that changes with every marker, so that no
// reply to a fuzzed packet can pass for the marker's.
Bytes MarkerToken(uint32_t marker) {
  Bytes token = {'M', 'A', 'R', 'K', 0, 0, 0, 0};
  std::memcpy(token.data() + 4, &marker, sizeof marker);
  return token;
}

// Lets the port serve until the reply to the marker arrives; returns the
// replies that came before it.
std::vector<Bytes> ServeUntilMarkerReply(uint32_t marker) {
  std::vector<Bytes> replies;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Bytes buffer(mp::kMaxPacket + 1);
  for (;;) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    ssize_t got = recv(client, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) {
      FUZZ_CHECK(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
      pollfd wait{client, POLLIN, 0};
      poll(&wait, 1, 1);
      continue;
    }
    // The port never hangs up on a sender that reads its replies.
    FUZZ_CHECK(got > 0);
    Bytes reply(buffer.begin(), buffer.begin() + got);
    std::optional<mp::Header> header = mp::DecodePacket(reply);
    FUZZ_CHECK(header.has_value());
    if (header->sequence == marker && header->flags == (mp::kFlagReply | mp::kFlagHasData) &&
        Bytes(reply.begin() + mp::kHeaderSize, reply.end()) == MarkerToken(marker)) {
      FUZZ_CHECK(header->code == 0);
      return replies;
    }
    replies.push_back(std::move(reply));
  }
}

// Sends one packet without blocking; false when the socket refuses a packet
// that large, so that it never reaches the port.
bool Send(const Bytes& packet) {
  for (;;) {
    ssize_t sent = send(client, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(packet.size())) return true;
    FUZZ_CHECK(sent < 0);
    if (errno == EMSGSIZE) return false;
    FUZZ_CHECK(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
  }
}

void CheckDecoder(const Bytes& packet) {
  std::optional<mp::Header> header = mp::DecodePacket(packet);
  if (!header) return;
  FUZZ_CHECK(packet.size() >= mp::kHeaderSize && packet.size() <= mp::kMaxPacket);
  FUZZ_CHECK(header->length == packet.size() - mp::kHeaderSize);
  std::span<const uint8_t> data(packet.data() + mp::kHeaderSize, header->length);
  FUZZ_CHECK(mp::EncodePacket(*header, data) == packet);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::MakeSandbox();
  port = CFMessagePortCreateLocal(kCFAllocatorDefault, CFSTR("fuzz-port"), Callout, nullptr, nullptr);
  FUZZ_CHECK(port != nullptr);
  CFRunLoopSourceRef source = CFMessagePortCreateRunLoopSource(kCFAllocatorDefault, port, 0);
  FUZZ_CHECK(source != nullptr);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
  CFRelease(source);
  Connect();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Reader input(data, size);
  fuzzing::LiveCounts live;
  for (size_t n = 0; n < kMaxPacketsPerInput && !input.empty(); ++n) {
    uint8_t options = input.Byte();
    size_t length = input.U16();
    std::span<const uint8_t> taken = input.Take(length);
    Bytes packet(taken.begin(), taken.end());
    if ((options & 1) != 0) packet.resize(packet.size() + 65536);
    CheckDecoder(packet);

    uint32_t marker = nextMarker++;
    mp::Header markerHeader;
    markerHeader.flags = mp::kFlagReplyWanted;
    markerHeader.code = kMarkerCode;
    markerHeader.sequence = marker;
    Bytes markerPacket = mp::EncodePacket(markerHeader, MarkerToken(marker));

    calls.clear();
    bool delivered = Send(packet);
    FUZZ_CHECK(Send(markerPacket));
    std::vector<Bytes> replies = ServeUntilMarkerReply(marker);

    // What the framing says the port must have done with the packet.
    std::optional<mp::Header> header = delivered ? mp::DecodePacket(packet) : std::nullopt;
    bool request = header && (header->flags & (mp::kFlagReply | mp::kFlagHasData)) == 0;
    FUZZ_CHECK(calls.size() == (request ? 2U : 1U));
    FUZZ_CHECK(calls.back().code == kMarkerCode && calls.back().data == MarkerToken(marker));
    bool replyWanted = request && (header->flags & mp::kFlagReplyWanted) != 0;
    FUZZ_CHECK(replies.size() == (replyWanted ? 1U : 0U));
    if (!request) continue;
    Bytes sentData(packet.begin() + mp::kHeaderSize, packet.end());
    FUZZ_CHECK(calls.front().code == header->code && calls.front().data == sentData);
    if (!replyWanted) continue;
    std::optional<mp::Header> reply = mp::DecodePacket(replies.front());
    FUZZ_CHECK(reply && reply->code == 0 && reply->sequence == header->sequence);
    bool withData = (header->code & 1) != 0;
    FUZZ_CHECK(reply->flags == (withData ? (mp::kFlagReply | mp::kFlagHasData) : mp::kFlagReply));
    Bytes replyData(replies.front().begin() + mp::kHeaderSize, replies.front().end());
    FUZZ_CHECK(replyData == (withData ? sentData : Bytes()));
  }
  calls.clear();
  live.ExpectUnchanged();
  return 0;
}
