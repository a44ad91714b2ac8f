#include "collector/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vantu::collector {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<UniqueFd, Error> OpenForRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::FromErrno("open", path, errno));
  return UniqueFd(fd);
}

std::expected<size_t, Error> ReadSome(int fd, const std::string& path, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::FromErrno("read", path, errno));
  }
}

std::expected<void, Error> ReadAll(int fd, const std::string& path, std::string& out) {
  out.clear();
  char buf[4096];
  for (;;) {
    auto n = ReadSome(fd, path, buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    out.append(buf, *n);
  }
}

bool ReadFileAt(int dirFd, const char* name, std::string& out) {
  out.clear();
  int raw;
  do {
    raw = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return false;
  UniqueFd fd(raw);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace vantu::collector
