#include "platform/option_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantu {
namespace {

using Status = OptionParser::Status;

TEST(ParseIntegerTest, Accepted) {
  struct Case {
    std::string input;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"30", 30},
      {"+30", 30},
      {"-5", -5},
      {"0x1e", 30},
      {"0X1E", 30},
      {"-0x1e", -30},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"00", 0},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000", 1000},
      {"0x_1e", 30},
      {"0b_1_0", 2},
      {"0_17", 15},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = ParseInteger(c.input);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseIntegerTest, Rejected) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"+-1", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"abc", "parse error"},
      {"1.5", "parse error"},
      {"1e3", "parse error"},
      {"0x", "parse error"},
      {"0b", "parse error"},
      {"0x1g", "parse error"},
      {"08", "parse error"},
      {"0b102", "parse error"},
      {"0o8", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {"0x1e_", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"18446744073709551616", "value out of range"},
      {"0x10000000000000000", "value out of range"},
      // Overflow is noticed before the bad character that follows it.
      {"99999999999999999999x", "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = ParseInteger(c.input);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The agent's four options, declared afresh for each case.
struct AgentOptions {
  AgentOptions() : parser("./agent") {
    parser.AddString(&server, "server", "http://127.0.0.1:8080", "backend address");
    parser.AddInt64(&interval, "interval", 10, "seconds between cycles");
    parser.AddString(&token, "token", "", "bearer token");
    parser.AddString(&hostname, "hostname", "", "host name");
  }
  OptionParser::Outcome parse(std::vector<std::string> args) { return parser.Parse(args); }

  OptionParser parser;
  std::string server;
  int64_t interval = -1;
  std::string token;
  std::string hostname;
};

TEST(OptionParserTest, DefaultsWithoutArguments) {
  AgentOptions o;
  auto outcome = o.parse({});
  EXPECT_EQ(outcome.status, Status::kOk);
  EXPECT_EQ(o.server, "http://127.0.0.1:8080");
  EXPECT_EQ(o.interval, 10);
  EXPECT_EQ(o.token, "");
  EXPECT_EQ(o.hostname, "");
}

// Every value read is located, a repeat's too, up to an error; the next
// Parse starts afresh.
TEST(OptionParserTest, ValuePositions) {
  using P = OptionParser::ValuePosition;
  auto same = [](const std::vector<P>& got, const std::vector<P>& want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i].arg != want[i].arg || got[i].offset != want[i].offset) return false;
    }
    return true;
  };
  AgentOptions o;
  EXPECT_EQ(o.parse({"-token", "a", "-interval=5", "--token=b", "-x", "-token", "c"}).status,
            Status::kError);
  EXPECT_TRUE(same(o.parser.ValuePositions("token"), {{1, 0}, {3, 8}}));
  EXPECT_TRUE(same(o.parser.ValuePositions("interval"), {{2, 10}}));
  EXPECT_TRUE(o.parser.ValuePositions("server").empty());
  EXPECT_TRUE(o.parser.ValuePositions("x").empty());
  EXPECT_EQ(o.parse({"-hostname", "-token"}).status, Status::kOk);
  EXPECT_TRUE(o.parser.ValuePositions("token").empty());
  EXPECT_TRUE(same(o.parser.ValuePositions("hostname"), {{1, 0}}));
}

