#include "task/signing/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vantu::signing {
namespace {

using namespace std::chrono;

TEST(MessageTest, ExactBytes) {
  using namespace std::string_literals;
  const std::string command = "echo a\r\n\0b"s;
  auto m = BuildMessage({.host = "web-01",
                         .nonce = "n0nce-0123456789AB",
                         .expires = "2026-05-01T08:30:00+02:00",
                         .type = "script",
                         .timeout = 0,
                         .command = command});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, std::string("vantu-task-v1\nhost: web-01\nnonce: n0nce-0123456789AB\n"
                            "expires: 2026-05-01T08:30:00+02:00\ntype: script\ntimeout: 0\n\n"
                            "echo a\r\n\0b",
                            123));
  m = BuildMessage({.host = "h", .nonce = "n", .expires = "e", .type = "command", .timeout = -5});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "vantu-task-v1\nhost: h\nnonce: n\nexpires: e\ntype: command\ntimeout: -5\n\n");
}

TEST(MessageTest, LineBreaksInHeaderFieldsAreRefused) {
  using namespace std::string_literals;
  struct Case {
    MessageFields f;
    std::string want;
  };
  const std::string nul = "a\0b"s;
  const Case cases[] = {
      {{.host = "web\n01", .nonce = "n", .expires = "e", .type = "command"}, "host"},
      {{.host = "h", .nonce = "n\r", .expires = "e", .type = "command"}, "nonce"},
      {{.host = "h", .nonce = "n", .expires = nul, .type = "command"}, "expires"},
      {{.host = "h", .nonce = "n", .expires = "e", .type = "command\ntimeout: 9"}, "type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto m = BuildMessage(c.f);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(m.error().Message(), c.want + ": holds a line break or NUL");
  }
}

TEST(MessageTest, Nonce) {
  for (std::string_view good :
       {"0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZ_-xy09",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_TRUE(ValidNonce(good)) << good;
  }
  for (std::string_view bad :
       {"", "0123456789abcde", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "0123456789abcdef ", "0123456789abcdef.", "0123456789abcdé"}) {
    EXPECT_FALSE(ValidNonce(bad)) << bad;
  }
}

TEST(MessageTest, RFC3339) {
  const sys_seconds base = sys_days(2024y / May / 1) + 8h + 30min;
  struct Case {
    std::string_view text;
    system_clock::time_point want;
  };
  const Case good[] = {
      {"2024-05-01T08:30:00Z", base},
      {"2024-05-01t08:30:00z", base},
      {"2024-05-01T10:30:00+02:00", base},
      {"2024-05-01T03:00:00-05:30", base},
      {"2024-05-01T08:30:00.25Z", base + 250ms},
      {"2024-02-29T00:00:00Z", sys_days(2024y / February / 29)},
  };
  for (const Case& c : good) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  for (std::string_view bad :
       {"", "2024-05-01", "2024-05-01T08:30:00", "2024-05-01 08:30:00Z", "2023-02-29T00:00:00Z",
        "2024-13-01T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T08:60:00Z",
        "2024-05-01T08:30:60Z", "2024-05-01T08:30:00.Z", "2024-05-01T08:30:00+0200",
        "2024-05-01T08:30:00Z ", "+2024-05-01T08:30:00Z", "1h"}) {
    auto t = ParseRFC3339(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().Code(), ErrorCode::kInvalidData);
  }
}

// Times beyond what the clock can hold never wrap: the far future stays far
// ahead and the distant past stays past.
TEST(MessageTest, RFC3339BeyondTheClocksRange) {
  const auto now = system_clock::now();
  for (std::string_view far : {"2611-07-24T22:00:31.709551616Z", "9999-12-31T23:59:59Z",
                               "2262-04-11T23:47:17Z", "9999-12-31T23:59:59.999999999-23:59"}) {
    auto t = ParseRFC3339(far);
    ASSERT_TRUE(t) << far;
    EXPECT_GT(*t, now + kMaxValidity) << far;
  }
  for (std::string_view past : {"0000-01-01T00:00:00Z", "1600-01-01T00:00:00+23:59"}) {
    auto t = ParseRFC3339(past);
    ASSERT_TRUE(t) << past;
    EXPECT_LT(*t, now) << past;
  }
  // Inside the range, exact as before.
  auto edge = ParseRFC3339("2262-04-11T23:47:15Z");
  ASSERT_TRUE(edge);
  EXPECT_EQ(*edge, sys_days(2262y / April / 11) + 23h + 47min + 15s);
}

}  // namespace
}  // namespace vantu::signing
