#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantu {
namespace {

TEST(ErrorTest, WrapKeepsCauseReachable) {
  Error root = Error::FromErrno("open", "/proc/stat", ENOENT);
  EXPECT_EQ(root.Message(), "open /proc/stat: no such file or directory");
  EXPECT_EQ(root.Code(), ErrorCode::kNotFound);
  Error wrapped = Error::Wrap("读取 CPU 采样失败", root);
  EXPECT_EQ(wrapped.Message(), "读取 CPU 采样失败: open /proc/stat: no such file or directory");
  EXPECT_TRUE(wrapped.Is(root));
  EXPECT_FALSE(wrapped.Is(Error(root.Message())));  // same text, other identity
  EXPECT_EQ(wrapped.Code(), ErrorCode::kNotFound);
}

// The detail is a module's finer reason: none by default, the cause's when
// wrapped, unless the wrap names its own.
TEST(ErrorTest, DetailIsKeptThroughWrapsUnlessReplaced) {
  EXPECT_EQ(Error("x").Detail(), 0);
  EXPECT_EQ(Error::FromErrno("open", "/x", ENOENT).Detail(), 0);
  Error refused(ErrorCode::kPermissionDenied, "签名无效", 3);
  EXPECT_EQ(refused.Detail(), 3);
  EXPECT_EQ(refused.Code(), ErrorCode::kPermissionDenied);
  Error outer = Error::Wrap("任务签名拒绝", refused);
  EXPECT_EQ(outer.Detail(), 3);
  EXPECT_EQ(outer.Message(), "任务签名拒绝: 签名无效");
  Error root = Error::FromErrno("open", "/x", ENOENT);
  Error replaced = Error::Wrap("签名无法校验", root, 9);
  EXPECT_EQ(replaced.Detail(), 9);
  EXPECT_EQ(replaced.Code(), ErrorCode::kNotFound);
  EXPECT_EQ(replaced.Message(), "签名无法校验: open /x: no such file or directory");
  EXPECT_TRUE(replaced.Is(root));
  EXPECT_EQ(Error::Wrap("again", replaced).Detail(), 9);
}

TEST(ErrorTest, FromErrnoCodeByCause) {
  struct Row {
    int errnum;
    ErrorCode code;
    const char* text;
  };
  const Row rows[] = {
      {ENOENT, ErrorCode::kNotFound, "open /x: no such file or directory"},
      {EACCES, ErrorCode::kPermissionDenied, "open /x: permission denied"},
      {EPERM, ErrorCode::kPermissionDenied, "open /x: operation not permitted"},
      {EIO, ErrorCode::kUnavailable, "open /x: input/output error"},
      {EISDIR, ErrorCode::kUnavailable, "open /x: is a directory"},
      {ENOTDIR, ErrorCode::kUnavailable, "open /x: not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Error e = Error::FromErrno("open", "/x", row.errnum);
    EXPECT_EQ(e.Code(), row.code);
    EXPECT_EQ(e.Message(), row.text);
  }
  // Without a path: "op: strerror", the code chosen the same way.
  Error noPath = Error::FromErrno("signalfd", EMFILE);
  EXPECT_EQ(noPath.Message(), "signalfd: too many open files");
  EXPECT_EQ(noPath.Code(), ErrorCode::kUnavailable);
  EXPECT_EQ(Error::FromErrno("kill", EPERM).Code(), ErrorCode::kPermissionDenied);
}

}  // namespace
}  // namespace vantu
