#include "aeflat/FlatFormat.h"

#include <algorithm>
#include <cstring>

namespace platform::ae {
namespace {

class Writer {
 public:
  void Bytes(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void U16(uint16_t value) {
    for (int shift = 0; shift < 16; shift += 8) out_.push_back(static_cast<uint8_t>(value >> shift));
  }
  void U32(uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<uint8_t>(value >> shift));
  }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// Reads little-endian fields from a span; once a read runs past the end,
// every later read fails too, so callers check ok() once per step.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && offset_ == bytes_.size(); }
  size_t Remaining() const { return bytes_.size() - offset_; }

  std::span<const uint8_t> Bytes(size_t count) {
    if (!ok_ || count > Remaining()) {
      ok_ = false;
      return {};
    }
    std::span<const uint8_t> part = bytes_.subspan(offset_, count);
    offset_ += count;
    return part;
  }
  uint16_t U16() {
    std::span<const uint8_t> part = Bytes(2);
    return ok_ ? static_cast<uint16_t>(part[0] | part[1] << 8) : 0;
  }
  uint32_t U32() {
    std::span<const uint8_t> part = Bytes(4);
    if (!ok_) return 0;
    return static_cast<uint32_t>(part[0]) | static_cast<uint32_t>(part[1]) << 8 | static_cast<uint32_t>(part[2]) << 16 |
           static_cast<uint32_t>(part[3]) << 24;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
  bool ok_ = true;
};

// Whether a descriptor can hold this type and data: never an event (only
// AECreateAppleEvent makes one), and no data under typeNull (AECreateDesc
// makes a null descriptor without any). A decoded event is made of such
// parts only, so that each reads back through the descriptor calls as it was.
bool Describable(DescType type, size_t length) { return type != typeAppleEvent && (type != typeNull || length == 0); }

}  // namespace

const Parameter* EventRecord::Find(AEKeyword keyword) const {
  auto found = std::find_if(parameters.begin(), parameters.end(),
                            [keyword](const Parameter& parameter) { return parameter.keyword == keyword; });
  return found == parameters.end() ? nullptr : &*found;
}

std::optional<std::vector<uint8_t>> EncodeEvent(const EventRecord& event) {
  if (event.address.size() > kMaxAddressBytes || event.parameters.size() > kMaxParameters) return std::nullopt;
  size_t total = kFlatHeaderBytes + 32 + event.address.size();
  for (const Parameter& parameter : event.parameters) {
    if (parameter.bytes.size() > kMaxParameterBytes) return std::nullopt;
    total += 12 + parameter.bytes.size();
  }
  if (total > kMaxFlatBytes) return std::nullopt;

  Writer out;
  out.Bytes(kFlatMagic);
  out.U16(kFlatVersion);
  out.U16(0);
  out.U32(static_cast<uint32_t>(total));
  out.U32(event.eventClass);
  out.U32(event.eventID);
  out.U32(event.addressType);
  out.U32(static_cast<uint32_t>(event.address.size()));
  out.Bytes(event.address);
  out.U16(static_cast<uint16_t>(event.returnID));
  out.U32(static_cast<uint32_t>(event.transactionID));
  out.U16(static_cast<uint16_t>(event.priority));
  out.U32(static_cast<uint32_t>(event.sendMode));
  out.U32(static_cast<uint32_t>(event.parameters.size()));
  for (const Parameter& parameter : event.parameters) {
    out.U32(parameter.keyword);
    out.U32(parameter.type);
    out.U32(static_cast<uint32_t>(parameter.bytes.size()));
    out.Bytes(parameter.bytes);
  }
  return out.Take();
}

std::optional<size_t> FlatLengthFromHeader(std::span<const uint8_t, kFlatHeaderBytes> header) {
  Reader in(header);
  std::span<const uint8_t> magic = in.Bytes(sizeof kFlatMagic);
  uint16_t version = in.U16();
  in.U16();
  uint32_t totalLength = in.U32();
  if (!in.ok() || std::memcmp(magic.data(), kFlatMagic, sizeof kFlatMagic) != 0 || version != kFlatVersion ||
      totalLength < kFlatHeaderBytes || totalLength > kMaxFlatBytes) {
    return std::nullopt;
  }
  return totalLength;
}

std::optional<EventRecord> DecodeEvent(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxFlatBytes) return std::nullopt;
  Reader in(bytes);
  std::span<const uint8_t> magic = in.Bytes(sizeof kFlatMagic);
  if (!in.ok() || std::memcmp(magic.data(), kFlatMagic, sizeof kFlatMagic) != 0) return std::nullopt;
  uint16_t version = in.U16();
  uint16_t flags = in.U16();
  uint32_t totalLength = in.U32();
  if (!in.ok() || version != kFlatVersion || flags != 0 || totalLength != bytes.size()) return std::nullopt;

  EventRecord event;
  event.eventClass = in.U32();
  event.eventID = in.U32();
  event.addressType = in.U32();
  uint32_t addressLength = in.U32();
  if (!in.ok() || addressLength > kMaxAddressBytes || !Describable(event.addressType, addressLength)) {
    return std::nullopt;
  }
  std::span<const uint8_t> address = in.Bytes(addressLength);
  event.address.assign(address.begin(), address.end());
  event.returnID = static_cast<AEReturnID>(in.U16());
  event.transactionID = static_cast<AETransactionID>(in.U32());
  event.priority = static_cast<AESendPriority>(in.U16());
  event.sendMode = static_cast<AESendMode>(in.U32());
  uint32_t count = in.U32();
  // Each parameter takes at least 12 bytes, so a count that the remaining
  // bytes cannot hold is rejected before anything is reserved for it.
  if (!in.ok() || count > kMaxParameters || count > in.Remaining() / 12) return std::nullopt;
  event.parameters.reserve(count);
  for (uint32_t index = 0; index < count; ++index) {
    Parameter parameter;
    parameter.keyword = in.U32();
    parameter.type = in.U32();
    uint32_t length = in.U32();
    if (!in.ok() || length > kMaxParameterBytes || length > in.Remaining()) return std::nullopt;
    // An event is never a parameter, and a keyword appears once, so that the
    // decoded event is one that AEPutParamDesc could have built.
    if (!Describable(parameter.type, length) || event.Find(parameter.keyword) != nullptr) return std::nullopt;
    std::span<const uint8_t> data = in.Bytes(length);
    parameter.bytes.assign(data.begin(), data.end());
    event.parameters.push_back(std::move(parameter));
  }
  if (!in.AtEnd()) return std::nullopt;
  return event;
}

}  // namespace platform::ae
