// small_file.h: reading a small file whole (a credential, a key, a kernel
// text file), with a cap on its size.
//
// Errors are worded as the log shows them: "open <path>: <cause>", "read
// <path>: <cause>" (Error::FromErrno, so a missing file is kNotFound),
// "<path>: not a regular file" and "<path>: larger than <max> bytes"
// (kInvalidData). Every descriptor opened here is closed on every path.
// No state is kept: thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>

#include "platform/error.h"

namespace vantu {

struct SmallFileLimits {
  // The most bytes the file may hold; one more is an error.
  size_t maxBytes = std::numeric_limits<size_t>::max();
  // Only a regular file, not reached through a symbolic link as the last
  // component (O_NOFOLLOW): a FIFO, a device or a link is an error, before
  // anything is read.
  bool regularOnly = false;
};

// Reads from `fd` to the end of the file, retrying on EINTR; `path` names it
// in the errors. More than `maxBytes` is an error.
[[nodiscard]] std::expected<std::string, Error> ReadToEnd(
    int fd, const std::string& path, size_t maxBytes = std::numeric_limits<size_t>::max());

// The whole file at `path` (opened read-only, close-on-exec, never as a
// controlling terminal), within `limits`.
[[nodiscard]] std::expected<std::string, Error> ReadSmallFile(const std::string& path,
                                                              SmallFileLimits limits = {});

}  // namespace vantu
