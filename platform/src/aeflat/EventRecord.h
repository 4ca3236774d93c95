// An Apple event as plain data: its attributes and its parameters. This is
// what the flat byte form encodes, and what a descriptor of an event holds;
// it sits below both the Apple event calls and the process layer that
// carries the flat bytes, so that neither has to include the other.
#pragma once

#include <Carbon/AppleEvents.h>

#include <cstdint>
#include <vector>

namespace platform::ae {

// One parameter of an event: a copy of the descriptor that was put.
struct Parameter {
  AEKeyword keyword = 0;
  DescType type = typeNull;
  std::vector<uint8_t> bytes;
};

struct EventRecord {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  DescType addressType = typeNull;
  std::vector<uint8_t> address;
  AEReturnID returnID = 0;
  AETransactionID transactionID = 0;
  AESendPriority priority = 0;
  AESendMode sendMode = 0;
  std::vector<Parameter> parameters;  // in the order they were first put

  const Parameter* Find(AEKeyword keyword) const;
};

}  // namespace platform::ae
