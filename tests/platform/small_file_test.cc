#include "platform/small_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace vantu {
namespace {

TEST(SmallFileTest, ReadsWithinItsLimits) {
  testsupport::TempDir dir;
  const std::string base = dir.path().string();
  dir.WriteFile("four", "abcd");
  dir.WriteFile("big", std::string(10000, 'x'));  // more than one read
  dir.MakeDir("dir");
  dir.Symlink("link", base + "/four");
  struct Case {
    std::string name;
    SmallFileLimits limits;
    std::string want;   // the content, when it is read
    std::string error;  // else the error's text
    ErrorCode code = ErrorCode::kUnknown;
  };
  const Case cases[] = {
      {"four", {}, "abcd", "", {}},
      {"four", {.maxBytes = 4}, "abcd", "", {}},
      {"four", {.maxBytes = 3}, "", base + "/four: larger than 3 bytes", ErrorCode::kInvalidData},
      {"big", {}, std::string(10000, 'x'), "", {}},
      {"big",
       {.maxBytes = 9999},
       "",
       base + "/big: larger than 9999 bytes",
       ErrorCode::kInvalidData},
      {"missing",
       {},
       "",
       "open " + base + "/missing: no such file or directory",
       ErrorCode::kNotFound},
      {"dir", {}, "", "read " + base + "/dir: is a directory", ErrorCode::kUnavailable},
      {"dir",
       {.regularOnly = true},
       "",
       base + "/dir: not a regular file",
       ErrorCode::kInvalidData},
      {"link", {}, "abcd", "", {}},
      {"link",
       {.regularOnly = true},
       "",
       "open " + base + "/link: too many levels of symbolic links",
       ErrorCode::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " max " + std::to_string(c.limits.maxBytes));
    auto got = ReadSmallFile(base + "/" + c.name, c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(got.error().Code(), c.code);
    }
  }
}

}  // namespace
}  // namespace vantu
