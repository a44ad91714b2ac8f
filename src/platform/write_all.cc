#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vantu {

std::expected<void, Error> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("write", "fd " + std::to_string(fd), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace vantu
