#include "platform/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vantu {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, Table) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"web-01", R"("web-01")"},
      {"web 01", R"("web 01")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"主机-北京", R"("主机-北京")"},                // Chinese kept as is
      {"（全角）：", R"("（全角）：")"},              // full-width punctuation kept
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},   // emoji U+1F600 kept
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},             // é kept
      {"\xff", R"("\xff")"},                          // invalid byte
      {"a\xc3", R"("a\xc3")"},                        // truncated two-byte sequence
      {"\xe4\xb8", R"("\xe4\xb8")"},                  // truncated three-byte sequence: each byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // UTF-16 surrogate encoded in UTF-8
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero-width space (format)
      {"\xef\xbb\xbf", R"("\ufeff")"},                // byte-order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag, above the BMP
      {"\xf0\x9f\xbf\xbf", R"("\U0001ffff")"},        // unassigned
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD is printable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.input), c.want);
  }
}

TEST(QuoteUnlessPrintableTest, Table) {
  EXPECT_EQ(QuoteUnlessPrintable("t-1"), "t-1");
  EXPECT_EQ(QuoteUnlessPrintable("任务 ok"), "任务 ok");
  EXPECT_EQ(QuoteUnlessPrintable(""), "");
  EXPECT_EQ(QuoteUnlessPrintable("a\nb"), R"("a\nb")");
  EXPECT_EQ(QuoteUnlessPrintable(std::string("a\0b", 3)), R"("a\x00b")");
  EXPECT_EQ(QuoteUnlessPrintable("\xff"), R"("\xff")");
}

TEST(IsPrintTest, Boundaries) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint(0x1F));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space
  EXPECT_TRUE(IsPrint(0x4E2D));   // 中
  EXPECT_TRUE(IsPrint(0xFF08));   // （
  EXPECT_FALSE(IsPrint(0xE000));  // private use
  EXPECT_FALSE(IsPrint(0x10FFFF));
  EXPECT_TRUE(IsPrint(0x1F600));
}

TEST(DecodeRuneTest, ValidAndInvalid) {
  EXPECT_EQ(DecodeRune("\xe4\xb8\xad", 0).rune, U'中');
  EXPECT_EQ(DecodeRune("\xe4\xb8\xad", 0).size, 3u);
  EXPECT_EQ(DecodeRune("\xf4\x8f\xbf\xbf", 0).rune, U'\U0010FFFF');
  // An invalid lead byte consumes one byte only, so the next byte is read anew.
  EXPECT_EQ(DecodeRune("\xe4"
                       "a",
                       0)
                .size,
            1u);
  EXPECT_EQ(DecodeRune("\xe4"
                       "a",
                       0)
                .rune,
            kRuneError);
  EXPECT_EQ(DecodeRune("x\x80", 1).rune, kRuneError);
}

TEST(EqualsIgnoringAsciiCaseTest, Table) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"LOCATION:", "location:", true},
      {"", "", true},
      {"task_id", "TASK_ID", true},
      {"Accept", "Accepts", false},
      {"a", "b", false},
      // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a', and
      // bytes from 0x80 up are compared as they are.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

TEST(TrimTrailingSlashesTest, Table) {
  EXPECT_EQ(TrimTrailingSlashes("http://h:1//"), "http://h:1");
  EXPECT_EQ(TrimTrailingSlashes("http://h:1/api"), "http://h:1/api");
  EXPECT_EQ(TrimTrailingSlashes("///"), "");
  EXPECT_EQ(TrimTrailingSlashes(""), "");
}

// The six ASCII spaces go at both ends; inner ones, NUL and bytes from 0x80
// up stay.
TEST(TrimSpaceTest, Table) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\rsshd d\r\n"), "sshd d");
  EXPECT_EQ(TrimSpace(std::string_view("\0x\0", 3)), std::string_view("\0x\0", 3));
  EXPECT_EQ(TrimSpace("\xa0x\xc2\x85"), "\xa0x\xc2\x85");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(FormatDurationTest, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {850us, "850\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {150ms, "150ms"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {10s, "10s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {1s + 1ns, "1.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(kMax), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(DecodeBase64Test, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"dTpzM2NyZXQ=", "u:s3cret"},
      {"czNjcmV0", "s3cret"},
      {"YQ==", "a"},
      {"AP8=", std::string("\x00\xff", 2)},
      {"", std::nullopt},
      {"YQ", std::nullopt},        // padding left out
      {"YQ=", std::nullopt},       // not a multiple of 4
      {"Y===", std::nullopt},      // three pad characters
      {"YQ==YQ==", std::nullopt},  // padding before the end
      {"!!!!", std::nullopt},
      {"YWJj\nZGVm", std::nullopt},  // a line break
      {"YW-j", std::nullopt},        // the URL-safe alphabet
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeBase64(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vantu