TEST(OptionParserTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    int64_t wantInterval;
    std::string wantToken;
    std::vector<std::string> wantRemaining;
  };
  const Case cases[] = {
      {{"-interval=30"}, 30, "", {}},
      {{"--interval=30"}, 30, "", {}},
      {{"-interval", "30"}, 30, "", {}},
      {{"--interval", "30"}, 30, "", {}},
      {{"-interval", "0x1e"}, 30, "", {}},
      {{"-interval", "-5"}, -5, "", {}},  // the next argument is the value even with a dash
      {{"-token", "-interval"}, 10, "-interval", {}},
      {{"-token="}, 10, "", {}},
      {{"-token=a=b"}, 10, "a=b", {}},              // only the first '=' splits
      {{"-interval=5", "-interval=7"}, 7, "", {}},  // a later repeat wins
      {{"-token", "x", "rest", "-interval=5"}, 10, "x", {"rest", "-interval=5"}},
      {{"-interval=5", "--", "-token=x"}, 5, "", {"-token=x"}},
      {{"-", "-interval=5"}, 10, "", {"-", "-interval=5"}},  // "-" alone is not an option
      {{"", "-interval=5"}, 10, "", {"", "-interval=5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    AgentOptions o;
    auto outcome = o.parse(c.args);
    ASSERT_EQ(outcome.status, Status::kOk) << outcome.message;
    EXPECT_EQ(o.interval, c.wantInterval);
    EXPECT_EQ(o.token, c.wantToken);
    EXPECT_EQ(o.parser.Remaining(), c.wantRemaining);
  }
}

TEST(OptionParserTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-interval=5", "-nope"}, "flag provided but not defined: -nope"},
      {{"-interval"}, "flag needs an argument: -interval"},
      {{"--token"}, "flag needs an argument: -token"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-interval=abc"}, R"(invalid value "abc" for flag -interval: parse error)"},
      {{"-interval="}, R"(invalid value "" for flag -interval: parse error)"},
      {{"-interval", "1.5"}, R"(invalid value "1.5" for flag -interval: parse error)"},
      {{"-interval=99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -interval: value out of range)"},
      {{"-interval=\xff\n"}, R"(invalid value "\xff\n" for flag -interval: parse error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    AgentOptions o;
    auto outcome = o.parse(c.args);
    EXPECT_EQ(outcome.status, Status::kError);
    EXPECT_EQ(outcome.message, c.want);
  }
}

TEST(OptionParserTest, Help) {
  for (const char* arg : {"-h", "-help", "--h", "--help"}) {
    SCOPED_TRACE(arg);
    AgentOptions o;
    auto outcome = o.parse({"-interval=5", arg, "-x"});
    EXPECT_EQ(outcome.status, Status::kHelp);
  }
  // -h=1 still asks for help: the name is what counts.
  EXPECT_EQ(AgentOptions().parse({"-h=1"}).status, Status::kHelp);
}

// A checked text option: each value given is checked as it is read, a
// refused one is reported like an unusable integer and not stored; the
// default is not checked.
TEST(OptionParserTest, CheckedTextOption) {
  OptionParser parser("p");
  std::string listen;
  std::vector<std::string> seen;
  parser.AddString(&listen, "listen", "unchecked default", "address",
                   [&seen](std::string_view v) -> std::expected<void, Error> {
                     seen.emplace_back(v);
                     if (v.find(':') == std::string_view::npos) {
                       return std::unexpected(Error(ErrorCode::kInvalidArgument, "want host:port"));
                     }
                     return {};
                   });
  EXPECT_EQ(parser.Parse(std::vector<std::string>{}).status, Status::kOk);
  EXPECT_EQ(listen, "unchecked default");
  EXPECT_TRUE(seen.empty());

  auto ok = parser.Parse(std::vector<std::string>{"-listen", "a:1", "--listen=b:2"});
  EXPECT_EQ(ok.status, Status::kOk) << ok.message;
  EXPECT_EQ(listen, "b:2");
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "b:2"}));

  auto refused = parser.Parse(std::vector<std::string>{"-listen=\"x\"", "-listen", "c:3"});
  EXPECT_EQ(refused.status, Status::kError);
  EXPECT_EQ(refused.message, R"(invalid value "\"x\"" for flag -listen: want host:port)");
  EXPECT_EQ(listen, "b:2") << "a refused value is not stored, and parsing stops there";
}

TEST(OptionParserHelpTest, DeclaredHelpOptionIsAnOrdinaryOption) {
  OptionParser parser("p");
  std::string h;
  parser.AddString(&h, "h", "", "an option named h");
  auto outcome = parser.Parse(std::vector<std::string>{"-h", "v"});
  EXPECT_EQ(outcome.status, Status::kOk);
  EXPECT_EQ(h, "v");
  EXPECT_EQ(parser.Parse(std::vector<std::string>{"-help"}).status, Status::kHelp);
}

TEST(OptionParserUsageTest, ByteForByte) {
  OptionParser parser("./agent");
  std::string server, token, hostname, quoted;
  int64_t interval, zero, negative;
  // Declared out of order: the usage text sorts by name.
  parser.AddString(&token, "token", "", "Bearer 鉴权令牌");
  parser.AddString(&server, "server", "http://127.0.0.1:8080",
                   "Vantu 后端上报地址（含 scheme 与端口）");
  parser.AddInt64(&interval, "interval", 10, "采集与上报间隔，单位：秒");
  parser.AddString(&hostname, "hostname", "", "上报主机名，默认使用系统主机名");
  parser.AddString(&quoted, "quoted", "a \"b\"\t", "two\nlines");
  parser.AddInt64(&zero, "zero", 0, "no default shown");
  parser.AddInt64(&negative, "neg", -3, "negative default");
  EXPECT_EQ(parser.Usage(),
            "Usage of ./agent:\n"
            "  -hostname string\n"
            "    \t上报主机名，默认使用系统主机名\n"
            "  -interval int\n"
            "    \t采集与上报间隔，单位：秒 (default 10)\n"
            "  -neg int\n"
            "    \tnegative default (default -3)\n"
            "  -quoted string\n"
            "    \ttwo\n"
            "    \tlines (default \"a \\\"b\\\"\\t\")\n"
            "  -server string\n"
            "    \tVantu 后端上报地址（含 scheme 与端口） (default \"http://127.0.0.1:8080\")\n"
            "  -token string\n"
            "    \tBearer 鉴权令牌\n"
            "  -zero int\n"
            "    \tno default shown\n");
}

}  // namespace
}  // namespace vantu
