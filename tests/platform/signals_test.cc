#include "platform/signals.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vantu {
namespace {

// Lowers the descriptor limit so that only `spare` more descriptors can be
// opened, and restores it when it goes out of scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
    ok_ = lowestFree >= 0 && ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool Ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(SignalCancellerTest, SetupFailureIsAnErrorNamingWhatFailed) {
  struct Case {
    int spare;
    std::string want;
  };
  const Case cases[] = {
      {0, "signalfd: too many open files"},
      {1, "eventfd: too many open files"},
  };
  // UndefinedBehaviorSanitizer checks a type's vptr through a pipe the first
  // time it meets it, which the limit below would refuse: meet the error's
  // types here first.
  { Error warm = Error(ErrorCode::kUnavailable, "warm-up"); }
  bool called = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spare);
    std::expected<std::unique_ptr<SignalCanceller>, Error> started;
    {
      DescriptorLimit limit(c.spare);
      ASSERT_TRUE(limit.Ok());
      started = SignalCanceller::Start([&called] { called = true; });
    }
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().Code(), ErrorCode::kUnavailable);
    EXPECT_EQ(started.error().Message(), c.want);
  }
  // Nothing was left open by the failed attempts.
  int next = ::dup(0);
  ::close(next);
  {
    DescriptorLimit limit(2);
    ASSERT_TRUE(limit.Ok());
    auto started = SignalCanceller::Start([&called] { called = true; });
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    (*started)->Release();
  }
  EXPECT_FALSE(called);
  int after = ::dup(0);
  ::close(after);
  EXPECT_EQ(after, next);
}

}  // namespace
}  // namespace vantu
