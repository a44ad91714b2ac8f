#include "platform/logger.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/write_all.h"

namespace vantu {

Logger::Logger(int fd, std::string prefix)
    : Logger(
          [fd](std::string_view line) {
            (void)WriteAll(fd, line);  // nowhere to report a failed log write
          },
          std::move(prefix)) {}

Logger::Logger(Sink sink, std::string prefix)
    : prefix_(std::move(prefix)), sink_(std::move(sink)) {}

void Logger::Print(std::string_view message) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm local;
  ::localtime_r(&tv.tv_sec, &local);
  char header[64];
  int n = std::snprintf(header, sizeof header, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, static_cast<long>(tv.tv_usec));
  std::string line;
  line.reserve(prefix_.size() + static_cast<size_t>(n) + message.size() + 1);
  line.append(prefix_).append(header, static_cast<size_t>(n)).append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  MutexLock lock(mu_);
  sink_(line);
}

void Logger::Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

}  // namespace vantu
