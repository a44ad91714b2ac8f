#include "platform/hostname.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace vantu {
namespace {

TEST(KernelHostnameTest, IsTheKernelsNodeName) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(KernelHostname(), u.nodename[0] != '\0' ? u.nodename : "unknown");
}

}  // namespace
}  // namespace vantu
