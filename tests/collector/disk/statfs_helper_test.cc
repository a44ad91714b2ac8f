#include "collector/disk/statfs_helper.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "collector/collection.h"
#include "support/temp_dir.h"

namespace vantu::collector {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// The statfs stand-in the helper calls (async-signal-safe, as it must be):
// it appends each path to "asked" beside it, and a path whose last part is
// "hang" blocks until "hang.release" exists beside it (or the directory has
// gone with its test), then answers as the real statfs.
int blockingStatFS(const char* path, struct statfs* out) {
  char dir[4096];
  size_t len = std::strlen(path);
  if (len + 16 > sizeof dir) return ::statfs(path, out);
  std::memcpy(dir, path, len + 1);
  char* slash = std::strrchr(dir, '/');
  if (slash == nullptr) return ::statfs(path, out);
  std::strcpy(slash + 1, "asked");
  int fd = ::open(dir, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, path, len);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
  }
  if (std::strcmp(slash - dir + path + 1, "hang") == 0) {
    std::strcpy(slash + 1, "hang.release");
    const timespec tick{0, 5'000'000};
    while (::access(dir, F_OK) != 0 && ::access(path, F_OK) == 0) ::nanosleep(&tick, nullptr);
  }
  return ::statfs(path, out);
}

std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Waits (a bounded while) until the helper's stuck calls have all returned.
bool AllAnswered(StatFSHelper& helper) {
  const auto until = Clock::now() + 20s;
  while (!helper.Unanswered().empty()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(StatFSHelperTest, AnswersAndErrorsComeFromTheHelper) {
  testsupport::TempDir dir;
  auto helper = StatFSHelper::Start();
  ASSERT_TRUE(helper.has_value()) << helper.error().Message();
  const auto later = Clock::now() + 30s;

  auto ok = (*helper)->Ask(Context::Background(), dir.path().string(), later);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ASSERT_TRUE(ok->has_value()) << ok->error().Message();
  EXPECT_GT((*ok)->blocks, 0u);
  EXPECT_GT((*ok)->blockSize, 0u);

  const std::string missing = (dir.path() / "missing").string();
  auto gone = (*helper)->Ask(Context::Background(), missing, later);
  ASSERT_TRUE(gone.has_value()) << gone.error().Message();
  ASSERT_FALSE(gone->has_value());
  EXPECT_EQ(gone->error().Message(), "statfs " + missing + ": no such file or directory");
  EXPECT_EQ(gone->error().Code(), ErrorCode::kNotFound);

  auto tooLong = (*helper)->Ask(Context::Background(), "/" + std::string(PATH_MAX, 'x'), later);
  ASSERT_TRUE(tooLong.has_value());
  ASSERT_FALSE(tooLong->has_value());
  EXPECT_THAT(tooLong->error().Message(), ::testing::EndsWith(": file name too long"));
}

// A call that does not return by the deadline is left to its helper: its
// mount point is refused at once while it hangs, other mount points are
// answered by a new helper, and once the call has returned the mount point is
// asked again. Its context's end cuts a wait short the same way.
TEST(StatFSHelperTest, AHungCallHoldsUpOnlyItsOwnMountPoint) {
  testsupport::TempDir dir;
  dir.MakeDir("hang");
  dir.MakeDir("ok");
  const std::string hang = (dir.path() / "hang").string();
  const std::string ok = (dir.path() / "ok").string();
  auto started = StatFSHelper::Start(&blockingStatFS);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  StatFSHelper& helper = **started;

  auto t0 = Clock::now();
  auto hung = helper.Ask(Context::Background(), hang, t0 + 200ms);
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().Code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(hung.error().Message(), "statfs " + hang + ": no answer");
  EXPECT_GE(Clock::now() - t0, 200ms);
  EXPECT_THAT(helper.Unanswered(), ElementsAre(hang));

  auto again = helper.Ask(Context::Background(), hang, Clock::now() + 30s);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "statfs " + hang + ": an earlier call has not returned");
  EXPECT_EQ(again.error().Code(), ErrorCode::kUnavailable);

  auto other = helper.Ask(Context::Background(), ok, Clock::now() + 30s);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  EXPECT_TRUE(other->has_value());

  dir.WriteFile("hang.release", "");
  ASSERT_TRUE(AllAnswered(helper));
  auto answered = helper.Ask(Context::Background(), hang, Clock::now() + 30s);
  ASSERT_TRUE(answered.has_value()) << answered.error().Message();
  EXPECT_TRUE(answered->has_value());
  EXPECT_THAT(Lines(dir.path() / "asked"), ElementsAre(hang, ok, hang));

  // The context's end, while the call hangs again.
  std::filesystem::remove(dir.path() / "hang.release");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cut = helper.Ask(ctx, hang, Clock::now() + 30s);
  canceller.join();
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Is(Canceled()));
  EXPECT_THAT(helper.Unanswered(), ElementsAre(hang));
  dir.WriteFile("hang.release", "");
  EXPECT_TRUE(AllAnswered(helper));
}

// Through the helper, a report waits its budget in all: the mount point that
// hangs is left out with its line, so is each one after it in that report,
// and the next report lists those while the hung call goes on.
TEST(StatFSHelperTest, DiskSectionLeavesOutWhatDidNotAnswerInTime) {
  testsupport::TempDir proc;
  testsupport::TempDir dir;
  dir.MakeDir("ok");
  dir.MakeDir("hang");
  dir.MakeDir("ok2");
  const std::string base = dir.path().string();
  proc.WriteFile("mounts", "/dev/a " + base + "/ok ext4 rw 0 0\n" + "/dev/b " + base +
                               "/hang xfs rw 0 0\n" + "/dev/c " + base + "/ok2 ext4 rw 0 0\n");
  auto started = StatFSHelper::Start(&blockingStatFS);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  std::shared_ptr<StatFSHelper> helper = std::move(*started);
  Sections sections;
  sections.push_back(std::make_unique<DiskSection>(DiskCollector(proc.path(), helper, 300ms)));

  auto first = CollectReport("h", "t", sections);
  ASSERT_TRUE(first.report.disks.has_value());
  ASSERT_EQ(first.report.disks->size(), 1u);
  EXPECT_EQ((*first.report.disks)[0].mount, base + "/ok");
  std::vector<std::string> lines;
  for (const auto& f : first.failures) lines.push_back(f.line);
  EXPECT_THAT(lines, ElementsAre("磁盘采集异常: statfs " + base + "/hang: no answer within 300ms",
                                 "磁盘采集异常: statfs " + base +
                                     "/ok2: not asked, no time left of 300ms"));

  auto second = CollectReport("h", "t", sections);
  ASSERT_TRUE(second.report.disks.has_value());
  ASSERT_EQ(second.report.disks->size(), 2u);
  EXPECT_EQ((*second.report.disks)[1].mount, base + "/ok2");
  ASSERT_EQ(second.failures.size(), 1u);
  EXPECT_EQ(second.failures[0].line,
            "磁盘采集异常: statfs " + base + "/hang: an earlier call has not returned");

  dir.WriteFile("hang.release", "");
  EXPECT_TRUE(AllAnswered(*helper));
  EXPECT_THAT(Lines(dir.path() / "asked"),
              ElementsAre(base + "/ok", base + "/hang", base + "/ok", base + "/ok2"));
}

}  // namespace
}  // namespace vantu::collector
