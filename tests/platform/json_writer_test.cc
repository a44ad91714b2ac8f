#include "platform/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/text.h"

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

// The escaping rules applied the plain way, one character at a time: the
// reference for the table-driven writer.
std::string referenceQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    const std::string_view bytes = s.substr(i, d.size);
    i += d.size;
    const char32_t r = d.rune;
    const bool invalid = d.size == 1 && r == kRuneError;  // not a real U+FFFD
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (invalid || r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      out += bytes;
    }
  }
  return out + "\"";
}

// Inputs where the byte table, the copied runs and the decoder meet: every
// byte alone, between plain bytes and before continuation bytes; every pair;
// truncated, overlong and out-of-range sequences; the line separators and
// their neighbours; runs long enough to cross any piece size.
std::vector<std::string> trickyInputs() {
  std::vector<std::string> inputs;
  std::string all;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    all.push_back(c);
    inputs.push_back(std::string(1, c));
    inputs.push_back(std::string("a") + c + "a");
    inputs.push_back(std::string(1, c) + "\x80\x80\x80");
    inputs.push_back(std::string(1, c) + "\xbf\xbf\xbfz");
    std::string pairs;  // c before each byte
    for (int b2 = 0; b2 < 256; ++b2) {
      pairs.push_back(c);
      pairs.push_back(static_cast<char>(b2));
    }
    inputs.push_back(pairs);
  }
  inputs.push_back(all);
  inputs.push_back(std::string(all.rbegin(), all.rend()));
  for (const char* s : {
           "\xe4\xb8",
           "\xe4\xb8z",
           "\xf0\x9f\x98",
           "\xf0\x9f\x98z",
           "\xf0\x9f",
           "\xc3",
           "\xc0\xaf",
           "\xc1\xbf",
           "\xe0\x80\xaf",
           "\xe0\x9f\xbf",
           "\xf0\x80\x80\xaf",
           "\xf0\x8f\xbf\xbf",
           "\xed\xa0\x80",
           "\xed\xbf\xbf",
           "\xed\x9f\xbf",
           "\xf4\x8f\xbf\xbf",
           "\xf4\x90\x80\x80",
           "\xf5\x80\x80\x80",
           "\xf8\x88\x80\x80\x80",
           "\xef\xbf\xbd",
           "\xef\xbf\xbe",
           "\xe2\x80\xa7\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa",
           "\xe2\x80",
           "\xe2\x80\xa8\xe2\x80",
           "x\xe2\x80\xa9",
           "\xe2\xe2\x80\xa8",
           "\xc2\x80\xdf\xbf",
           "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       }) {
    inputs.push_back(s);
    inputs.push_back(std::string(s) + "<&>\"\\");
  }
  for (size_t n : {7u, 8u, 9u, 63u, 64u, 65u, 4095u, 4096u, 4097u, 100000u}) {
    inputs.push_back(std::string(n, '\0'));
    inputs.push_back(std::string(n, 'a'));
    inputs.push_back(std::string(n, 'a') + '\n');
    inputs.push_back('\n' + std::string(n, 'a'));
    std::string cjk;
    while (cjk.size() < n) cjk += "主机";
    inputs.push_back(cjk + "\xe2\x80\xa8" + cjk);
  }
  std::mt19937_64 rng(11);
  std::string random(1 << 20, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  inputs.push_back(random);
  return inputs;
}

// AppendQuoted, QuotedSize and QuotedReader give exactly the reference's
// bytes, whatever the input and however the reader's pieces fall.
TEST(JsonStringTest, MatchesCharacterByCharacterReference) {
  for (const std::string& input : trickyInputs()) {
    SCOPED_TRACE(::testing::PrintToString(input.substr(0, 24)) + " of " +
                 std::to_string(input.size()));
    const std::string want = referenceQuote(input);
    std::string out = "prefix";
    AppendQuoted(out, input);
    ASSERT_EQ(out, "prefix" + want);
    ASSERT_EQ(QuotedSize(input), want.size());
    QuotedReader reader(input);
    for (size_t cap : std::initializer_list<size_t>{1, 2, 3, 5, 6, 7, 8, 9, 4096, 65536}) {
      if (cap < 8 && input.size() > 5000) continue;  // small pieces on the short inputs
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
