#include <Carbon/Gestalt.h>

namespace {

// The layer presents itself as a 10.4.9 system: every program here expects at
// least 10.4 behaviour from the calls it makes.
constexpr SInt32 kSystemVersionBCD = 0x1049;

}  // namespace

OSErr Gestalt(OSType selector, SInt32* response) {
  if (response == nullptr) return gestaltUndefSelectorErr;
  switch (selector) {
    case gestaltSystemVersion:
      *response = kSystemVersionBCD;
      return noErr;
    default:
      return gestaltUndefSelectorErr;
  }
}
