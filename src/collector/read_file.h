// read_file.h: opening and reading the kernel files the collectors parse.
//
// The collectors read files under a proc root given at construction. Every
// descriptor opened here is owned by a UniqueFd, so it is closed on every
// path out of the operation that opened it. Errors are worded the way the
// log shows them, "<op> <path>: <cause>", with the code of the errno (see
// Error::FromErrno): "open /proc/stat: no such file or directory" is
// kNotFound, "open /proc/1/comm: permission denied" kPermissionDenied.
//
// Each call blocks on one file; none keeps state, so all are thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace vantu::collector {

// Opens `path` read-only, retrying on EINTR. Error: "open <path>: <cause>".
[[nodiscard]] std::expected<UniqueFd, Error> OpenForRead(const std::string& path);
// Opens `name`, relative to the directory `dirFd`, read-only, retrying on
// EINTR. Error: "open <name>: <cause>".
[[nodiscard]] std::expected<UniqueFd, Error> OpenForReadAt(int dirFd, const std::string& name);

// Reads up to `size` bytes, retrying on EINTR. Returns the count (0 at end of
// file) or the error "read <path>: <cause>".
[[nodiscard]] std::expected<size_t, Error> ReadSome(int fd, const std::string& path, char* buf,
                                                    size_t size);

// Reads from `fd` to the end of the file. Error: "read <path>: <cause>".
[[nodiscard]] std::expected<std::string, Error> ReadAll(int fd, const std::string& path);

// The whole file `name`, relative to the directory `dirFd`. Errors as
// OpenForReadAt and ReadAll give them.
[[nodiscard]] std::expected<std::string, Error> ReadFileAt(int dirFd, const std::string& name);

}  // namespace vantu::collector
