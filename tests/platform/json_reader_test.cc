#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace vantu::json {
namespace {

// The events of a text as one line: { } [ ] for the containers, k:… for
// keys, s:… strings, n:… numbers, true, false, null; space separated.
class Trace final : public Events {
 public:
  std::string text;

  void BeginObject() override { add("{"); }
  void EndObject() override { add("}"); }
  void BeginArray() override { add("["); }
  void EndArray() override { add("]"); }
  void Key(std::string_view key) override { add("k:" + std::string(key)); }
  void String(std::string_view value) override { add("s:" + std::string(value)); }
  void Number(std::string_view literal) override { add("n:" + std::string(literal)); }
  void Bool(bool value) override { add(value ? "true" : "false"); }
  void Null() override { add("null"); }

 private:
  void add(const std::string& event) {
    if (!text.empty()) text += ' ';
    text += event;
  }
};

std::string trace(std::string_view json) {
  Trace t;
  auto r = Read(json, t);
  EXPECT_TRUE(r.has_value()) << json << ": " << r.error().Message();
  return t.text;
}

TEST(JsonReaderTest, EventsInDocumentOrder) {
  struct Case {
    std::string json;
    std::string events;
  };
  const Case cases[] = {
      {R"({"a":[1,-0.5e+3,true,false,null],"b":{},"c":[]})",
       "{ k:a [ n:1 n:-0.5e+3 true false null ] k:b { } k:c [ ] }"},
      {" \t\r\n\"x\" \n", "s:x"},
      // Numbers come as written, whatever their range.
      {"[0,-0,1E400,123456789012345678901234567890,2e-999]",
       "[ n:0 n:-0 n:1E400 n:123456789012345678901234567890 n:2e-999 ]"},
      {R"([[[{"k":[{}]}]]])", "[ [ [ { k:k [ { } ] } ] ] ]"},
  };
  for (const Case& c : cases) EXPECT_EQ(trace(c.json), c.events) << c.json;
}

// Escapes decoded, invalid bytes and unpaired surrogates as U+FFFD, in keys
// and values alike; unchanged text before and after a change kept.
TEST(JsonReaderTest, StringsDecodedAndRepaired) {
  struct Case {
    std::string json;
    std::string events;
  };
  const Case cases[] = {
      {R"(["a\"b\\c\/d\b\f\n\r\te"])", "[ s:a\"b\\c/d\b\f\n\r\te ]"},
      {R"(["\u0041\u00e9\u4e2d\ud83d\ude00\u0000."])",
       std::string("[ s:A\u00e9\u4e2d\U0001F600") + '\0' + ". ]"},
      {R"(["\ud800x\udc00\ud800\u0041\udbff\udfff\udc00\ud800"])",
       "[ s:\uFFFDx\uFFFD\uFFFDA\U0010FFFF\uFFFD\uFFFD ]"},
      {"[\"\xff"
       "ab\xe4\xb8\xad\xe4\xb8 \xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\"]",
       "[ s:\uFFFDab\u4e2d\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD ]"},
      {"{\"k\xfe\":\"\\n\",\"plain\":\"after\"}", "{ k:k\uFFFD s:\n k:plain s:after }"},
      {"[\"\x7f\"]", "[ s:\x7f ]"},
  };
  for (const Case& c : cases) EXPECT_EQ(trace(c.json), c.events) << c.json;
}

TEST(JsonReaderTest, SyntaxErrors) {
  struct Case {
    std::string json;
    std::string error;
    std::string eventsBefore;
  };
  const Case cases[] = {
      {"", "input ends before the JSON value is complete", ""},
      {R"(["abc)", "input ends before the JSON value is complete", "["},
      {R"({"a":1)", "input ends before the JSON value is complete", "{ k:a n:1"},
      {R"(["\)", "input ends in a string escape", "["},
      {R"(["\u00)", "input ends in a \\u escape (expected a hex digit)", "["},
      {"-", "input ends in a number (expected a digit)", ""},
      {"[1.5e+", "input ends in an exponent (expected a digit)", "["},
      {"[fals", "input ends in literal false (expected 'e')", "["},
      {"[1,-x]", "unexpected 'x' at offset 4 in a number (expected a digit)", "[ n:1"},
      {"[1.e5]", "unexpected 'e' at offset 3 after the decimal point (expected a digit)", "["},
      {"[nulL]", "unexpected 'L' at offset 4 in literal null (expected 'l')", "["},
      {"[\"\t\"]", "unexpected '\\t' at offset 2 in a string (control characters must be escaped)",
       "["},
      {R"(["\U0041"])", "unexpected 'U' at offset 3 in a string escape", "["},
      {"{\"a\":1}\x80", "unexpected '\\x80' at offset 7 after the top-level value", "{ k:a n:1 }"},
      {"{\"a\"\x7f", "unexpected '\\x7f' at offset 4 after an object key (expected ':')", "{ k:a"},
      // The byte in single quotes: ' and \ escaped, " as it is.
      {"['x']", "unexpected '\\'' at offset 1 where a value should start", "["},
      {"[\\]", "unexpected '\\\\' at offset 1 where a value should start", "["},
      {"{\"a\"\"", "unexpected '\"' at offset 4 after an object key (expected ':')", "{ k:a"},
      {"[\x01]", "unexpected '\\x01' at offset 1 where a value should start", "["},
      {"[\n\x08]", "unexpected '\\b' at offset 2 where a value should start", "["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Trace t;
    auto r = Read(c.json, t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(r.error().Code(), ErrorCode::kInvalidData);
    EXPECT_EQ(t.text, c.eventsBefore);
  }
}

TEST(JsonReaderTest, NestingLimit) {
  Trace t;
  EXPECT_TRUE(Read(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'), t).has_value());

  const std::string deeper = "[{\"a\":" + std::string(kMaxDepth - 1, '[');
  auto r = Read(deeper, t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "nesting deeper than 10000 levels at offset 10004");
}

}  // namespace
}  // namespace vantu::json
