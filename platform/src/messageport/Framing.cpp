/*
 * Builds one packet from a header and its data, and checks and reads a received one back. Integers
 * move byte by byte through shifts, so the host's byte order and alignment don't matter.
 */
#include "messageport/Framing.h"

#include <algorithm>
#include <cstring>

namespace platform::messageport {
namespace {

void Put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

uint32_t Get32(const uint8_t* at) {
  uint32_t value = 0;
  // Highest byte first: 2C 01 00 00 gives 0, 0, 1, then 256 + 44 = 300.
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// A new flag must be added here too, or DecodePacket rejects packets carrying it.
constexpr uint16_t kKnownFlags = kFlagReplyWanted | kFlagReply | kFlagHasData;

}  // namespace

// The length written is data.size(); header.length is ignored. Callers must keep data within
// kMaxData, as nothing here checks it.
std::vector<uint8_t> EncodePacket(const Header& header, std::span<const uint8_t> data) {
  std::vector<uint8_t> packet(kHeaderSize + data.size());
  std::memcpy(packet.data(), kMagic, 4);
  Put16(&packet[4], kVersion);
  Put16(&packet[6], header.flags);
  Put32(&packet[8], static_cast<uint32_t>(header.code));
  Put32(&packet[12], header.sequence);
  Put32(&packet[16], static_cast<uint32_t>(data.size()));
  std::copy(data.begin(), data.end(), packet.begin() + kHeaderSize);
  return packet;
}

std::optional<Header> DecodePacket(std::span<const uint8_t> packet) {
  // Checked first because the reads below reach byte 19.
  if (packet.size() < kHeaderSize || packet.size() > kMaxPacket) return std::nullopt;
  if (std::memcmp(packet.data(), kMagic, 4) != 0 || Get16(&packet[4]) != kVersion) return std::nullopt;
  Header header;
  header.flags = Get16(&packet[6]);
  header.code = static_cast<int32_t>(Get32(&packet[8]));
  header.sequence = Get32(&packet[12]);
  header.length = Get32(&packet[16]);
  if ((header.flags & ~kKnownFlags) != 0) return std::nullopt;
  // Cannot wrap after the size check: a 25-byte packet must state 5.
  if (header.length != packet.size() - kHeaderSize) return std::nullopt;
  return header;
}

}  // namespace platform::messageport
