// The device-registry backend (see RegistryBackend.cpp).
#pragma once

#include <memory>

#include "iokit/Backend.h"

namespace platform::iokit {

std::unique_ptr<Backend> MakeRegistryBackend();

}  // namespace platform::iokit
