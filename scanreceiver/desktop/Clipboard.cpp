// Placeholder until the clipboard server lands.
#include "desktop/Clipboard.h"

namespace scanreceiver {

std::string OfferPngOnClipboard(const std::string&) { return "the desktop clipboard is not available"; }

}  // namespace scanreceiver
