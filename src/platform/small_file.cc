#include "platform/small_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace vantu {

std::expected<std::string, Error> ReadToEnd(int fd, const std::string& path, size_t maxBytes) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::FromErrno("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > maxBytes) {
      return std::unexpected(
          Error(ErrorCode::kInvalidData, fmt::format("{}: larger than {} bytes", path, maxBytes)));
    }
  }
}

std::expected<std::string, Error> ReadSmallFile(const std::string& path, SmallFileLimits limits) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (limits.regularOnly) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.Valid()) return std::unexpected(Error::FromErrno("open", path, errno));
  if (limits.regularOnly) {
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return std::unexpected(Error::FromErrno("fstat", path, errno));
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(Error(ErrorCode::kInvalidData, path + ": not a regular file"));
    }
  }
  return ReadToEnd(fd.Get(), path, limits.maxBytes);
}

}  // namespace vantu
