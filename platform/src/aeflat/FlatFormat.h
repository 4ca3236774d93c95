// The flat byte form of a whole Apple event, used for typeAppParameters and on
// the wire to a receiving process. docs/apple-event-format.md is the reference;
// keep the two in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "aeflat/EventRecord.h"

namespace platform::ae {

inline constexpr uint8_t kFlatMagic[4] = {'P', 'A', 'E', 'F'};
inline constexpr uint16_t kFlatVersion = 1;
// Magic, version, flags and total length: enough to know how long the whole is.
inline constexpr size_t kFlatHeaderBytes = 12;
inline constexpr size_t kMaxAddressBytes = 256;
inline constexpr size_t kMaxParameters = 1024;
inline constexpr size_t kMaxParameterBytes = 16U << 20;
inline constexpr size_t kMaxFlatBytes = 64U << 20;

// The flat form, or nothing when the event exceeds one of the limits above.
std::optional<std::vector<uint8_t>> EncodeEvent(const EventRecord& event);
// The event, or nothing when the bytes are not exactly one valid flat event.
// Safe on any input: every read is bounds-checked against the span.
std::optional<EventRecord> DecodeEvent(std::span<const uint8_t> bytes);
// The total length a flat event's header announces, or nothing when the header
// is not one of ours or announces more than kMaxFlatBytes. For launch
// parameters, which arrive as a bare pointer.
std::optional<size_t> FlatLengthFromHeader(std::span<const uint8_t, kFlatHeaderBytes> header);

}  // namespace platform::ae
