#include "platform/time_format.h"

#include <ctime>

namespace vantu {

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  // floor, not to_time_t: that rounds towards zero, which before 1970 is the
  // following second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  const std::time_t whole = static_cast<std::time_t>(secs.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

}  // namespace vantu
