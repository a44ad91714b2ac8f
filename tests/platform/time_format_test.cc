#include "platform/time_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vantu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(FormatRFC3339Test, UtcWholeSeconds) {
  struct Case {
    const char* name;
    Clock::time_point t;
    std::string want;
  };
  const Case cases[] = {
      {"epoch", Clock::from_time_t(0), "1970-01-01T00:00:00Z"},
      {"fraction dropped", Clock::from_time_t(1714552200) + 999ms, "2024-05-01T08:30:00Z"},
      {"leap day", Clock::from_time_t(1709251199), "2024-02-29T23:59:59Z"},
      {"before 1970", Clock::from_time_t(-1) + 500ms, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339(c.t), c.want);
  }
}

}  // namespace
}  // namespace vantu
