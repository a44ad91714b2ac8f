#include "platform/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vantu::json {
namespace {

TEST(JsonDoubleTest, Table) {
  struct Case {
    double value;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {12.5, "12.5"},
      {0.52, "0.52"},
      {27.63, "27.63"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},  // the smallest value in plain notation
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.2345e-10, "1.2345e-10"},
      {5e-324, "5e-324"},  // smallest subnormal
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},  // just below 1e21
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {123456789012345680000.0, "123456789012345680000"},  // shortest digits, zero-padded
      {0.000123, "0.000123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.value).has_value());
    EXPECT_EQ(out, c.want);
  }
}

// Every written number reads back to the same double, across all magnitudes.
TEST(JsonDoubleTest, ReadsBackExactly) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    std::string out;
    ASSERT_TRUE(AppendDouble(out, value).has_value());
    SCOPED_TRACE(out);
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), value);
    const bool exponent = out.find('e') != std::string::npos;
    const double magnitude = std::fabs(value);
    EXPECT_EQ(exponent, magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21));
  }
}

TEST(JsonDoubleTest, NonFiniteFailsTheDocument) {
  struct Case {
    double value;
    std::string want;
  };
  const Case cases[] = {
      {std::nan(""), "not a JSON number: NaN"},
      {std::numeric_limits<double>::infinity(), "not a JSON number: +Inf"},
      {-std::numeric_limits<double>::infinity(), "not a JSON number: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    auto appended = AppendDouble(out, c.value);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().Code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(appended.error().Message(), c.want);
    EXPECT_EQ(out, "");
    Writer w;
    w.BeginArray();
    w.Double(1);
    w.Double(c.value);
    w.Double(std::nan(""));  // a later failure does not replace the first
    w.EndArray();
    auto text = w.Finish();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().Code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(text.error().Message(), c.want);
  }
}

TEST(JsonStringTest, Escaping) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"/mnt/my disk", R"("/mnt/my disk")"},
      {R"(/mnt/"q")", R"("/mnt/\"q\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x07", R"("\u000b\u0007")"},
      {"\x7f", "\"\x7f\""},  // DEL is not escaped
      {"a&b<c>d", R"("a\u0026b\u003cc\u003ed")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"主机\xF0\x9F\x98\x80", "\"主机\xF0\x9F\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe4\xb8z", R"("a\ufffd\ufffdz")"},  // one replacement per invalid byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as is
      {"\xc2\xa0", "\"\xc2\xa0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendQuoted(out, c.input);
    EXPECT_EQ(out, c.want);
  }
}

// Reads all of `r` in pieces of at most `cap` bytes.
std::string readAll(QuotedReader& r, size_t cap) {
  std::string out;
  std::string buf(cap, '?');
  while (size_t n = r.Read(buf.data(), cap)) {
    EXPECT_LE(n, cap);
    out.append(buf, 0, n);
  }
  EXPECT_EQ(r.Read(buf.data(), cap), 0u);  // and stays at the end
  return out;
}

// The piecewise reader and the size give exactly what AppendQuoted writes,
// however the pieces fall: across escapes, characters and invalid bytes.
TEST(JsonStringTest, ReaderAndSizeMatchAppendQuoted) {
  std::vector<std::string> inputs = {
      "",
      "plain text",
      std::string("\0\0\0", 3),
      "<a href=\"x\">&amp;</a>\\\n\t\x01",
      "主机\xe2\x80\xa8x\xe2\x80\xa9\xff\xe4\xb8z\xF0\x9F\x98\x80",
  };
  std::mt19937 rng(7);
  // Random bytes drawn mostly from the ones that need care.
  static constexpr char kAlphabet[] =
      "\0\x01\"\\<>&\n\x7f\xe2\x80\xa8\xa9\xe4\xb8\xad\xff\xc2"
      "ab";
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  for (int len : {1, 2, 7, 100, 5000}) {
    for (int k = 0; k < 20; ++k) {
      std::string text;
      for (int i = 0; i < len; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
      inputs.push_back(text);
    }
  }
  for (const std::string& input : inputs) {
    SCOPED_TRACE(::testing::PrintToString(input.substr(0, 40)));
    std::string want;
    AppendQuoted(want, input);
    EXPECT_EQ(QuotedSize(input), want.size());
    QuotedReader reader(input);
    for (size_t cap : {size_t{1}, size_t{2}, size_t{5}, size_t{6}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(cap);
      reader.Rewind();
      ASSERT_EQ(readAll(reader, cap), want);
    }
  }
}

TEST(JsonWriterTest, Structure) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.Int(-9223372036854775807 - 1);
  w.Key("b");
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.Bool(true);
  w.Bool(false);
  w.String("x");
  w.Double(2.5);
  w.EndArray();
  w.Key("c<");
  w.BeginObject();
  w.Key("d");
  w.Int(0);
  w.EndObject();
  w.EndObject();
  auto text = w.Finish();
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text,
            R"({"a":-9223372036854775808,"b":[{},[],null,true,false,"x",2.5],"c\u003c":{"d":0}})");
}

}  // namespace
}  // namespace vantu::json
