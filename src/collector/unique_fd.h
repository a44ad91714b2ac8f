// unique_fd.h: an owned file descriptor, closed when the owner goes away, and
// the open/read helpers the collectors share.
//
// The collectors read kernel files under a root directory given at
// construction; every descriptor they open lives in a UniqueFd so that it is
// closed on every path out of the operation that opened it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vantu::collector {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `path` read-only. The error reads "open <path>: <cause>", e.g.
// "open /proc/stat: no such file or directory" (kNotFound for ENOENT).
[[nodiscard]] std::expected<UniqueFd, Error> OpenForRead(const std::string& path);

// Reads up to `size` bytes, retrying on EINTR. Returns the count (0 at end of
// file) or the error "read <path>: <cause>".
[[nodiscard]] std::expected<size_t, Error> ReadSome(int fd, const std::string& path, char* buf,
                                                    size_t size);

// Reads from `fd` to the end of file into `out` (replacing its content).
[[nodiscard]] std::expected<void, Error> ReadAll(int fd, const std::string& path, std::string& out);

// Reads the whole file `name` relative to directory `dirFd` into `out`
// (replacing its content). Returns false when it cannot be opened or read.
[[nodiscard]] bool ReadFileAt(int dirFd, const char* name, std::string& out);

}  // namespace vantu::collector
