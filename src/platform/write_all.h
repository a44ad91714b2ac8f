// write_all.h: writing a whole buffer to a descriptor.
//
// Thread-safe as write(2) is: two writers on one descriptor may interleave
// between the pieces of a short write, so callers that need whole lines hold
// their own lock (the Logger does).
#pragma once

#include <expected>
#include <string_view>

#include "platform/error.h"

namespace vantu {

// Writes all of `data` to `fd`, retrying short writes and EINTR. Blocks while
// the descriptor does. Returns the errno error ("write fd 2: broken pipe",
// kUnavailable or kPermissionDenied) of the first write that fails; what was
// written before it stays written.
[[nodiscard]] std::expected<void, Error> WriteAll(int fd, std::string_view data);

}  // namespace vantu
