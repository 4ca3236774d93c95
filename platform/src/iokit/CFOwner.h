// The IOKit code's name for the layer's CF owner (cf/CFOwner.h).
#pragma once

#include "cf/CFOwner.h"

namespace platform::iokit {

using platform::CFOwner;

}  // namespace platform::iokit
