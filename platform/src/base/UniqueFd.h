// Owns one file descriptor and closes it when it goes.
#pragma once

#include <unistd.h>

#include "base/Owner.h"

namespace platform {

namespace owner_detail {
inline void CloseFd(int fd) { ::close(fd); }
}  // namespace owner_detail

using UniqueFd = UniqueHandle<int, -1, owner_detail::CloseFd>;

}  // namespace platform
