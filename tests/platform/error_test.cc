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
