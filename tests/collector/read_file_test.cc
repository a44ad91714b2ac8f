#include "collector/read_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace vantu::collector {
namespace {

TEST(ReadFileTest, WholeFileRelativeToADirectory) {
  testsupport::TempDir dir;
  const std::string big(10000, 'z');  // more than one read
  dir.WriteFile("1/comm", big + "\n");
  dir.WriteFile("empty", "");
  auto root = OpenForReadAt(AT_FDCWD, dir.path().string());
  ASSERT_TRUE(root.has_value()) << root.error().Message();

  auto got = ReadFileAt(root->Get(), "1/comm");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, big + "\n");
  auto empty = ReadFileAt(root->Get(), "empty");
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(*empty, "");
}

TEST(ReadFileTest, ErrorsNameTheFile) {
  testsupport::TempDir dir;
  dir.MakeDir("sub");
  auto root = OpenForRead(dir.path().string());
  ASSERT_TRUE(root.has_value()) << root.error().Message();

  auto missing = ReadFileAt(root->Get(), "2/comm");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open 2/comm: no such file or directory");
  EXPECT_EQ(missing.error().Code(), ErrorCode::kNotFound);

  auto directory = ReadFileAt(root->Get(), "sub");  // opens, does not read
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Message(), "read sub: is a directory");

  auto absent = OpenForRead((dir.path() / "none").string());
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(),
            "open " + (dir.path() / "none").string() + ": no such file or directory");
}

}  // namespace
}  // namespace vantu::collector
