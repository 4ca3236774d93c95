// The bytes of one message-port packet: a fixed little-endian header and the
// message data. One SOCK_SEQPACKET packet carries one request or one reply;
// docs/message-port-protocol.md is the description every sender works from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::messageport {

inline constexpr uint8_t kMagic[4] = {'C', 'F', 'M', 'P'};
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kMaxData = 65536;
inline constexpr size_t kMaxPacket = kHeaderSize + kMaxData;

// Header flags.
inline constexpr uint16_t kFlagReplyWanted = 0x1;  // request: the sender waits for a reply
inline constexpr uint16_t kFlagReply = 0x2;        // this packet is a reply
inline constexpr uint16_t kFlagHasData = 0x4;      // reply: the callout returned data (possibly empty)

struct Header {
  uint16_t flags = 0;
  int32_t code = 0;       // request: the message ID; reply: the status (0 handled)
  uint32_t sequence = 0;  // chosen by the sender, echoed in the reply
  uint32_t length = 0;    // bytes of data after the header
};

std::vector<uint8_t> EncodePacket(const Header& header, std::span<const uint8_t> data);

// The header of a whole packet when it is well formed: right magic and
// version, no unknown flag, a data length that matches the packet and is
// within kMaxData. Nothing otherwise.
std::optional<Header> DecodePacket(std::span<const uint8_t> packet);

}  // namespace platform::messageport
