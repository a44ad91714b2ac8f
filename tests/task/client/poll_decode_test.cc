#include "task/client/poll_decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "task/client/json_scan.h"
#include "task/client/task_fixtures.h"

namespace vantu::task {
namespace {

using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Decoding of poll bodies.

TEST(PollDecodeTest, Accepted) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<Task> want;
  };
  const Case cases[] = {
      {"envelope", kEnvelope, {kUptime}},
      {"bare array", kBareArray, {kUptime}},
      {"keys in any letter case",
       R"({"CODE":0,"Message":"ok","DATA":[{"Task_ID":"t1","TYPE":"command","Command":"uptime","TimeOut":30}]})",
       {kUptime}},
      {"escaped key", R"([{"task\u005fid":"t1"}])", {{"t1", "", "", 0}}},
      {"unknown keys of every kind ignored",
       R"({"extra":{"a":[1,{"b":null}],"c":1e400},"data":[{"task_id":"t1","x":"y","big":123456789012345678901234567890}],"z":true})",
       {{"t1", "", "", 0}}},
      {"null and missing fields stay empty",
       R"({"code":null,"message":null,"data":[{"task_id":null,"timeout":null,"type":"script"}]})",
       {{"", "script", "", 0}}},
      {"last of repeated keys counts",
       R"([{"timeout":1,"TIMEOUT":2,"task_id":"a","task_id":"b"}])",
       {{"b", "", "", 2}}},
      {"repeated data replaces the list",
       R"({"data":[{"task_id":"a"},{"task_id":"b"}],"data":[{"task_id":"c"}]})",
       {{"c", "", "", 0}}},
      {"null element is an empty task", "[null]", {{"", "", "", 0}}},
      {"int64 limits",
       R"([{"timeout":9223372036854775807},{"timeout":-9223372036854775808},{"timeout":-0}])",
       {{"", "", "", INT64_MAX}, {"", "", "", INT64_MIN}, {"", "", "", 0}}},
      {"white space around", " \r\n\t[ ]\n ", {}},
      {"body null", "null", {}},
      {"data null", R"({"code":0,"data":null})", {}},
      {"no data", R"({"code":1,"message":"nothing"})", {}},
      {"empty array", "[]", {}},
      {"empty", "", {}},
      {"line feed", "\n", {}},
      {"blanks", " \t\r\n\v\f", {}},
      {"unicode blanks", "\u3000\u00a0\u2028\n", {}},
      {"escapes in text",
       R"([{"command":"a\"b\\c\/d\n\u4e2d\ud83d\ude00"}])",
       {{"", "", "a\"b\\c/d\n中\U0001F600", 0}}},
      // Bytes that are not UTF-8 and unpaired surrogates read as U+FFFD.
      {"invalid UTF-8 in text",
       "[{\"command\":\"a\xff\xe4\xb8 \xed\xa0\x80z\"}]",
       {{"", "", "a\uFFFD\uFFFD\uFFFD \uFFFD\uFFFD\uFFFDz", 0}}},
      {"invalid UTF-8 in an ignored key",
       "[{\"\xc0\xaf\":1,\"task_id\":\"\xf5\"}]",
       {{"\uFFFD", "", "", 0}}},
      {"unpaired surrogates",
       R"([{"command":"\ud800x\udc00\ud800\u0041\ud83d\ude00"}])",
       {{"", "", "\uFFFDx\uFFFD\uFFFDA\U0001F600", 0}}},
      {"replacement literal in an ignored key",
       R"([{"n":0e0,"m":1e999,"task_id":"t"}])",
       {{"t", "", "", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodePollBody(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PollDecodeTest, Refused) {
  struct Case {
    std::string body;
    std::string reason;  // the text after "解析轮询响应失败: "
  };
  const Case cases[] = {
      // Wrong types fail the whole body; the envelope attempt's reason is kept.
      {R"({"data":[{"task_id":"t1","timeout":"30"}]})",
       "json: cannot unmarshal string into Go struct field Task.data.timeout of type int64"},
      {R"({"data":[{"timeout":30.5}]})",
       "json: cannot unmarshal number 30.5 into Go struct field Task.data.timeout of type int64"},
      {R"({"data":[{"timeout":1e3}]})",
       "json: cannot unmarshal number 1e3 into Go struct field Task.data.timeout of type int64"},
      {R"({"data":[{"timeout":9223372036854775808}]})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Task.data.timeout "
       "of "
       "type int64"},
      {R"({"data":[{"timeout":-9223372036854775809}]})",
       "json: cannot unmarshal number -9223372036854775809 into Go struct field Task.data.timeout "
       "of "
       "type int64"},
      {R"({"data":[{"timeout":1e400}]})",
       "json: cannot unmarshal number 1e400 into Go struct field Task.data.timeout of type int64"},
      {R"({"data":[{"a":2e999,"timeout":0e0}]})",
       "json: cannot unmarshal number 0e0 into Go struct field Task.data.timeout of type int64"},
      {R"({"data":[{"timeout":true}]})",
       "json: cannot unmarshal bool into Go struct field Task.data.timeout of type int64"},
      {R"({"data":[{"task_id":1}]})",
       "json: cannot unmarshal number into Go struct field Task.data.task_id of type string"},
      {R"({"data":[{"command":{"x":1}}]})",
       "json: cannot unmarshal object into Go struct field Task.data.command of type string"},
      {R"({"data":[{"type":["script"]}]})",
       "json: cannot unmarshal array into Go struct field Task.data.type of type string"},
      {R"({"data":{"task_id":"t1"}})",
       "json: cannot unmarshal object into Go struct field pollResponse.data of type []task.Task"},
      {R"({"data":["t1"]})",
       "json: cannot unmarshal string into Go struct field pollResponse.data of type task.Task"},
      {R"({"message":7})",
       "json: cannot unmarshal number into Go struct field pollResponse.message of type string"},
      // The code is wrong although the data is well formed.
      {R"({"code":"0","message":"ok","data":[{"task_id":"t1","type":"command","command":"uptime","timeout":30}]})",
       "json: cannot unmarshal string into Go struct field pollResponse.code of type int64"},
      {R"({"code":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field pollResponse.code of type int64"},
      // A bad array fails both attempts; the envelope attempt's reason is kept.
      {R"([{"timeout":"30"}])",
       "json: cannot unmarshal array into Go value of type task.pollResponse"},
      {R"("tasks")", "json: cannot unmarshal string into Go value of type task.pollResponse"},
      {"42", "json: cannot unmarshal number into Go value of type task.pollResponse"},
      {"true", "json: cannot unmarshal bool into Go value of type task.pollResponse"},
      // Syntax.
      {"{} x", "invalid character 'x' after top-level value"},
      {kEnvelope + "]", "invalid character ']' after top-level value"},
      {"[] []", "invalid character '[' after top-level value"},
      {"{", "unexpected end of JSON input"},
      {R"({"data":[{"task_id":"t1")", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xEF\xBB\xBF[]", "invalid character 'ï' looking for beginning of value"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"[1e]", "invalid character ']' in exponent of numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"[trux]", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"[\"a\x01\"]", "invalid character '\\x01' in string literal"},
      {"[\"a\nb\"]", "invalid character '\\n' in string literal"},
      {R"(["\x"])", "invalid character 'x' in string escape code"},
      {R"(["\u12G4"])", "invalid character 'G' in \\u hexadecimal character escape"},
      {"[\xe4\xb8\xad]", "invalid character 'ä' looking for beginning of value"},
      {"[\x80]", "invalid character '\\u0080' looking for beginning of value"},
      {"['a']", "invalid character '\\'' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decodePollBody(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "解析轮询响应失败: " + c.reason);
    EXPECT_EQ(got.error().Code(), ErrorCode::kInvalidData);
  }
}

TEST(PollDecodeTest, EachAttemptOnItsOwn) {
  auto envelope = decodePollResponse(R"({"code":3,"message":"hi","data":[]})");
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->Code, 3);
  EXPECT_EQ(envelope->Message, "hi");
  EXPECT_TRUE(envelope->Data.empty());

  auto list = decodeTaskList(R"([{"task_id":"t1","timeout":"x"}])");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(),
            "json: cannot unmarshal string into Go struct field Task.timeout of type int64");
  list = decodeTaskList("[7]");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(),
            "json: cannot unmarshal number into Go value of type task.Task");
  list = decodeTaskList("null");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST(PollDecodeTest, NestingLimit) {
  auto nested = [](size_t depth) {
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           R"(,"data":[]})";
  };
  EXPECT_TRUE(decodePollBody(nested(kMaxJSONDepth)).has_value());
  auto deep = decodePollBody(nested(kMaxJSONDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "解析轮询响应失败: invalid character '[' exceeded max depth");

  auto brackets = decodePollBody(std::string(100000, '['));
  ASSERT_FALSE(brackets.has_value());
  EXPECT_EQ(brackets.error().Message(),
            "解析轮询响应失败: invalid character '[' exceeded max depth");
  auto objects = decodePollBody(std::string(100000, '{'));
  ASSERT_FALSE(objects.has_value());
  EXPECT_EQ(objects.error().Message(),
            "解析轮询响应失败: invalid character '{' looking for beginning of object key string");
}

TEST(PollDecodeTest, HugeBodies) {
  std::mt19937 rng(7);
  std::string garbage(50 << 20, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  garbage[0] = '[';  // get past the first byte at least sometimes
  EXPECT_FALSE(decodePollBody(garbage).has_value());

  // A well-formed body of 50 MB: a long command and a long ignored number.
  std::string command(50 << 20, 'a');
  command[1000] = '\xff';
  std::string body = R"([{"task_id":"t1","n":)" + std::string(1 << 20, '9') + R"(,"command":")" +
                     command + R"("}])";
  auto got = decodePollBody(body);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Command.size(), command.size() + 2);  // one byte became three
  EXPECT_EQ((*got)[0].Command.substr(1000, 3), "\uFFFD");
}

// Mutations of valid bodies: each one decodes or fails, never crashes (run
// under the sanitizers to make this meaningful).
TEST(PollDecodeTest, MutatedBodiesNeverCrash) {
  const std::string seeds[] = {kEnvelope, kBareArray,
                               R"({"data":[{"command":"\ud83d\ude00 \u00e9","timeout":-1e2}]})"};
  const char alphabet[] = "[]{}\",:\\u0123456789.eE+-tfnl \xff\xed\xa0";
  std::mt19937 rng(42);
  for (int i = 0; i < 20000; ++i) {
    std::string body = seeds[rng() % std::size(seeds)];
    for (int edits = 1 + rng() % 4; edits > 0; --edits) {
      size_t at = rng() % (body.size() + 1);
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0:
          body.insert(body.begin() + at, c);
          break;
        case 1:
          if (at < body.size()) body.erase(at, 1);
          break;
        default:
          if (at < body.size()) body[at] = c;
          break;
      }
    }
    auto got = decodePollBody(body);
    if (!got) {
      EXPECT_THAT(got.error().Message(), StartsWith("解析轮询响应失败: ")) << body;
    }
  }
}

}  // namespace
}  // namespace vantu::task
