#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace vantu {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors, the ends of a pipe.
std::array<int, 2> makePipe() {
  std::array<int, 2> fds{-1, -1};
  EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
  return fds;
}

TEST(UniqueFdTest, ClosesOnceWhenTheOwnerEnds) {
  auto [a, b] = makePipe();
  {
    UniqueFd first(a);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first.Valid());  // NOLINT(bugprone-use-after-move): the contract
    EXPECT_EQ(first.Get(), -1);   // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.Get(), a);
    EXPECT_TRUE(isOpen(a));
  }
  EXPECT_FALSE(isOpen(a));
  ::close(b);
}

TEST(UniqueFdTest, AssignResetAndRelease) {
  auto [a, b] = makePipe();
  UniqueFd owner(a);
  UniqueFd other(b);
  owner = std::move(other);  // closes a, takes b
  EXPECT_FALSE(isOpen(a));
  EXPECT_EQ(owner.Get(), b);
  EXPECT_FALSE(other.Valid());  // NOLINT(bugprone-use-after-move): the contract

  auto& self = owner;
  owner = std::move(self);  // a self-move keeps the descriptor
  EXPECT_TRUE(isOpen(b));

  int released = owner.Release();
  EXPECT_EQ(released, b);
  EXPECT_FALSE(owner.Valid());
  owner.Reset();  // empty: closes nothing
  EXPECT_TRUE(isOpen(b));

  owner.Reset(b);
  EXPECT_EQ(owner.Get(), b);
  owner.Reset();
  EXPECT_FALSE(isOpen(b));
  EXPECT_FALSE(owner.Valid());
}

}  // namespace
}  // namespace vantu
