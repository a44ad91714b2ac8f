#include "collector/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/small_file.h"

namespace vantu::collector {

std::expected<UniqueFd, Error> OpenForRead(const std::string& path) {
  return OpenForReadAt(AT_FDCWD, path);
}

std::expected<UniqueFd, Error> OpenForReadAt(int dirFd, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::FromErrno("open", name, errno));
  return UniqueFd(fd);
}

std::expected<size_t, Error> ReadSome(int fd, const std::string& path, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::FromErrno("read", path, errno));
  }
}

std::expected<std::string, Error> ReadAll(int fd, const std::string& path) {
  return ReadToEnd(fd, path);
}

std::expected<std::string, Error> ReadFileAt(int dirFd, const std::string& name) {
  auto fd = OpenForReadAt(dirFd, name);
  if (!fd) return std::unexpected(fd.error());
  return ReadAll(fd->Get(), name);
}

}  // namespace vantu::collector
