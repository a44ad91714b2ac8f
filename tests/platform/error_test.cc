#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantu {
namespace {

TEST(ErrorTest, WrapKeepsCauseReachable) {
  Error root = Error::FromErrno("open", "/proc/stat", ENOENT);
  EXPECT_EQ(root.Message(), "open /proc/stat: no such file or directory");
  EXPECT_EQ(root.Code(), ErrorCode::kNotFound);
  Error wrapped = Error::Wrap("读取 CPU 采样失败: %w", root);
  EXPECT_EQ(wrapped.Message(), "读取 CPU 采样失败: open /proc/stat: no such file or directory");
  EXPECT_TRUE(wrapped.Is(root));
  EXPECT_FALSE(wrapped.Is(Error(root.Message())));  // same text, other identity
  EXPECT_EQ(wrapped.Code(), ErrorCode::kNotFound);
}

}  // namespace
}  // namespace vantu
