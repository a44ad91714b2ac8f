#include "task/signing/nonce_store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace vantu::signing {
namespace {

using namespace std::chrono;
using Clock = NonceStore::Clock;

const std::string kA = "aaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbb";
const Clock::time_point kNow = sys_days(2026y / May / 1) + 8h;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(NonceStoreTest, KeepsNoncesUntilTheyExpire) {
  NonceStore store;
  EXPECT_FALSE(store.Seen(kA, kNow));
  ASSERT_TRUE(store.Accept(kA, kNow + 1h, kNow));
  EXPECT_TRUE(store.Seen(kA, kNow));
  EXPECT_TRUE(store.Seen(kA, kNow + 1h));
  EXPECT_FALSE(store.Seen(kA, kNow + 1h + 1s));
  EXPECT_FALSE(store.Seen(kB, kNow));
  // Accepting drops what has expired, so the store holds the last 7 days at most.
  ASSERT_TRUE(store.Accept(kB, kNow + 3h, kNow + 2h));
  EXPECT_EQ(store.Size(), 1u);
}

TEST(NonceStoreTest, SurvivesARestartInItsFile) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "task-nonces";
  {
    auto store = NonceStore::Open(file, kNow);
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE(store->Accept(kA, kNow + 1h, kNow));
    ASSERT_TRUE(store->Accept(kB, kNow + 2h, kNow));
  }
  EXPECT_EQ(readFile(file),
            fmt::format("{} {}\n{} {}\n", kA,
                        duration_cast<seconds>((kNow + 1h).time_since_epoch()).count(), kB,
                        duration_cast<seconds>((kNow + 2h).time_since_epoch()).count()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "task-nonces.tmp"));

  auto reopened = NonceStore::Open(file, kNow + 90min);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->Seen(kA, kNow + 90min));  // expired meanwhile, not loaded
  EXPECT_TRUE(reopened->Seen(kB, kNow + 90min));
  EXPECT_EQ(reopened->Size(), 1u);
}

TEST(NonceStoreTest, AFileItCannotReadIsRefused) {
  testsupport::TempDir dir;
  for (std::string text :
       {"aaaaaaaaaaaaaaaa 1\nshort 5\n", "aaaaaaaaaaaaaaaa 1\nbbbbbbbbbbbbbbbb\n",
        "aaaaaaaaaaaaaaaa x\n", "aaaaaaaaaaaaaaaa 1"}) {
    SCOPED_TRACE(text);
    dir.WriteFile("n", text);
    auto store = NonceStore::Open(dir.path() / "n", kNow);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().Code(), ErrorCode::kInvalidData);
    EXPECT_THAT(store.error().Message(), ::testing::MatchesRegex(".*/n: line [12]: malformed"));
  }
}

TEST(NonceStoreTest, AFailedWriteRecordsNothing) {
  testsupport::TempDir dir;
  auto store = NonceStore::Open(dir.path() / "gone" / "task-nonces", kNow);
  ASSERT_TRUE(store);
  auto accepted = store->Accept(kA, kNow + 1h, kNow);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(
      accepted.error().Message(),
      "open " + (dir.path() / "gone" / "task-nonces.tmp").string() + ": no such file or directory");
  EXPECT_FALSE(store->Seen(kA, kNow));
}

}  // namespace
}  // namespace vantu::signing
