#include "collector/number_parse.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vantu::collector {
namespace {

TEST(NumberParseTest, RejectsWhatIsNotAWholeNumber) {
  EXPECT_EQ(ParseUint64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "18446744073709551616", "-1", "+1", " 1", "1 ", "1x", "0x1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseUint64(bad).has_value());
  }
  EXPECT_EQ(ParseHexUint32("1F90"), 8080u);
  EXPECT_EQ(ParseHexUint32("ffffffff"), UINT32_MAX);
  for (const char* bad : {"", "100000000", "-1", "0x1F", "1G"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHexUint32(bad).has_value());
  }
  EXPECT_EQ(ParseInt64("+12"), 12);
  EXPECT_EQ(ParseInt64("-12"), -12);
  for (const char* bad : {"", "+", "-", "+-1", "9223372036854775808", "1a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseInt64(bad).has_value());
  }
}

}  // namespace
}  // namespace vantu::collector
