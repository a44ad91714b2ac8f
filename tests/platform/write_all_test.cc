#include "platform/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace vantu {
namespace {

// 4 MiB through a pipe, whose buffer takes 64 KiB at a time: every write
// after the first few is short, and all the bytes arrive in order.
TEST(WriteAllTest, ShortWritesThroughAPipeDeliverEverything) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

  std::string got;
  std::thread reader([&] {
    char buf[10000];  // not a multiple of the pipe's pages
    for (ssize_t n; (n = ::read(readEnd.Get(), buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  });
  auto written = WriteAll(writeEnd.Get(), data);
  writeEnd.Reset();
  reader.join();
  EXPECT_TRUE(written.has_value());
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
}

TEST(WriteAllTest, FailureNamesTheDescriptorAndTheCause) {
  auto written = WriteAll(-1, "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Message(), "write fd -1: bad file descriptor");
  EXPECT_EQ(written.error().Code(), ErrorCode::kUnavailable);
  EXPECT_TRUE(WriteAll(-1, "").has_value());  // nothing to write, nothing tried
}

}  // namespace
}  // namespace vantu
