// The udev + hidraw backend (see UdevBackend.cpp).
#pragma once

#include <memory>

#include "iokit/Backend.h"

namespace platform::iokit {

std::unique_ptr<Backend> MakeUdevBackend();

}  // namespace platform::iokit
