#include "platform/http/body_sink.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/http/state_printer.h"

namespace vantu::http {
namespace {

constexpr TransferState kGoOn = TransferState::kReceivingBody;

// One body fed to a sink chunk by chunk, as curl's write callback does.
struct Case {
  std::string name;
  BodyLimit limit;
  int status;
  std::optional<std::uint64_t> announced;  // the Content-Length
  std::vector<std::string> chunks;
  std::string wantKept;
  bool wantTruncated;
  TransferState wantState;  // what the sink said last
  int wantStopAt;           // the chunk the sink stopped at; -1: Begin; chunks.size(): none
};

TEST(BodySinkTest, KeepsDropsAndStops) {
  const std::string drainAll(kMaxDrainBytes, 'd');
  const std::vector<Case> cases = {
      {"fits", {.success = 10}, 200, std::nullopt, {"abc", "def"}, "abcdef", false, kGoOn, 2},
      {"kept to the limit, the rest drained",
       {.success = 4},
       200,
       std::nullopt,
       {"abc", "def", "gh"},
       "abcd",
       true,
       kGoOn,
       3},
      {"nothing kept", {}, 200, 3, {"xyz"}, "", true, kGoOn, 1},
      {"an error status keeps `other`",
       {.success = 10, .other = 2},
       503,
       std::nullopt,
       {"abcdef"},
       "ab",
       true,
       kGoOn,
       1},
      {"a 3xx handed over keeps `other`",
       {.success = 10, .other = 1},
       302,
       std::nullopt,
       {"abc"},
       "a",
       true,
       kGoOn,
       1},
      {"299 is a success",
       {.success = 3, .other = 0},
       299,
       std::nullopt,
       {"abc"},
       "abc",
       false,
       kGoOn,
       1},
      {"300 is not", {.success = 3, .other = 0}, 300, std::nullopt, {"abc"}, "", true, kGoOn, 1},
      {"drained up to the drain limit exactly",
       {.success = 2},
       200,
       std::nullopt,
       {"ab" + drainAll},
       "ab",
       true,
       kGoOn,
       1},
      {"cut one byte past the drain limit, an answer",
       {.success = 2},
       200,
       std::nullopt,
       {"ab" + drainAll, "z", "never"},
       "ab",
       true,
       TransferState::kBodyCut,
       1},
      {"cut when one chunk passes it",
       {.other = 1},
       500,
       std::nullopt,
       {"e" + drainAll + "x"},
       "e",
       true,
       TransferState::kBodyCut,
       0},
      {"refused by its length before any byte",
       {.success = 3, .refuseLongerSuccess = true},
       200,
       4,
       {"abcd"},
       "",
       true,
       TransferState::kBodyRefused,
       -1},
      {"its length at the limit is not refused",
       {.success = 3, .refuseLongerSuccess = true},
       200,
       3,
       {"abc"},
       "abc",
       false,
       kGoOn,
       1},
      {"refused at the chunk that passes the limit, none of it kept",
       {.success = 3, .refuseLongerSuccess = true},
       200,
       std::nullopt,
       {"ab", "cd", "never"},
       "ab",
       true,
       TransferState::kBodyRefused,
       1},
      {"an error status is never refused",
       {.success = 10, .other = 2, .refuseLongerSuccess = true},
       404,
       100,
       {"abcd"},
       "ab",
       true,
       kGoOn,
       1},
      {"a length over a limit that does not refuse",
       {.success = 2},
       200,
       1000,
       {"abcdef"},
       "ab",
       true,
       kGoOn,
       1},
      {"an empty chunk", {.success = 2}, 200, std::nullopt, {"", "a"}, "a", false, kGoOn, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodySink sink(c.limit);
    TransferState state = sink.Begin(c.status, c.announced);
    int stopAt = -1;
    if (state == kGoOn) {
      for (stopAt = 0; stopAt < static_cast<int>(c.chunks.size()); ++stopAt) {
        state = sink.Take(c.chunks[static_cast<size_t>(stopAt)]);
        if (state != kGoOn) break;
      }
    }
    EXPECT_EQ(sink.Body(), c.wantKept);
    EXPECT_EQ(sink.Truncated(), c.wantTruncated);
    EXPECT_EQ(state, c.wantState);
    EXPECT_EQ(stopAt, c.wantStopAt);
  }
}

// A large body is given the room of what is kept once, so that it is never
// copied while it grows: where its length is known, before the first byte;
// where it is not, once it passes 1 MiB.
TEST(BodySinkTest, RoomIsTakenOnce) {
  constexpr size_t kMiB = 1 << 20;
  {
    BodySink sink({.success = 3 * kMiB});
    ASSERT_EQ(sink.Begin(200, 2 * kMiB), kGoOn);
    EXPECT_GE(sink.Body().capacity(), 2 * kMiB);
    const char* room = sink.Body().data();
    ASSERT_EQ(sink.Take(std::string(2 * kMiB, 'a')), kGoOn);
    EXPECT_EQ(sink.Body().data(), room);
  }
  {
    // A length beyond what is kept reserves what is kept, not the length.
    BodySink sink({.success = kMiB});
    ASSERT_EQ(sink.Begin(200, std::uint64_t{1} << 40), kGoOn);
    EXPECT_GE(sink.Body().capacity(), kMiB);
    EXPECT_LT(sink.Body().capacity(), 2 * kMiB);
  }
  {
    BodySink sink({.success = 3 * kMiB});
    ASSERT_EQ(sink.Begin(200, std::nullopt), kGoOn);
    ASSERT_EQ(sink.Take(std::string(kMiB, 'a')), kGoOn);
    ASSERT_EQ(sink.Take("b"), kGoOn);
    EXPECT_GE(sink.Body().capacity(), 3 * kMiB);
    const char* room = sink.Body().data();
    ASSERT_EQ(sink.Take(std::string(kMiB, 'c')), kGoOn);
    EXPECT_EQ(sink.Body().data(), room);
    EXPECT_EQ(sink.Body().size(), 2 * kMiB + 1);
  }
}

}  // namespace
}  // namespace vantu::http
